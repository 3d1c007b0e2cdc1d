// Token classification (memoised per pipeline, weakly) and the tokens table with its highlighted
// rendering.
//
// The highlighted sentence is displaCy's entity rendering. Its renderer reads the label colours of
// every installed package (entry points) and of the process registry when it is made; it is made once
// and kept with what it read them from (the registry object, the entry points, the colours registered
// in the process, displaCy's defaults), and made again when any of these changes. The colours of an
// installed package's entry point are read when the renderer is made (as displaCy reads them once per
// render); a package installed into the running process is seen when the registry is next changed.
//
// The tokens table of the parse details needs no DataFrame of all the tokens: the HTML shows the
// classified rows only, which are put in a table of their own (same labels, positions, values and
// column types as the rows selected from the whole table); the whole table is made only when it is
// returned or when its log line is printed. With the formatter the module loaded with, the classified
// rows are handed to it as columns and their table too is made only when its log line is printed.
#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>
#include <optional>

#include "kestrum/native/svo_snapshot.hpp"
#include "displacy_markup.hpp"
#include "kestrum/native/html_text.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

py::object classify_token_text(const py::object& nlp, const py::object& text) {
    py::object caches = state("_token_classification_caches");
    py::object cache = caches.attr(KS("get"))(nlp);
    if (cache.is_none()) {
        cache = py::dict();
        caches[nlp] = cache;
    }
    if (cache.contains(text)) return cache[text];
    py::object doc = classified_document(nlp, text);
    py::object source = py::none();
    py::object cats = py::getattr(doc, KS("cats"), py::none());
    if (!cats.is_none() && py::len(cats)) {
        source = cats;
    } else if (py::bool_(doc.attr(KS("has_extension"))("cats"))) {
        source = doc.attr(KS("_")).attr(KS("cats"));
    }
    // The extension is registered process-wide by the classifier; a document it never scored has none.
    if (source.is_none()) log(1, "No classification output available for token:", text);
    py::object round = imported("builtins").attr(KS("round"));
    py::dict result;
    if (!source.is_none())
        for (auto item : py::dict(source)) result[item.first] = round(item.second, 2);
    cache[text] = result;
    return std::move(result);
}

const char* iob_text(int code) {
    switch (code) {
        case 1: return "I";
        case 2: return "O";
        case 3: return "B";
        default: return "";
    }
}

int code_points(std::string_view s) {
    int n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// displaCy's render function as the module found it when it loaded: a replaced one is called instead.
PyObject* g_displacy_render = nullptr;
// The module's own create_tokens_list: the extraction calls a replaced one instead.
PyObject* g_create_tokens_list = nullptr;
// The formatter the module found when it loaded: the classified rows go through a replaced one as a table.
PyObject* g_dw_pretty_df = nullptr;

// The process registry's colours as last read: the registry dict and its version then, the namespace they
// were read under and their list. A dict's version changes with every change of its items, so while the
// dict and its version are the same the colours read again would be the same objects.
struct RegisteredColors {
    PyObject* registry = nullptr;  // held
    uint64_t version = 0;
    PyObject* wanted = nullptr;    // held
    PyObject* registered = nullptr;  // held: the tuple of (key, value)
};

RegisteredColors g_registered;

uint64_t dict_version(PyObject* d) {
    _Py_COMP_DIAG_PUSH
    _Py_COMP_DIAG_IGNORE_DEPR_DECLS
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
    _Py_COMP_DIAG_POP
}

// The colours registered in the process: the registry entries one level below the namespace, as a tuple
// of (key, value) in the registry's order.
py::tuple registered_colors(const py::dict& entries, const py::object& wanted, bool kept) {
    if (kept && g_registered.registry == entries.ptr() && PyDict_CheckExact(entries.ptr()) &&
        dict_version(entries.ptr()) == g_registered.version && g_registered.wanted) {
        const int same = PyObject_RichCompareBool(g_registered.wanted, wanted.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same == 1) return py::reinterpret_borrow<py::tuple>(g_registered.registered);
    }
    const bool exact = PyDict_CheckExact(entries.ptr());
    const uint64_t version = exact ? dict_version(entries.ptr()) : 0;
    const py::ssize_t depth = py::len(wanted);
    py::list registered;
    for (auto item : entries) {
        py::handle key = item.first;
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != depth + 1) continue;
        bool inside = true;
        for (py::ssize_t i = 0; i < depth && inside; ++i) {
            const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(key.ptr(), i), PyTuple_GET_ITEM(wanted.ptr(), i), Py_EQ);
            if (same < 0) throw py::error_already_set();
            inside = same == 1;
        }
        if (inside) registered.append(py::make_tuple(key, item.second));
    }
    py::tuple out(registered);
    // Kept only when the dict did not change while it was read (a key's comparison may run code).
    if (exact && dict_version(entries.ptr()) == version) {
        Py_XDECREF(g_registered.registry);
        Py_XDECREF(g_registered.wanted);
        Py_XDECREF(g_registered.registered);
        g_registered.registry = entries.inc_ref().ptr();
        g_registered.version = version;
        g_registered.wanted = wanted.inc_ref().ptr();
        g_registered.registered = out.inc_ref().ptr();
    }
    return out;
}

// tuple(list(colors.items())) of displaCy's default label colours, the tuple kept while their dict and
// its version are the same (its items then are the same objects).
struct KeptItems {
    PyObject* dict = nullptr;   // held
    uint64_t version = 0;
    PyObject* items = nullptr;  // held
};

KeptItems g_label_colors;

py::tuple label_color_items(const py::object& colors, bool kept) {
    if (kept && colors.ptr() == g_label_colors.dict && PyDict_CheckExact(colors.ptr()) &&
        dict_version(colors.ptr()) == g_label_colors.version)
        return py::reinterpret_borrow<py::tuple>(g_label_colors.items);
    py::tuple items(py::list(colors.attr(KS("items"))()));
    if (PyDict_CheckExact(colors.ptr())) {
        Py_XDECREF(g_label_colors.dict);
        Py_XDECREF(g_label_colors.items);
        g_label_colors.dict = colors.inc_ref().ptr();
        g_label_colors.version = dict_version(colors.ptr());
        g_label_colors.items = items.inc_ref().ptr();
    }
    return items;
}

// displaCy's entity renderer for the options, made again when the colours it read may have changed.
py::object entity_renderer(const py::dict& options) {
    py::module_ render = imported("spacy.displacy.render");
    py::module_ catalogue = imported("catalogue");
    py::object colors_registry = render.attr(KS("registry")).attr(KS("displacy_colors"));
    py::object entry_points = catalogue.attr(KS("AVAILABLE_ENTRY_POINTS"));
    py::object wanted = py::tuple(colors_registry.attr(KS("namespace")));
    py::dict entries = catalogue.attr(KS("REGISTRY"));
    const bool kept_colors =
        native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_entity_colors_kept").ptr(), true);
    py::tuple registered = registered_colors(entries, wanted, kept_colors);
    py::tuple defaults = py::make_tuple(options, label_color_items(render.attr(KS("DEFAULT_LABEL_COLORS")), kept_colors),
                                        render.attr(KS("DEFAULT_ENTITY_COLOR")), render.attr(KS("DEFAULT_DIR")),
                                        render.attr(KS("DEFAULT_LANG")), render.attr(KS("TPL_ENT")), render.attr(KS("TPL_ENT_RTL")),
                                        registered, colors_registry.attr(KS("entry_points")),
                                        colors_registry.attr(KS("entry_point_namespace")));
    py::object kept = state("_entity_renderer");
    if (!kept.is_none()) {
        py::tuple k = py::reinterpret_borrow<py::tuple>(kept);
        if (py::object(k[0]).is(colors_registry) && py::object(k[1]).is(entry_points) &&
            py::object(k[2]).is(render.attr(KS("EntityRenderer"))) && py::object(k[3]).equal(defaults))
            return k[4];
    }
    py::object made = render.attr(KS("EntityRenderer"))(py::arg("options") = options);
    // One assignment: another thread sees the old pair or the new one.
    self_module().attr(KS("_entity_renderer")) =
        py::make_tuple(colors_registry, entry_points, render.attr(KS("EntityRenderer")), defaults, made);
    return made;
}

// The entity markup of one text written here as the kept renderer's render and render_ents write it (no
// title, no settings: left to right): the text between the spans escaped with its line breaks as <br>, each
// span of a shown label through the entity template with the renderer's colour, others escaped. Taken while
// the renderer's class, its two methods, the render module's templates, escape function and default
// direction are the ones spaCy loaded with and the renderer's own template and colours are plain; nothing
// otherwise (the renderer then renders).
struct EntityWriter {
    PyObject* renderer_class = nullptr;
    PyObject* render = nullptr;
    PyObject* render_ents = nullptr;
    PyObject* escape = nullptr;
    PyObject* default_dir = nullptr;
    std::optional<MarkupTemplate> ents, ent;
    bool usable = false;
};

EntityWriter& entity_writer() {
    static EntityWriter* writer = [] {
        auto* w = new EntityWriter();  // never destroyed: it holds Python objects
        try {
            py::module_ render = imported("spacy.displacy.render");
            py::object cls = render.attr(KS("EntityRenderer"));
            if (!PyType_Check(cls.ptr())) return w;
            w->renderer_class = cls.release().ptr();
            PyObject* members = reinterpret_cast<PyTypeObject*>(w->renderer_class)->tp_dict;
            w->render = PyDict_GetItem(members, KS("render").ptr());
            w->render_ents = PyDict_GetItem(members, KS("render_ents").ptr());
            if (!w->render || !w->render_ents) return w;
            Py_INCREF(w->render);
            Py_INCREF(w->render_ents);
            w->escape = py::object(render.attr(KS("escape_html"))).release().ptr();
            w->default_dir = py::object(render.attr(KS("DEFAULT_DIR"))).release().ptr();
            w->ents = parse_template(render.attr(KS("TPL_ENTS")).ptr());
            w->ent = parse_template(render.attr(KS("TPL_ENT")).ptr());
            w->usable = w->ents && w->ent && PyUnicode_Check(w->default_dir) &&
                        PyUnicode_CompareWithASCIIString(w->default_dir, "ltr") == 0;
        } catch (py::error_already_set&) {
            w->usable = false;
        }
        return w;
    }();
    return *writer;
}

using EntitySpan = std::tuple<int, int, std::string>;  // start, end (code points), label

std::optional<std::string> write_entities(const py::object& renderer, const py::object& text,
                                          const std::vector<EntitySpan>& spans) {
    const EntityWriter& w = entity_writer();
    if (!w.usable || !PyUnicode_CheckExact(text.ptr())) return std::nullopt;
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_entity_markup_direct").ptr(), true))
        return std::nullopt;
    if (reinterpret_cast<PyObject*>(Py_TYPE(renderer.ptr())) != w.renderer_class) return std::nullopt;
    PyObject* members = reinterpret_cast<PyTypeObject*>(w.renderer_class)->tp_dict;
    if (PyDict_GetItem(members, KS("render").ptr()) != w.render ||
        PyDict_GetItem(members, KS("render_ents").ptr()) != w.render_ents)
        return std::nullopt;
    PyObject* globals = PyModule_GetDict(imported("spacy.displacy.render").ptr());
    if (PyDict_GetItem(globals, KS("escape_html").ptr()) != w.escape ||
        PyDict_GetItem(globals, KS("DEFAULT_DIR").ptr()) != w.default_dir ||
        PyDict_GetItem(globals, KS("TPL_ENTS").ptr()) != w.ents->source)
        return std::nullopt;
    PyObject* own = PyObject_GetAttrString(renderer.ptr(), "__dict__");
    if (!own) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::dict attributes = py::reinterpret_steal<py::dict>(own);
    if (!PyDict_Check(own) || !attributes.contains("ent_template") || !attributes.contains("colors") ||
        !attributes.contains("default_color") || !attributes.contains("ents"))
        return std::nullopt;
    if (py::object(attributes["ent_template"]).ptr() != w.ent->source) return std::nullopt;
    py::object colors = attributes["colors"], default_color = attributes["default_color"], shown = attributes["ents"];
    if (!PyDict_CheckExact(colors.ptr()) || !PyUnicode_CheckExact(default_color.ptr())) return std::nullopt;
    std::optional<std::vector<std::string>> shown_labels;
    if (!shown.is_none()) {
        if (!PyList_CheckExact(shown.ptr())) return std::nullopt;
        shown_labels.emplace();
        for (py::handle l : shown) {
            if (!PyUnicode_CheckExact(l.ptr())) return std::nullopt;
            shown_labels->push_back(py::cast<std::string>(l));
        }
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    const std::string_view utf8(data, static_cast<size_t>(size));
    // Byte offset of each code point (and of the end).
    std::vector<size_t> at;
    for (size_t i = 0; i < utf8.size(); ++i)
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) at.push_back(i);
    at.push_back(utf8.size());
    const int length = static_cast<int>(at.size()) - 1;
    // text[a:b] for 0 <= a, b <= length (empty when a >= b), as Python slices it.
    auto slice = [&](int a, int b) -> std::string_view {
        if (a >= b) return {};
        return utf8.substr(at[static_cast<size_t>(a)], at[static_cast<size_t>(b)] - at[static_cast<size_t>(a)]);
    };
    auto between = [&](std::string& out, std::string_view piece) {  // escaped, each line break as <br>
        std::string escaped;
        displacy_escape_into(escaped, piece);
        for (char c : escaped) {
            if (c == '\n') out += "<br>";
            else out += c;
        }
    };
    std::string markup;
    int offset = 0;
    for (const auto& [start, end, label] : spans) {
        if (start < 0 || end < 0 || start > length || end > length) return std::nullopt;
        std::string upper;
        for (char c : label) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        std::string entity;
        displacy_escape_into(entity, slice(start, end));
        between(markup, slice(offset, start));
        if (!shown_labels || std::find(shown_labels->begin(), shown_labels->end(), upper) != shown_labels->end()) {
            PyObject* color = PyDict_GetItemWithError(colors.ptr(), py::str(upper).ptr());
            if (!color && PyErr_Occurred()) throw py::error_already_set();
            if (!color) color = default_color.ptr();
            if (!PyUnicode_CheckExact(color)) return std::nullopt;
            const std::string bg = py::cast<std::string>(py::handle(color));
            bool ok = true;
            fill(markup, *w.ent, [&](std::string& out, const std::string& name) {
                if (name == "label") out += label;
                else if (name == "text") out += entity;
                else if (name == "bg") out += bg;
                else if (name == "kb_link") {}
                else ok = false;
            });
            if (!ok) return std::nullopt;
        } else {
            markup += entity;
        }
        offset = end;
    }
    between(markup, slice(offset, length));
    std::string out;
    bool ok = true;
    fill(out, *w.ents, [&](std::string& o, const std::string& name) {
        if (name == "content") o += markup;
        else if (name == "dir") o += "ltr";
        else ok = false;
    });
    if (!ok) return std::nullopt;
    return std::string(native::python_strip(out));
}

// The manual document of the text and spans: [{"text", "ents" (start, end, label each), "title": None}],
// made only for displaCy's own calls.
py::list entity_document(const py::object& text, const std::vector<EntitySpan>& spans) {
    py::list ents;
    for (const auto& [s, e, label] : spans) {
        py::dict ent;
        ent["start"] = s;
        ent["end"] = e;
        ent["label"] = label;
        ents.append(ent);
    }
    py::dict display;
    display["text"] = text;
    display["ents"] = ents;
    display["title"] = py::none();
    py::list document;
    document.append(display);
    return document;
}

// displacy.render(document, style="ent", manual=True, options=options, jupyter=False) of the text and
// spans with a kept renderer. The spans come sorted by start and end, as displaCy would sort them.
py::object render_entities(const py::dict& options, const py::object& text, const std::vector<EntitySpan>& spans) {
    py::module_ displacy = imported("spacy.displacy");
    py::object render_fn = displacy.attr(KS("render"));
    if (render_fn.ptr() != g_displacy_render)
        return render_fn(entity_document(text, spans), py::arg("style") = "ent", py::arg("manual") = true,
                         py::arg("options") = options, py::arg("jupyter") = false);
    py::object renderer = entity_renderer(options);
    std::optional<std::string> written = write_entities(renderer, text, spans);
    py::object html = written ? py::object(py::str(*written))
                              : py::object(renderer.attr(KS("render"))(entity_document(text, spans), py::arg("page") = false,
                                                                   py::arg("minify") = false).attr(KS("strip"))());
    displacy.attr(KS("_html"))["parsed"] = html;
    py::object wrapper = displacy.attr(KS("RENDER_WRAPPER"));
    if (!wrapper.is_none()) html = wrapper(html);
    return html;
}

struct Snapshots {
    const KnownSnapshots& known;
    std::map<PyObject*, std::pair<py::object, svo::ParseSnapshot>> docs;
    const svo::ParseSnapshot& of(const py::handle& token) {
        py::object doc = svo::document_of(token);
        if (const svo::ParseSnapshot* k = known.find(doc)) return *k;
        auto it = docs.find(doc.ptr());
        if (it == docs.end()) it = docs.emplace(doc.ptr(), std::make_pair(doc, svo::snapshot_document(doc))).first;
        return it->second.second;
    }
};

// A table of the tokens, made when its log line is printed.
struct TableText {
    py::object make;  // gives the table
    py::object frame() const { return make(); }
};

py::object whole_table_text(const py::list& data, const py::list& columns) {
    return py::cast(TableText{py::cpp_function([data, columns]() {
        return imported("pandas").attr(KS("DataFrame"))(data, py::arg("columns") = columns);
    })});
}

// The rows of the tokens table with a best-class probability above 0, as a table of the kept columns
// that equals the rows selected from the whole table: the same row labels (the whole table's positions,
// taken from its range index) and column types. None when that equality is not certain (no such row, a
// label that is not a text, a probability that is not a float, classifications that are not dicts):
// the caller then selects from the whole table.
struct ClassifiedRows {
    std::vector<py::list> columns;  // the kept columns' values
    py::list positions;             // the rows' positions in the whole table
};

// The classified rows' columns, or none when the equality of their table is not certain (see below).
std::optional<ClassifiedRows> classified_columns(const std::vector<py::list>& rows) {
    ClassifiedRows out;
    out.columns.resize(5);
    std::vector<py::list>& columns = out.columns;
    py::list& positions = out.positions;
    py::int_ zero(0);
    for (size_t r = 0; r < rows.size(); ++r) {
        py::handle probability = rows[r][7].ptr();
        const int above = PyObject_RichCompareBool(probability.ptr(), zero.ptr(), Py_GT);
        if (above < 0) throw py::error_already_set();
        if (above == 0) continue;
        if (!PyFloat_CheckExact(probability.ptr()) || !PyUnicode_CheckExact(py::object(rows[r][6]).ptr()) ||
            !PyDict_Check(py::object(rows[r][8]).ptr()))
            return std::nullopt;
        size_t c = 0;
        for (int from : {0, 1, 6, 7, 8}) columns[c++].append(rows[r][static_cast<size_t>(from)]);
        positions.append(py::int_(r));
    }
    if (positions.empty()) return std::nullopt;
    return out;
}

py::object classified_frame(const py::module_& pd, size_t whole_rows, const ClassifiedRows& found, const py::list& kept) {
    const std::vector<py::list>& columns = found.columns;
    const py::list& positions = found.positions;
    py::object index = pd.attr(KS("RangeIndex"))(py::int_(whole_rows)).attr(KS("take"))(positions);
    // By column: each column's type is inferred from its values, as from the rows.
    py::dict by_column;
    for (size_t c = 0; c < columns.size(); ++c) by_column[kept[c]] = columns[c];
    return pd.attr(KS("DataFrame"))(by_column, py::arg("index") = index);
}

// Whether no row has a best-class probability above 0 (the selection of the classified rows is then empty).
bool no_row_classified(const std::vector<py::list>& rows) {
    py::int_ zero(0);
    for (const py::list& row : rows) {
        const int above = PyObject_RichCompareBool(py::object(row[7]).ptr(), zero.ptr(), Py_GT);
        if (above < 0) throw py::error_already_set();
        if (above == 1) return false;
    }
    return true;
}

// The empty selection of the classified rows when no row is classified: a table of the kept columns
// alone, made from the same rows (each column's type inferred from its own values, as in the whole
// table), with none of its rows. The same columns, column types and (empty) range index as selecting
// them from the whole table, without making its other columns or the mask.
py::object unclassified_frame(const py::module_& pd, const std::vector<py::list>& rows) {
    py::list data, names;
    for (const char* c : {"token", "token_text", "best_class", "best_class_probability", "classification"})
        names.append(c);
    for (const py::list& row : rows) {
        py::list kept_values;
        for (int from : {0, 1, 6, 7, 8}) kept_values.append(row[static_cast<size_t>(from)]);
        data.append(kept_values);
    }
    py::object frame = pd.attr(KS("DataFrame"))(data, py::arg("columns") = names);
    return frame.attr(KS("iloc"))[py::slice(0, 0, 1)];
}

// `whole_table` false: the first item is None unless the HTML is not asked for (only the HTML is read).
py::tuple create_tokens_list(const py::object& nlp, py::object sent, const py::object& subject_tokens,
                             const py::object& verb_tokens, const py::object& object_tokens, bool obtain_tokens_html,
                             bool whole_table, const KnownSnapshots& known = {}) {
    py::module_ pd = imported("pandas");
    py::list columns;
    for (const char* c : {"token", "token_text", "dep", "pos", "entity type", "entity iob", "best_class",
                          "best_class_probability", "classification"})
        columns.append(c);
    if (sent.is_none()) {
        py::list texts;
        for (const py::object* side : {&subject_tokens, &verb_tokens, &object_tokens})
            for (py::handle t : *side) texts.append(t.attr(KS("text")));
        py::object corpus = nlp(py::str(" ").attr(KS("join"))(texts));
        py::list sents = py::list(corpus.attr(KS("sents")));
        if (py::len(sents)) sent = sents[py::len(sents) - 1];
    }
    if (sent.is_none()) return py::make_tuple(pd.attr(KS("DataFrame"))(py::arg("columns") = columns), py::str(""));
    {
        LogRun lines(1);
        lines("");
        lines("In create_tokens_list");
        lines("Tokens:" + rule(85));
    }

    Snapshots snaps{known, {}};
    py::object sent_doc = svo::document_of(sent);
    const svo::ParseSnapshot& snap = snaps.of(sent);
    const bool whole_document = plain_document(sent);
    int start = !whole_document && py::hasattr(sent, KS("start")) ? py::cast<int>(sent.attr(KS("start"))) : 0;
    int end = !whole_document && py::hasattr(sent, KS("end")) ? py::cast<int>(sent.attr(KS("end"))) : snap.size();
    std::vector<py::list> rows;
    std::vector<std::string> row_texts;
    for (int i = start; i < end; ++i) {
        const auto& t = snap.tokens[i];
        py::list row;
        row.append(sent_doc[py::int_(i)]);
        row.append(py::str(t.text));
        row.append(py::str(t.dep));
        row.append(py::str(t.pos));
        row.append(py::str(t.ent_type));
        row.append(py::str(iob_text(t.ent_iob)));
        row.append(py::str(" "));
        row.append(py::int_(0));
        row.append(py::str(" "));
        rows.push_back(row);
        row_texts.emplace_back(t.text);
    }

    std::vector<std::tuple<int, int, std::string>> spans;
    auto add_span = [&](const svo::ParseSnapshot& s, int i) {
        std::tuple<int, int, std::string> span{s.tokens[i].idx, s.tokens[i].idx + code_points(s.tokens[i].text),
                                               std::string(s.tokens[i].pos)};
        if (std::find(spans.begin(), spans.end(), span) == spans.end()) spans.push_back(span);
    };
    for (py::handle v : verb_tokens) add_span(snaps.of(v), svo::token_position(v));
    py::object round = imported("builtins").attr(KS("round"));
    const auto& causal = svo::causal_modifier_deps();
    for (const py::object* side : {&subject_tokens, &object_tokens}) {
        for (py::handle obj : *side) {
            const svo::ParseSnapshot& s = snaps.of(obj);
            int oi = svo::token_position(obj);
            svo::WholeEntity whole = svo::whole_entity(s, oi);
            for (int t : whole.tokens) add_span(s, t);
            for (int t : svo::token_predicates(s, oi, false)) add_span(s, t);
            for (int right : svo::right_tokens(s, oi, false)) {
                if (!svo::contains(causal, s.tokens[right].dep)) continue;
                for (int t : svo::left_tokens(s, right, false)) add_span(s, t);
                for (int t : svo::right_tokens(s, right, false)) add_span(s, t);
            }
            const std::string_view text = s.tokens[oi].text;
            for (size_t r = 0; r < rows.size(); ++r) {
                if (row_texts[r] != text) continue;
                log(1, "Classifying:", whole.text);
                py::object probabilities = state("_classify_token_text")(nlp, py::str(whole.text));
                if (probabilities.is_none() || !py::len(probabilities)) continue;
                rows[r][1] = py::str(whole.text);
                rows[r][8] = probabilities;
                py::object best_label = py::none();
                double best = 0;
                for (auto item : py::dict(probabilities)) {
                    double p = py::cast<double>(item.second);
                    if (best_label.is_none() || p > best) {
                        best = p;
                        best_label = py::reinterpret_borrow<py::object>(item.first);
                    }
                }
                double relative = py::cast<double>(round(best, 2));
                double scaled = relative * static_cast<double>(py::len(probabilities)) / 4.0;
                rows[r][6] = best_label;
                rows[r][7] = round(scaled, 2);
                rows[r][8] = probabilities;
            }
        }
    }
    py::list data;
    for (auto& r : rows) data.append(r);
    py::object df = py::none();
    if (whole_table || !obtain_tokens_html) df = pd.attr(KS("DataFrame"))(data, py::arg("columns") = columns);
    if (!obtain_tokens_html) return py::make_tuple(df, py::str(""));

    // Offsets count from the start of the token's document; the rendered text is the sentence's own,
    // so they are moved to the sentence and spans outside it are left out.
    py::object sent_text = corpus_text(sent, known);  // a new text at each reading: read once
    {
        const int shift = !whole_document && py::hasattr(sent, KS("start_char")) ? py::cast<int>(sent.attr(KS("start_char"))) : 0;
        const int length = static_cast<int>(py::len(sent_text));
        std::vector<std::tuple<int, int, std::string>> inside;
        for (auto& [s, e, label] : spans)
            if (s - shift >= 0 && e - shift <= length) inside.emplace_back(s - shift, e - shift, label);
        spans.swap(inside);
    }
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    py::list labels;
    for (const char* l : {"ORG", "PROPN", "PRON", "VERB", "AUX", "NOUN", "ADJ", "NUM", "DET", "ADP"}) labels.append(l);
    py::dict colors;
    for (auto [l, c] : std::initializer_list<std::pair<const char*, const char*>>{
             {"PROPN", "lightgreen"}, {"PRON", "lightgreen"}, {"VERB", "orange"}, {"AUX", "orange"}, {"NOUN", "cyan"},
             {"ADJ", "yellow"}, {"DET", "yellow"}, {"ADP", "yellow"}, {"NUM", "CYAN"}})
        colors[l] = c;
    py::dict options;
    options["ents"] = labels;
    options["colors"] = colors;
    py::object html = render_entities(options, sent_text, spans);
    {
        LogRun lines(2);
        lines("");
        if (df.is_none()) {
            if (py::object to = lines.to()) to(2, whole_table_text(data, columns));
        } else {
            lines(df);
        }
        lines("");
    }
    py::list kept;
    for (const char* c : {"token", "token_text", "best_class", "best_class_probability", "classification"}) kept.append(c);
    std::optional<ClassifiedRows> found;
    if (df.is_none()) found = classified_columns(rows);
    py::object pretty = state("dw_pretty_df");
    py::object table_html = py::none();
    if (found && pretty.ptr() == g_dw_pretty_df) {
        // The formatter's own HTML of the classified rows' table, written from the rows; the table
        // itself is made only when its log line is printed.
        py::list values;
        for (const py::list& c : found->columns) values.append(c);
        table_html = imported("kestrum.modules.nlp.platform.dremont")
                         .attr(KS("_pretty_columns_html"))(kept, found->positions, values);
    }
    // No row classified: the formatter's own HTML of the empty selection, written from its labels; its
    // table is made only when its log line is printed.
    bool empty_written = false;
    if (table_html.is_none() && !found && df.is_none() && pretty.ptr() == g_dw_pretty_df) {
        PyObject* own = PyModule_GetDict(self_module().ptr());
        if (native::switch_on(own, KS("_unclassified_table_narrow").ptr(), true) &&
            native::switch_on(own, KS("_unclassified_table_direct").ptr(), true) && no_row_classified(rows)) {
            table_html = imported("kestrum.modules.nlp.platform.dremont").attr(KS("_pretty_empty_html"))(kept);
            empty_written = !table_html.is_none();
        }
    }
    py::object classified = py::none();
    if (table_html.is_none()) {
        if (found) classified = classified_frame(pd, rows.size(), *found, kept);
        if (classified.is_none() && df.is_none() && no_row_classified(rows) &&
            native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_unclassified_table_narrow").ptr(), true))
            classified = unclassified_frame(pd, rows);
        if (classified.is_none()) {
            if (df.is_none()) df = pd.attr(KS("DataFrame"))(data, py::arg("columns") = columns);
            py::object mask = df["best_class_probability"].attr(KS("__gt__"))(0);
            classified = df[mask][kept];
        }
    }
    log(2, "");
    if (empty_written) {
        if (py::object to = log_to(2)) to(2, unclassified_frame(pd, rows));
    } else if (classified.is_none()) {
        const size_t whole_rows = rows.size();
        if (py::object to = log_to(2)) {
            ClassifiedRows kept_rows = *found;
            to(2, py::cast(TableText{py::cpp_function([pd, whole_rows, kept_rows, kept]() {
                return classified_frame(pd, whole_rows, kept_rows, kept);
            })}));
        }
    } else {
        log(2, classified);
    }
    log(2, "");
    if (table_html.is_none()) table_html = pretty(classified);
    py::str out = py::str(html) + py::str("<br>") + py::str(table_html) + py::str("<br>");
    return py::make_tuple(df, out);
}

}  // namespace

std::string tokens_table_html(const py::object& nlp, const py::object& sent, const py::object& subject_tokens,
                              const py::object& verb_tokens, const py::object& object_tokens,
                              const KnownSnapshots& known) {
    py::object current = state("create_tokens_list");
    if (current.ptr() != g_create_tokens_list) {
        py::tuple table = current(nlp, sent, subject_tokens, verb_tokens, object_tokens);
        return py::str(table[1]);
    }
    py::tuple table = create_tokens_list(nlp, sent, subject_tokens, verb_tokens, object_tokens, true, false, known);
    return py::str(table[1]);
}

void bind_tokens(py::module_& m) {
    g_displacy_render = py::object(py::module_::import("spacy.displacy").attr(KS("render"))).release().ptr();
    // False has the kept renderer write the highlighted sentence (the writer here is checked against it).
    m.attr(KS("_entity_markup_direct")) = true;
    entity_writer();  // what displaCy loaded with, read now
    g_dw_pretty_df = py::object(m.attr(KS("dw_pretty_df"))).release().ptr();
    m.attr(KS("_entity_renderer")) = py::none();
    // False reads the registered colours from the process registry and displaCy's default label colours at
    // each render (those kept while their dicts are unchanged are checked against them).
    m.attr(KS("_entity_colors_kept")) = true;
    // False selects the (empty) classified rows of a tokens table none of whose rows is classified from the
    // whole table (the narrow table made from the kept columns is checked against it).
    m.attr(KS("_unclassified_table_narrow")) = true;
    // False has the formatter write the (empty) classified rows of a tokens table none of whose rows is
    // classified from their table (the HTML written from the labels is checked against it).
    m.attr(KS("_unclassified_table_direct")) = true;
    py::class_<TableText>(m, "_TokensTableText", "The tokens table as its log line prints it, made when printed.")
        .def("__str__", [](const TableText& t) { return py::str(t.frame()); })
        .def("__repr__", [](const TableText& t) { return py::repr(t.frame()); });
    m.attr(KS("_token_classification_caches")) = py::module_::import("weakref").attr(KS("WeakKeyDictionary"))();
    m.def("_classify_token_text", &classify_token_text, py::arg("nlp"), py::arg("token_whole_text"),
          "Class label to probability (two decimals) of a text, memoised per pipeline.");
    m.def(
        "create_tokens_list",
        [](const py::object& nlp, const py::object& sent, const py::object& subject_tokens,
           const py::object& verb_tokens, const py::object& object_tokens, bool obtain_tokens_html) {
            return create_tokens_list(nlp, sent, subject_tokens, verb_tokens, object_tokens, obtain_tokens_html, true);
        },
        py::arg("nlp"), py::arg("sent"), py::arg("subject_tokens"), py::arg("verb_tokens"), py::arg("object_tokens"),
        py::arg("obtain_tokens_html") = true,
        "(tokens table, highlighted HTML) of a parsed sentence with content-based classification.");
    g_create_tokens_list = py::object(m.attr(KS("create_tokens_list"))).release().ptr();
}

}  // namespace kestrum::vinsk
