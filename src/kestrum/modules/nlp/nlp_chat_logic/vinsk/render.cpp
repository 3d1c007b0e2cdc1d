// Parse details: the collapsible results-details section, dependency diagrams, the semantic-context
// links and the console summary of a sentence's subjects, verbs and objects.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <tuple>
#include <optional>
#include <vector>

#include "kestrum/native/html_text.hpp"
#include "kestrum/native/svo_snapshot.hpp"
#include "displacy_markup.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"


namespace kestrum::vinsk {

namespace {

constexpr const char* kTextColor = "color:var(--dw-text-tertiary, #666666);";

std::string header(const py::object& details_bar_text, bool render, bool shown_by_default,
                   const py::object& background_color, bool delimiter) {
    if (!render) return "";
    std::string out;
    if (delimiter) out += "<hr>";
    out += shown_by_default ? std::string("<details open align=\"left\" style=\"") + kTextColor + "\">"
                            : std::string("<details align=\"left\" style=\"") + kTextColor + "\">";
    out += "<summary style=\"background-color:";
    out += std::string(py::str(background_color));
    out += std::string("; ") + kTextColor + "\">";
    out += std::string(html_escape(details_bar_text));
    out += "</summary>";
    out += "<br>";
    return out;
}

std::string footer(bool render, bool delimiter) {
    if (!render) return "";
    return delimiter ? "</details><br><hr><br>" : "</details><br>";
}

std::string dict_to_html(const py::object& data) {
    std::string out;
    try {
        if (!py::hasattr(data, KS("items"))) return out;
        for (py::handle item : data.attr(KS("items"))()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            std::string piece = "<li><strong>" + std::string(html_escape(py::str(kv[0]))) + ":</strong> " +
                                std::string(html_escape(py::str(kv[1]))) + "</li>";
            out += piece;
        }
    } catch (py::error_already_set&) {
    }
    return out;
}

// displaCy's words and arcs of one sentence, as its own converter gives them for these options (runs of
// punctuation merged into the word before them, coarse tags, no lemmas). The converter would copy the
// sentence's document once more through its serialised form before merging; the sentence's own copy
// (as_doc) is merged here instead, which leaves the same tokens.
py::dict dependency_data(const py::module_& displacy, const py::handle& sentence) {
    py::object doc = py::isinstance(sentence, imported("spacy.tokens").attr(KS("Span")))
                         ? sentence.attr(KS("as_doc"))()
                         : sentence.attr(KS("copy"))();
    if (!py::bool_(doc.attr(KS("has_annotation"))("DEP")))
        imported("warnings").attr(KS("warn"))(imported("spacy.errors").attr(KS("Warnings")).attr(KS("W005")));
    py::object settings = displacy.attr(KS("get_doc_settings"))(doc);
    const py::ssize_t n = py::len(doc);
    std::vector<bool> punct(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) punct[i] = py::bool_(doc[py::int_(i)].attr(KS("is_punct")));
    py::list merges;
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        if (punct[i] || !punct[i + 1]) continue;
        py::ssize_t end = i + 1;
        while (end < n && punct[end]) ++end;
        py::object word = doc[py::int_(i)];
        py::dict attrs;
        attrs["tag"] = word.attr(KS("tag_"));
        attrs["lemma"] = word.attr(KS("lemma_"));
        attrs["ent_type"] = word.attr(KS("ent_type_"));
        merges.append(py::make_tuple(doc[py::slice(i, end, 1)], attrs));
    }
    {
        py::object retokenizing = doc.attr(KS("retokenize"))();
        py::object retokenizer = retokenizing.attr(KS("__enter__"))();
        try {
            for (py::handle m : merges) retokenizer.attr(KS("merge"))(m[py::int_(0)], py::arg("attrs") = m[py::int_(1)]);
        } catch (py::error_already_set& e) {
            retokenizing.attr(KS("__exit__"))(e.type(), e.value(), e.trace());
            throw;
        }
        retokenizing.attr(KS("__exit__"))(py::none(), py::none(), py::none());
    }
    py::list words, arcs;
    for (py::handle token : doc) {
        py::dict w;
        w["text"] = token.attr(KS("text"));
        w["tag"] = token.attr(KS("pos_"));
        w["lemma"] = py::none();
        words.append(w);
    }
    for (py::handle token : doc) {
        const long i = py::cast<long>(token.attr(KS("i")));
        const long head = py::cast<long>(token.attr(KS("head")).attr(KS("i")));
        if (i == head) continue;
        py::dict arc;
        arc["start"] = std::min(i, head);
        arc["end"] = std::max(i, head);
        arc["label"] = token.attr(KS("dep_"));
        arc["dir"] = i < head ? "left" : "right";
        arcs.append(arc);
    }
    py::dict data;
    data["words"] = words;
    data["arcs"] = arcs;
    data["settings"] = settings;
    return data;
}

// One diagram's words (text, coarse tag) and arcs, as displaCy's converter gives them.
struct DepWord {
    std::string text, tag;
};
struct DepArc {
    long start = 0, end = 0;
    std::string label;
    bool left = false;
};
struct DepParse {
    std::vector<DepWord> words;
    std::vector<DepArc> arcs;
};

// The same words and arcs read from the parse without the copy, for a sentence [start, end) of the
// snapshot's document whose heads all lie inside it. A run of punctuation merged into the word before it
// shows as the copy's merged token: the run's text, the coarse tag, label and head of the run's root
// (a token of the run that is a root; else the first of those whose head lies outside the run with the
// fewest steps up to the root, a punctuation or space token with no children counting as the
// sentence's length less one; else the run's first token). None when the sentence has no labels (the
// converter then warns) or a head outside it.
std::optional<DepParse> dependency_words(const svo::ParseSnapshot& snap, int start, int end) {
    const int n = end - start;
    bool labelled = false;
    for (int i = start; i < end; ++i) {
        const int head = snap.tokens[static_cast<size_t>(i)].head;
        if (head < start || head >= end) return std::nullopt;
        labelled = labelled || !snap.tokens[static_cast<size_t>(i)].dep.empty();
    }
    if (!labelled) return std::nullopt;
    auto tok = [&](int i) -> const svo::TokenSnapshot& { return snap.tokens[static_cast<size_t>(i)]; };
    // The runs: [i, run_end) from a word followed by punctuation; the tokens' new positions.
    std::vector<int> run_end(static_cast<size_t>(n), 0), shown(static_cast<size_t>(n), 0);
    for (int i = start; i + 1 < end; ++i) {
        if (tok(i).is_punct || !tok(i + 1).is_punct) continue;
        int e = i + 1;
        while (e < end && tok(e).is_punct) ++e;
        run_end[static_cast<size_t>(i - start)] = e;
    }
    std::vector<int> root_of(static_cast<size_t>(n), -1);  // per run start: the run's root
    int next = 0;
    for (int i = start; i < end;) {
        const int e = run_end[static_cast<size_t>(i - start)];
        if (e == 0) {
            shown[static_cast<size_t>(i - start)] = next++;
            ++i;
            continue;
        }
        int root = -1;
        for (int k = i; k < e && root < 0; ++k)
            if (tok(k).head == k) root = k;
        if (root < 0) {
            int best = n;
            for (int k = i; k < e; ++k) {
                const svo::TokenSnapshot& t = tok(k);
                if (t.head >= i && t.head < e) continue;
                int steps = 0;
                const bool childless = t.lefts.empty() && t.rights.empty();
                if (childless && (t.is_punct || py::cast<bool>(py::str(std::string(t.text)).attr(KS("isspace"))()))) {
                    steps = n - 1;
                } else {
                    for (int up = k; tok(up).head != up; up = tok(up).head)
                        if (++steps >= n) return std::nullopt;
                }
                if (steps < best) {
                    best = steps;
                    root = k;
                }
            }
            if (root < 0) root = i;
        }
        root_of[static_cast<size_t>(i - start)] = root;
        for (int k = i; k < e; ++k) shown[static_cast<size_t>(k - start)] = next;
        ++next;
        i = e;
    }
    DepParse out;
    for (int i = start; i < end;) {
        const int e = run_end[static_cast<size_t>(i - start)];
        const int root = e == 0 ? i : root_of[static_cast<size_t>(i - start)];
        DepWord w;
        if (e == 0) {
            w.text = tok(i).text;
        } else {
            for (int k = i; k < e; ++k) {
                w.text += tok(k).text;
                if (k + 1 < e && tok(k).space) w.text += ' ';
            }
        }
        w.tag = tok(root).pos;
        out.words.push_back(std::move(w));
        i = e == 0 ? i + 1 : e;
    }
    for (int i = start; i < end;) {
        const int e = run_end[static_cast<size_t>(i - start)];
        const int root = e == 0 ? i : root_of[static_cast<size_t>(i - start)];
        const long self = shown[static_cast<size_t>(i - start)];
        const long head = shown[static_cast<size_t>(tok(root).head - start)];
        i = e == 0 ? i + 1 : e;
        if (self == head) continue;
        DepArc arc;
        arc.start = std::min(self, head);
        arc.end = std::max(self, head);
        arc.label = tok(root).dep;
        arc.left = self < head;
        out.arcs.push_back(std::move(arc));
    }
    return out;
}

// The converter's dict of one diagram, as displacy.render is handed it.
py::dict dependency_dict(const DepParse& parse, const py::object& settings) {
    py::list words, arcs;
    for (const DepWord& w : parse.words) {
        py::dict d;
        d["text"] = py::str(w.text);
        d["tag"] = py::str(w.tag);
        d["lemma"] = py::none();
        words.append(d);
    }
    for (const DepArc& a : parse.arcs) {
        py::dict arc;
        arc["start"] = a.start;
        arc["end"] = a.end;
        arc["label"] = py::str(a.label);
        arc["dir"] = a.left ? "left" : "right";
        arcs.append(arc);
    }
    py::dict data;
    data["words"] = words;
    data["arcs"] = arcs;
    data["settings"] = py::dict(settings);
    return data;
}

// Whether the words and arcs of the document's sentences can be read from its parse: the module's
// switch on, no hooks of the user's, and no word vectors (with vectors the copy's merge would also store
// the merged words' vectors in the vocabulary, which later parses read).
bool direct_words(const py::object& document) {
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_dependency_words_direct").ptr(), true))
        return false;
    for (const char* hooks : {"user_hooks", "user_span_hooks", "user_token_hooks"})
        if (py::len(document.attr(hooks)) > 0) return false;
    return py::cast<long>(document.attr(KS("vocab")).attr(KS("vectors_length"))) == 0;
}

// The compact diagrams written here as displaCy's dependency renderer writes them with the options
// {"compact": True}: its templates (read from its module, with plain {name} fields only), its numbers
// (integers, and floats as repr writes them), the arcs' levels worked out over the same set of arcs in
// the same order, one random id per render from its module's uuid. Taken while displacy.render, the
// renderer class, its methods, its templates and its escape function are the ones spaCy loaded with and
// the writing direction is left to right; otherwise displacy.render renders the same dicts.
struct SvgWriter {
    PyObject* displacy_render = nullptr;  // spacy.displacy.render as loaded
    PyObject* renderer_class = nullptr;   // DependencyRenderer as loaded
    std::vector<std::pair<PyObject*, PyObject*>> methods;  // its methods as loaded, by their interned names
    PyObject* escape = nullptr;           // the render module's escape_html as loaded
    std::optional<MarkupTemplate> svg, words, arcs;
    bool usable = false;
};

SvgWriter& svg_writer() {
    static SvgWriter* writer = [] {
        auto* w = new SvgWriter();  // never destroyed: it holds Python objects
        try {
            py::module_ displacy = imported("spacy.displacy");
            py::module_ render = imported("spacy.displacy.render");
            w->displacy_render = py::object(displacy.attr(KS("render"))).release().ptr();
            py::object cls = render.attr(KS("DependencyRenderer"));
            w->renderer_class = cls.release().ptr();
            if (!PyType_Check(w->renderer_class)) return w;
            PyObject* members = reinterpret_cast<PyTypeObject*>(w->renderer_class)->tp_dict;
            for (const char* name : {"__init__", "render", "render_svg", "render_word", "render_arrow", "get_arc",
                                     "get_arrowhead", "get_levels"}) {
                PyObject* f = PyDict_GetItemString(members, name);
                if (!f) return w;
                Py_INCREF(f);
                w->methods.emplace_back(PyUnicode_InternFromString(name), f);
            }
            w->escape = py::object(render.attr(KS("escape_html"))).release().ptr();
            w->svg = parse_template(render.attr(KS("TPL_DEP_SVG")).ptr());
            w->words = parse_template(render.attr(KS("TPL_DEP_WORDS")).ptr());
            w->arcs = parse_template(render.attr(KS("TPL_DEP_ARCS")).ptr());
            w->usable = w->svg && w->words && w->arcs;
        } catch (py::error_already_set&) {
            w->usable = false;
        }
        return w;
    }();
    return *writer;
}

// Whether the writer may stand in for displacy.render now.
bool svg_writer_applies(const SvgWriter& w, const py::module_& displacy, const py::module_& render) {
    if (!w.usable) return false;
    if (!native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_dependency_svg_direct").ptr(), true))
        return false;
    PyObject* globals = PyModule_GetDict(render.ptr());
    PyObject* displacy_globals = PyModule_GetDict(displacy.ptr());
    if (PyDict_GetItem(displacy_globals, KS("render").ptr()) != w.displacy_render) return false;
    if (PyDict_GetItem(displacy_globals, KS("DependencyRenderer").ptr()) != w.renderer_class) return false;
    if (PyDict_GetItem(globals, KS("DependencyRenderer").ptr()) != w.renderer_class) return false;
    if (PyDict_GetItem(globals, KS("escape_html").ptr()) != w.escape) return false;
    if (PyDict_GetItem(globals, KS("TPL_DEP_SVG").ptr()) != w.svg->source ||
        PyDict_GetItem(globals, KS("TPL_DEP_WORDS").ptr()) != w.words->source ||
        PyDict_GetItem(globals, KS("TPL_DEP_ARCS").ptr()) != w.arcs->source)
        return false;
    PyObject* members = reinterpret_cast<PyTypeObject*>(w.renderer_class)->tp_dict;
    if (!members) return false;
    for (const auto& [name, f] : w.methods)
        if (PyDict_GetItem(members, name) != f) return false;
    return true;
}

// The arcs' levels as the renderer's get_levels works them out: the distinct arcs (a set of their sorted
// items, iterated in the set's own order), sorted stably by length, each one level above the highest it
// spans. Keyed by (start, end, label); nothing when an arc is empty or reversed.
// With `direct`, arcs of which no two distinct ones of the same length share a position are leveled here
// without the set: its order then changes none of the levels.
std::optional<std::map<std::tuple<long, long, std::string>, long>> arc_levels(const std::vector<DepArc>& arcs,
                                                                              bool direct) {
    struct Item {
        long start, end;
        std::string label;
    };
    std::vector<Item> order;
    auto level_in_order = [&]() {
        std::stable_sort(order.begin(), order.end(),
                         [](const Item& a, const Item& b) { return a.end - a.start < b.end - b.start; });
        long length = 0;
        for (const Item& a : order) length = std::max(length, a.end);
        std::vector<long> max_level(static_cast<size_t>(length), 0);
        std::map<std::tuple<long, long, std::string>, long> levels;
        for (const Item& a : order) {
            long level = 0;
            for (long i = a.start; i < a.end; ++i) level = std::max(level, max_level[static_cast<size_t>(i)]);
            ++level;
            for (long i = a.start; i < a.end; ++i) max_level[static_cast<size_t>(i)] = level;
            levels[{a.start, a.end, a.label}] = level;
        }
        return levels;
    };
    if (direct) {
        // The distinct arcs (as the set has them: start, end, label and direction), in the order given.
        std::vector<const DepArc*> distinct_arcs;
        bool plain = true;
        for (const DepArc& a : arcs) {
            if (a.start < 0 || a.end <= a.start) return std::nullopt;
            bool seen = false;
            for (const DepArc* d : distinct_arcs) {
                if (d->start == a.start && d->end == a.end && d->label == a.label && d->left == a.left) {
                    seen = true;
                    break;
                }
                if (d->end - d->start == a.end - a.start && d->start < a.end && a.start < d->end) plain = false;
            }
            if (!plain) break;
            if (!seen) distinct_arcs.push_back(&a);
        }
        if (plain) {
            for (const DepArc* d : distinct_arcs) order.push_back({d->start, d->end, d->label});
            return level_in_order();
        }
    }
    py::set distinct;
    static PyObject* k_dir = PyUnicode_InternFromString("dir");
    static PyObject* k_end = PyUnicode_InternFromString("end");
    static PyObject* k_label = PyUnicode_InternFromString("label");
    static PyObject* k_start = PyUnicode_InternFromString("start");
    for (const DepArc& a : arcs) {
        if (a.start < 0 || a.end <= a.start) return std::nullopt;
        py::tuple item = py::make_tuple(py::make_tuple(py::handle(k_dir), a.left ? "left" : "right"),
                                        py::make_tuple(py::handle(k_end), a.end),
                                        py::make_tuple(py::handle(k_label), py::str(a.label)),
                                        py::make_tuple(py::handle(k_start), a.start));
        distinct.add(item);
    }
    for (py::handle item : distinct) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        order.push_back({py::cast<long>(py::tuple(t[3])[1]), py::cast<long>(py::tuple(t[1])[1]),
                         py::cast<std::string>(py::tuple(t[2])[1])});
    }
    return level_in_order();
}

// The markup of the diagrams (before displacy.render strips it), or nothing when a diagram cannot be
// written here.
std::optional<std::string> write_svgs(const SvgWriter& w, const std::vector<DepParse>& parses, const std::string& lang,
                                      const std::string& id_prefix, bool direct_levels) {
    // The renderer's settings for the options {"compact": True}.
    constexpr long word_spacing = 45, arrow_spacing = 12, arrow_width = 6, arrow_stroke = 2, distance = 150,
                   offset_x = 50;
    std::string markup;
    for (size_t p = 0; p < parses.size(); ++p) {
        const DepParse& parse = parses[p];
        auto found = arc_levels(parse.arcs, direct_levels);
        if (!found) return std::nullopt;
        const auto& levels = *found;
        long highest = 0;
        for (const auto& [key, level] : levels) highest = std::max(highest, level);
        const double offset_y = static_cast<double>(distance) / 2 * static_cast<double>(highest) + arrow_stroke;
        const long width = offset_x + static_cast<long>(parse.words.size()) * distance;
        const double height = offset_y + 3 * word_spacing;
        const std::string id = id_prefix + "-" + std::to_string(p);
        std::string content;
        for (size_t i = 0; i < parse.words.size(); ++i) {
            const double y = offset_y + word_spacing;
            const long x = offset_x + static_cast<long>(i) * distance;
            bool ok = true;
            fill(content, *w.words, [&](std::string& out, const std::string& name) {
                if (name == "text") displacy_escape_into(out, parse.words[i].text);
                else if (name == "tag") out += parse.words[i].tag;
                else if (name == "x") out += std::to_string(x);
                else if (name == "y") out += py_float_text(y);
                else ok = false;
            });
            if (!ok) return std::nullopt;
        }
        for (size_t i = 0; i < parse.arcs.size(); ++i) {
            const DepArc& a = parse.arcs[i];
            const long level = levels.at({a.start, a.end, a.label});
            const long x_start = offset_x + a.start * distance + arrow_spacing;
            const double y = offset_y;
            const double x_end = static_cast<double>(offset_x + (a.end - a.start) * distance + a.start * distance) -
                                 static_cast<double>(arrow_spacing * (highest - level)) / 4;
            double y_curve = offset_y - static_cast<double>(level * distance) / 6;
            std::string curve = py_float_text(y_curve);
            if (y_curve == 0 && highest > 5) curve = std::to_string(-distance);
            std::string head;
            if (a.left) {
                head = "M" + std::to_string(x_start) + "," + py_float_text(y + 2) + " L" +
                       std::to_string(x_start - arrow_width + 2) + "," + py_float_text(y - arrow_width) + " " +
                       std::to_string(x_start + arrow_width - 2) + "," + py_float_text(y - arrow_width);
            } else {
                head = "M" + py_float_text(x_end) + "," + py_float_text(y + 2) + " L" +
                       py_float_text(x_end + arrow_width - 2) + "," + py_float_text(y - arrow_width) + " " +
                       py_float_text(x_end - arrow_width + 2) + "," + py_float_text(y - arrow_width);
            }
            const std::string xs = std::to_string(x_start), ys = py_float_text(y), es = py_float_text(x_end);
            const std::string arc = "M" + xs + "," + ys + " " + xs + "," + curve + " " + es + "," + curve + " " + es +
                                    "," + ys;
            bool ok = true;
            fill(content, *w.arcs, [&](std::string& out, const std::string& name) {
                if (name == "id") out += id;
                else if (name == "i") out += std::to_string(i);
                else if (name == "stroke") out += std::to_string(arrow_stroke);
                else if (name == "head") out += head;
                else if (name == "label") out += a.label;
                else if (name == "label_side") out += "left";
                else if (name == "arc") out += arc;
                else ok = false;
            });
            if (!ok) return std::nullopt;
        }
        bool ok = true;
        fill(markup, *w.svg, [&](std::string& out, const std::string& name) {
            if (name == "id") out += id;
            else if (name == "width") out += std::to_string(width);
            else if (name == "height") out += py_float_text(height);
            else if (name == "color") out += "#000000";
            else if (name == "bg") out += "#ffffff";
            else if (name == "font") out += "Arial";
            else if (name == "content") out += content;
            else if (name == "dir") out += "ltr";
            else if (name == "lang") out += lang;
            else ok = false;
        });
        if (!ok) return std::nullopt;
    }
    return markup;
}

// displaCy's get_doc_settings and the uuid module's uuid4 as loaded, and what uuid4 reads (its UUID class
// with the methods .hex goes through): while they are the ones bound, a document's settings are read here
// and a render's id is written from uuid4's own random bytes (os.urandom(16) of the uuid module's os, read
// at each call) with the version 4 bits set, as UUID(bytes=..., version=4).hex writes it.
struct DiagramParts {
    PyObject* doc_settings = nullptr;
    PyObject* uuid_module = nullptr;
    PyObject* uuid4 = nullptr;
    PyObject* uuid_class = nullptr;
    std::vector<std::pair<PyObject*, PyObject*>> uuid_members;  // by their interned names
    bool usable = false;
};

DiagramParts& diagram_parts() {
    static DiagramParts* parts = [] {
        auto* p = new DiagramParts();  // never destroyed: it holds Python objects
        try {
            p->doc_settings = py::object(imported("spacy.displacy").attr(KS("get_doc_settings"))).release().ptr();
            py::module_ uuid = imported("uuid");
            p->uuid_module = uuid.inc_ref().ptr();
            p->uuid4 = py::object(uuid.attr(KS("uuid4"))).release().ptr();
            p->uuid_class = py::object(uuid.attr(KS("UUID"))).release().ptr();
            if (!PyType_Check(p->uuid_class)) return p;
            PyObject* members = reinterpret_cast<PyTypeObject*>(p->uuid_class)->tp_dict;
            for (const char* name : {"__init__", "hex", "__setattr__"}) {
                PyObject* f = PyDict_GetItemString(members, name);
                if (!f) return p;
                Py_INCREF(f);
                p->uuid_members.emplace_back(PyUnicode_InternFromString(name), f);
            }
            p->usable = true;
        } catch (py::error_already_set&) {
            p->usable = false;
        }
        return p;
    }();
    return *parts;
}

bool diagram_parts_apply() {
    return native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_diagram_parts_direct").ptr(), true) &&
           diagram_parts().usable;
}

// displacy.get_doc_settings(document).
py::object doc_settings(const py::module_& displacy, const py::object& document, bool direct) {
    const DiagramParts& p = diagram_parts();
    if (!direct || PyDict_GetItem(PyModule_GetDict(displacy.ptr()), KS("get_doc_settings").ptr()) != p.doc_settings)
        return displacy.attr(KS("get_doc_settings"))(document);
    py::dict settings;
    settings["lang"] = document.attr(KS("lang_"));
    settings["direction"] = document.attr(KS("vocab")).attr(KS("writing_system")).attr(KS("get"))("direction", "ltr");
    return std::move(settings);
}

// uuid4().hex of the uuid module the render module reads.
std::string render_id(const py::module_& render, bool direct) {
    const DiagramParts& p = diagram_parts();
    py::object uuid = render.attr(KS("uuid"));
    bool own = direct && uuid.ptr() == p.uuid_module;
    if (own) {
        PyObject* globals = PyModule_GetDict(uuid.ptr());
        own = PyDict_GetItem(globals, KS("uuid4").ptr()) == p.uuid4 && PyDict_GetItem(globals, KS("UUID").ptr()) == p.uuid_class;
        PyObject* members = reinterpret_cast<PyTypeObject*>(p.uuid_class)->tp_dict;
        for (const auto& [name, f] : p.uuid_members)
            if (own && PyDict_GetItem(members, name) != f) own = false;
    }
    if (!own) return py::str(uuid.attr(KS("uuid4"))().attr(KS("hex")));
    py::object random = uuid.attr(KS("os")).attr(KS("urandom"))(16);
    // UUID(bytes=...) takes exactly 16 bytes and raises otherwise: that failure is uuid4's own.
    if (!PyBytes_Check(random.ptr()) || PyBytes_GET_SIZE(random.ptr()) != 16)
        return py::str(uuid.attr(KS("uuid4"))().attr(KS("hex")));
    unsigned char b[16];
    std::memcpy(b, PyBytes_AS_STRING(random.ptr()), 16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[static_cast<size_t>(2 * i)] = kDigits[b[i] >> 4];
        hex[static_cast<size_t>(2 * i + 1)] = kDigits[b[i] & 0x0F];
    }
    return hex;
}

std::string diagrams(const py::handle& doc, const KnownSnapshots& known = {}) {
    py::list sents = py::list(doc.attr(KS("sents")));
    if (!py::len(sents)) return "";
    py::module_ displacy = imported("spacy.displacy");
    py::object document = sents[0].attr(KS("doc"));
    const bool parts_direct = diagram_parts_apply();
    std::optional<svo::ParseSnapshot> taken;
    const svo::ParseSnapshot* snap = nullptr;
    py::object settings = py::none();
    if (direct_words(document)) {
        snap = known.find(document);
        if (!snap) snap = &taken.emplace(svo::snapshot_document(document));
        settings = doc_settings(displacy, document, parts_direct);
    }
    // Each sentence: its words and arcs read from the parse, or the converter's dict of its merged copy.
    std::vector<std::optional<DepParse>> read;
    py::list copied;
    bool all_read = true;
    for (py::handle sentence : sents) {
        std::optional<DepParse> words;
        if (snap && py::object(sentence.attr(KS("doc"))).is(document))
            words = dependency_words(*snap, py::cast<int>(sentence.attr(KS("start"))), py::cast<int>(sentence.attr(KS("end"))));
        if (!words) {
            all_read = false;
            copied.append(dependency_data(displacy, sentence));
        } else {
            copied.append(py::none());
        }
        read.push_back(std::move(words));
    }
    if (all_read) {
        const SvgWriter& writer = svg_writer();
        py::module_ render = imported("spacy.displacy.render");
        py::dict first = settings;
        py::object direction = first.attr(KS("get"))("direction", "ltr"), lang = first.attr(KS("get"))("lang", "en");
        if (svg_writer_applies(writer, displacy, render) && PyUnicode_Check(direction.ptr()) &&
            py::cast<std::string>(direction) == "ltr" && PyUnicode_CheckExact(lang.ptr())) {
            std::vector<DepParse> parses;
            for (auto& r : read) parses.push_back(std::move(*r));
            const std::string prefix = render_id(render, parts_direct);
            std::optional<std::string> markup = write_svgs(writer, parses, py::cast<std::string>(lang), prefix, parts_direct);
            if (markup) {
                py::object html = py::str(std::string(native::python_strip(*markup)));
                displacy.attr(KS("_html"))["parsed"] = html;
                py::object wrapper = displacy.attr(KS("RENDER_WRAPPER"));
                if (!wrapper.is_none()) html = wrapper(html);
                return py::str(html);
            }
            for (size_t k = 0; k < parses.size(); ++k) read[k] = std::move(parses[k]);
        }
    }
    py::list parsed;
    for (size_t k = 0; k < read.size(); ++k)
        parsed.append(read[k] ? py::object(dependency_dict(*read[k], settings)) : py::object(copied[k]));
    py::dict options;
    options["compact"] = true;
    return py::str(displacy.attr(KS("render"))(parsed, py::arg("style") = "dep", py::arg("options") = options,
                                           py::arg("jupyter") = false, py::arg("manual") = true));
}

bool web_address(const std::string& s) {
    std::string lower;
    for (char c : s.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

// html.escape as loaded: while it is the one bound there (and `_html_escape_direct`), a text that is
// exactly a str is escaped here; one that UTF-8 cannot carry (lone surrogates) is handed to it.
static PyObject* g_html_escape = nullptr;

py::str html_escape(const py::handle& value) {
    py::object escape = imported("html").attr(KS("escape"));
    py::str text(value);
    if (escape.ptr() == g_html_escape && PyUnicode_CheckExact(text.ptr())) {
        if (native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_html_escape_direct").ptr(), true)) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
            if (utf8 != nullptr) return py::str(native::html_escaped(std::string_view(utf8, static_cast<size_t>(size))));
            PyErr_Clear();
        }
    }
    return escape(text);
}

std::string dependency_block(const py::handle& sentence, const py::handle& root, const KnownSnapshots& known) {
    std::string out = "<br>" + std::string(html_escape(corpus_text(root, known)));
    out += header(py::str("Show/Hide syntax parsing dependencies diagram:"), true, false,
                  py::str("var(--dw-kpi-banner-bg, #E0FFFF)"), true);
    out += "<h5>From this Sentence:</h5>";
    out += diagrams(sentence, known);
    out += "<br>";
    out += "<h5>We obtained this Sub-sentence:</h5>";
    out += diagrams(root, known);
    out += footer(true, false);
    return out;
}

std::string semantic_context_block(const py::handle& root) {
    py::object ents = root.attr(KS("ents"));
    if (!py::len(ents)) return "";
    std::string out = "<h3>Semantic Context</h3>";
    for (py::handle ent : ents) {
        std::string kb = py::str(ent.attr(KS("kb_id_")));
        out += "<a href = \"";
        if (web_address(kb)) out += std::string(html_escape(py::str(kb)));
        out += "\">";
        out += std::string(html_escape(ent.attr(KS("text"))));
        out += "</a> :";
        try {
            py::object raw = ent.attr(KS("_")).attr(KS("dbpedia_raw_result"));
            if (!raw.is_none() && py::bool_(raw)) out += " [" + dict_to_html(raw) + "] ";
        } catch (py::error_already_set&) {
        }
    }
    return out;
}

void bind_render(py::module_& m) {
    // False copies and merges every sentence as displaCy's converter does (the direct reading is checked
    // against it).
    m.attr(KS("_dependency_words_direct")) = true;
    // False hands every text to html.escape (the escaping here is checked against it).
    m.attr(KS("_html_escape_direct")) = true;
    g_html_escape = py::object(py::module_::import("html").attr(KS("escape"))).release().ptr();
    // False has displacy.render write the diagrams from their dicts (the writer here is checked against it).
    m.attr(KS("_dependency_svg_direct")) = true;
    svg_writer();  // what displaCy loaded with, read now
    // False has displaCy's get_doc_settings read a document's settings, uuid4 make each render's id and the
    // arcs' levels worked out over their set always (the reading, the ids and the levels worked out here are
    // checked against them).
    m.attr(KS("_diagram_parts_direct")) = true;
    diagram_parts();  // what displaCy and uuid loaded with, read now
    m.def(
        "_float_repr", [](double v) { return py_float_text(v); }, py::arg("value"),
        "repr of a float as the diagrams write their coordinates.");
    m.def(
        "_dependency_diagrams", [](const py::object& doc) { return diagrams(doc); }, py::arg("doc"),
        "The compact dependency diagrams of the document's sentences, as the parse details show them.");
    m.def(
        "render_results_details_header_html",
        [](const py::object& text, bool render, bool shown, const py::object& bg, bool delimiter) {
            return header(text, render, shown, bg, delimiter);
        },
        py::arg("details_bar_text") = "Show/Hide detailed results", py::arg("render_dw_commands_results") = true,
        py::arg("shown_by_default") = true, py::arg("background_color") = "var(--dw-kpi-banner-bg, #E0FFFF)",
        py::arg("render_delimiter_line") = true, "Opens a collapsible results-details section.");
    m.def("render_results_details_footer_html", &footer, py::arg("render_dw_commands_results") = true,
          py::arg("render_delimiter_line") = true, "Closes a results-details section.");
    m.def("convert_dict_to_html", &dict_to_html, py::arg("data_dict"),
          "A mapping as a run of list items; never raises.");
    m.def(
        "show_sentence_SVO_and_predicate",
        [](const py::object& sentence_text, const py::object& svos, const py::object& subs, const py::object& verbs,
           const py::object& objs) {
            LogRun lines(1);
            lines("");
            lines("Sentence text." + rule(79));
            lines(sentence_text);
            lines("Subject, Verb and Object from each sentence." + rule(49));
            lines(svos);
            lines("Subjects:" + rule(84));
            lines(subs);
            lines("Verbs:" + rule(87));
            lines(verbs);
            lines("Objects:" + rule(85));
            lines(objs);
            lines("");
        },
        py::arg("sentence_text"), py::arg("SVOs"), py::arg("subs"), py::arg("verbs"), py::arg("objs"),
        "Logs the subjects, verbs and objects of a sentence.");
}

}  // namespace kestrum::vinsk
