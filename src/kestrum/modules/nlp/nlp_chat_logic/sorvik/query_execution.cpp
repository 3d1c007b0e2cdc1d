// The query-type executor: runs the composed command of each SRO sentence schema of a sentence,
// publishes its DataFrame, and appends the result, summary, chart and composition cards; the summary,
// chart and dashboard-card steps of the analytical actions. Chart kinds, tab ids, axes, the parse
// record's schema block and the escaping run over plain strings.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik.hpp"
#include "kestrum/native/frame_copy.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

// A cursor's or connection's close; a failing close, or None, changes nothing.
void close_quietly(const py::object& closable) {
    if (closable.is_none()) return;
    try {
        closable.attr(KS("close"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// While `execute_sql` is tamberl's own dw_execute_sql, its variant that gives the cursor and connection
// back itself (see tamberl's _dw_execute_sql_giving_back); None otherwise.
py::object own_sql_executor(const py::object& execute_sql) {
    py::module_ tamberl = native::loaded_module("kestrum.modules.nlp.platform.tamberl");
    py::object own = attr_or(tamberl, "_own_dw_execute_sql", py::none());
    if (own.is_none() || !own.is(execute_sql)) return py::none();
    return attr_or(tamberl, "_dw_execute_sql_giving_back", py::none());
}

constexpr const char* kChartCardFormat =
    "width: 100%; min-width: 500px; height: 100%; min-height: 500px; padding: 2px;";

// ---- plain cores ---------------------------------------------------------------------------------

constexpr std::array<const char*, 26> kChartKinds{
    "bar-horizontal", "stacked-horizontal", "area-horizontal", "bar",      "bubble",  "pie",     "line",
    "stacked",        "boxplot",            "seasonal",        "trend",    "3d",      "area",    "donut",
    "scatter",        "histogram",          "waterfall",       "heatmap",  "crosstab", "radar",  "combo",
    "card",           "dynamic",            "dashboard",       "analysis", "analytic"};

std::vector<std::string> chart_kinds_in(const std::string& lowered) {
    std::vector<std::string> chosen;
    auto chosen_contains = [&](const std::string& part) {
        return std::any_of(chosen.begin(), chosen.end(),
                           [&](const std::string& k) { return k.find(part) != std::string::npos; });
    };
    auto chosen_has = [&](const char* kind) { return std::find(chosen.begin(), chosen.end(), kind) != chosen.end(); };
    for (const char* kind : kChartKinds) {
        if (lowered.find(kind) == std::string::npos) continue;
        std::string k = kind;
        if (k == "bar" && chosen_contains("horizontal")) continue;
        if (k == "stacked" && chosen_has("stacked-horizontal")) continue;
        if (k == "area" && chosen_has("area-horizontal")) continue;
        chosen.push_back(k);
    }
    if (chosen.empty()) chosen.push_back("bar");
    return chosen;
}

const char* chart_view_for(const std::string& kind) {
    static const std::array<std::pair<const char*, const char*>, 9> views{{{"bar", "dw_PlotView"},
                                                                           {"stacked", "dw_stacked_PlotView"},
                                                                           {"pie", "dw_pie_PlotView"},
                                                                           {"line", "dw_line_PlotView"},
                                                                           {"bubble", "dw_bubble_PlotView"},
                                                                           {"boxplot", "dw_boxplot_PlotView"},
                                                                           {"trend", "dw_trend_PlotView"},
                                                                           {"seasonal", "dw_seasonal_PlotView"},
                                                                           {"3d", "dw_3d_PlotView"}}};
    for (const auto& [part, view] : views)
        if (kind.find(part) != std::string::npos) return view;
    return nullptr;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// A schema's text form, escaped, then its record names turned into headings ("SRO_sentence_schema_class",
// then "sub_sentence_", then "sentence_"), in one pass: the names hold no character that escaping changes.
void append_schema_block(std::string& out, std::string_view text) {
    static constexpr std::string_view kRecord = "SRO_sentence_schema_class";
    static constexpr std::string_view kSub = "sub_sentence_";
    static constexpr std::string_view kSentence = "sentence_";
    auto special = [](char c) {
        return c == 'S' || c == 's' || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
    };
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t j = i;
        while (j < n && !special(text[j])) ++j;
        out.append(text.data() + i, j - i);
        if (j == n) break;
        std::string_view rest = text.substr(j);
        if (rest.substr(0, kRecord.size()) == kRecord) {
            out += "<br />Schema Subject Relations and Objects:";
            i = j + kRecord.size();
        } else if (rest.substr(0, kSub.size()) == kSub) {
            out += "<br /><br />sub sentence ";
            i = j + kSub.size();
        } else if (rest.substr(0, kSentence.size()) == kSentence) {
            out += "<br /><br />sentence ";
            i = j + kSentence.size();
        } else {
            html_escape_append(out, rest.substr(0, 1));
            i = j + 1;
        }
    }
}

std::string schema_block_text(const std::string& text_form) {
    std::string out;
    out.reserve(text_form.size() * 2);
    append_schema_block(out, text_form);
    return out;
}

std::string command_for_html(const std::string& command) {
    std::string out = html_escape(command);
    replace_all(out, "\n", "<br />");
    return out;
}

std::string tab_id_text(long long eid, long long sub_sentence, long long schema, long long chart = -1) {
    long long value = eid * 1000000 + sub_sentence * 1000 + (chart < 0 ? schema : schema * 100 + chart);
    return std::to_string(value);
}

std::optional<size_t> position_of(const std::vector<std::string>& names, const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
}

bool is_web_address(const std::string& uri) {
    return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
}

// ---- glue ----------------------------------------------------------------------------------------

std::vector<std::string> text_list(const py::handle& values) {
    std::vector<std::string> out;
    for (auto v : values) out.push_back(str_utf8(v));
    return out;
}

py::list to_list(const std::vector<std::string>& values) {
    py::list out;
    for (const auto& v : values) out.append(to_py(v));
    return out;
}

void green(const py::object& a) { log_with_colour("GREEN", 1, a); }

struct Call {
    py::object self, entity, action, schemas, sentence_text, connector, probability, view_type, execute, render,
        registry, lake, cards;
    std::string action_text, specifics_text;
    long long eid = 0, sub_sentence = 0;
    bool has_w = false;
};

py::object ask_text_for(const Call& c) {
    py::object whole = c.entity.attr(KS("nl_sentence"));
    if (c.sentence_text.equal(whole)) return py::str("");
    return c.sentence_text;
}

// The back of a native card and its badge numbers (steps 2-4 of a result card).
struct Support {
    py::object reference, metrics;
};

// A card of commands that did not run is credited with no savings: its support content and badge
// numbers are made without the action (`credited` false).
Support native_support(const Call& c, bool with_metrics = true, bool credited = true) {
    {
        py::object reference, metrics;
        if (native_support_made(c.schemas, c.connector, c.probability, credited ? c.action : py::object(py::none()),
                                with_metrics, reference, metrics))
            return {reference, metrics};
    }
    py::object entries = bound("_extract_per_entity_probabilities")(c.schemas);
    py::object compose = bound("_compose_database_reference_content");
    py::object action = credited ? c.action : py::object(py::none());
    py::object reference = call_with_keywords(compose, {c.connector, c.probability},
                                              {{"per_entity_probabilities", entries}, {"action_to_execute", action}});
    if (!with_metrics) return {reference, py::none()};
    py::object badge = bound("compute_native_answer_badge_metrics");
    py::object metrics = call_with_keywords(
        badge, {c.probability}, {{"per_entity_probabilities", entries}, {"action_to_execute", action}});
    return {reference, metrics};
}

py::object knowledge_graph(const Call& c, const py::object& command) {
    py::object show = bound("show_knowledge_graph");
    return call_with_keywords(show, {c.self, c.entity, c.schemas, c.sentence_text},
                              {{"database_query_text", command},
                               {"execute_dw_commands", c.execute},
                               {"render_plot", py::bool_(false)}});
}

void append_native_card(const Call& c, const py::object& front, const py::object& support_content,
                        const Support& s, const std::string& tab_id, const char* layout = nullptr) {
    py::tuple m = s.metrics;
    py::object ask = ask_text_for(c);
    py::object tab = to_py(tab_id);
    py::object columns = c.entity.attr(KS("maximum_chart_columns"));
    py::object confidence = m[0], saved_in = m[1], saved_out = m[2], consumed_in = m[3], consumed_out = m[4];
    py::object append = bound("dw_append_view_content");
    std::vector<Keyword> keywords{{"sentence_ask_text", ask},
                                  {"element_to_render_as_view", front},
                                  {"element_support_content", support_content}};
    if (layout) keywords.push_back({"html_format_to_render", py::str(layout)});
    keywords.insert(keywords.end(), {{"tab_id", tab},
                                     {"maximum_columns_per_row", columns},
                                     {"answer_confidence", confidence},
                                     {"saved_input_tokens", saved_in},
                                     {"saved_output_tokens", saved_out},
                                     {"consumed_input_tokens", consumed_in},
                                     {"consumed_output_tokens", consumed_out}});
    call_with_keywords(append, {c.cards}, keywords);
}

// A full native result card (steps 1-5) with the given front; its support content (step 2) is given back.
py::object native_result_card(const Call& c, const py::object& front, const py::object& command,
                              const std::string& tab_id, bool credited = true) {
    py::object graph = knowledge_graph(c, command);
    Support s = native_support(c, true, credited);
    append_native_card(c, front, s.reference.attr(KS("__add__"))(graph), s, tab_id);
    return s.reference;
}

// The functions a support content is made from and the card append, as bound at load (owned for the
// life of the process).
struct SupportMakers {
    PyObject* extract = nullptr;
    PyObject* compose = nullptr;
    PyObject* append = nullptr;
    PyObject* translate = nullptr;
    PyObject* interpretations = nullptr;
    PyObject* confidence = nullptr;
    PyObject* retries = nullptr;
    PyObject* render_rset = nullptr;     // dw_render_html_from_rset
    PyObject* render_results = nullptr;  // render_query_results_as_dashboard_view_html
    PyObject* plot_chart = nullptr;      // dw_plot_chart_from_DataFrame, while it is the renderer's own
} g_makers;

constexpr const char* kRenderModule = "kestrum.modules.nlp.platform.dremont";

// How many times the renderer could not make a view's entity links (each failure logged once).
py::object link_failures() {
    return attr_or(native::loaded_module(kRenderModule), "_entity_link_failures", py::none());
}

// The result's table as the result card rendered it, and what it was rendered from: the rows, frame and
// column labels of the result set (held, so that the same address is the same object).
struct RenderedTable {
    py::object html, rows, frame, columns;
};

py::object rset_columns(const py::object& rset) {
    py::object frame = attr_or(rset, "rset_df", py::none());
    return frame.is_none() ? py::object(py::none()) : attr_or(frame, "columns", py::none());
}

// The table view `html` just rendered of `rset` for `command` (render_query_results_as_dashboard_view_html
// of the result set, the command and `view_type`), kept for the chart card's support when it is the
// one the card's dw_render_html_from_rset(rset, "table") would render: the view a table, the command
// a text, both renderers the ones bound at load, and no link failure met (none logged) while rendering.
RenderedTable table_for_reuse(const py::object& html, const py::object& rset, const py::object& command,
                              const py::object& view_type, const py::object& failures_before) {
    if (!PyUnicode_CheckExact(view_type.ptr()) || !py::str("table").equal(view_type)) return {};
    if (!PyUnicode_CheckExact(command.ptr()) || !PyUnicode_CheckExact(html.ptr())) return {};
    py::object failures_after = link_failures();
    if (failures_before.is_none() || !failures_before.equal(failures_after)) return {};
    return {html, attr_or(rset, "rset", py::none()), attr_or(rset, "rset_df", py::none()), rset_columns(rset)};
}

// The kept table when rendering the result set's table again would render it from the same inputs
// through the same functions; null otherwise.
py::object reused_table(const RenderedTable& kept, const py::object& rset, const py::object& command) {
    if (!kept.html) return py::object();
    auto same = [](PyObject* loaded, const py::handle& now) { return loaded != nullptr && loaded == now.ptr(); };
    if (!same(g_makers.render_rset, bound("dw_render_html_from_rset")) ||
        !same(g_makers.render_results, bound("render_query_results_as_dashboard_view_html")) ||
        !same(g_makers.render_results,
              attr_or(native::loaded_module(kRenderModule), "render_query_results_as_dashboard_view_html", py::none())))
        return py::object();
    if (!attr_or(rset, "query_command", py::none()).is(command) || !attr_or(rset, "rset", py::none()).is(kept.rows) ||
        !attr_or(rset, "rset_df", py::none()).is(kept.frame) || !rset_columns(rset).is(kept.columns))
        return py::object();
    return kept.html;
}

constexpr const char* kSavingsModule = "kestrum.modules.nlp.nlp_agentic_logic.varrick";

// Whether the support content of the card just appended stands for the one a new call would make now,
// with nothing but that card's append in between: while the makers and the append are the ones bound
// at load, the content reads only the schemas, the connector, the sentence's interpretations, the
// answer's retries, the translations and the savings estimate, none of which appending a card changes
// but the estimate. While a savings report module is loaded, its estimate is asked again (as composing
// would ask it; `savings_module` tells).
bool makers_still_bound(bool& savings_module) {
    auto same = [](PyObject* kept, const py::handle& now) { return kept != nullptr && kept == now.ptr(); };
    if (!same(g_makers.extract, bound("_extract_per_entity_probabilities")) ||
        !same(g_makers.compose, bound("_compose_database_reference_content")) ||
        !same(g_makers.append, bound("dw_append_view_content")) || !same(g_makers.translate, bound("_")))
        return false;
    py::object lurrow = bound("lurrow"), calvet = bound("calvet");
    if (!same(g_makers.interpretations, attr_or(lurrow, "render_interpretations_html", py::none())) ||
        !same(g_makers.confidence, attr_or(calvet, "compute_native_svo_sro_confidence", py::none())) ||
        !same(g_makers.retries, attr_or(calvet, "get_current_answer_retries", py::none())))
        return false;
    if (!late_replacement("varrick").is_none()) {  // a savings-report module set as sorvik's varrick
        savings_module = true;
        return true;
    }
    PyObject* savings = PyImport_GetModule(py::str(kSavingsModule).ptr());
    if (savings == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        savings_module = false;
        return true;
    }
    savings_module = savings != Py_None;
    Py_DECREF(savings);
    return true;
}

bool entity_has_view_types(const py::object& entity) {
    for (const char* name : {"nl_sentence_view_type", "large_row_threshold", "nl_sentence_large_results_view_type"}) {
        // A missing or null field counts as absent.
        if (attr_or(entity, name, py::none()).is_none()) return false;
    }
    return true;
}

py::object sql_view_type(const py::object& entity, const py::object& rset) {
    if (!entity_has_view_types(entity)) return py::str("table");
    py::object count = rset.attr(KS("rowcount"));
    if (truthy(count.attr(KS("__lt__"))(entity.attr(KS("large_row_threshold"))))) return entity.attr(KS("nl_sentence_view_type"));
    return entity.attr(KS("nl_sentence_large_results_view_type"));
}

// The chart axes of one schema: four one-element lists.
struct Axes {
    py::list x, z, x_name, z_name;
};

Axes choose_axes(const py::object& schema, const std::vector<std::string>& real_names,
                 const std::vector<std::string>& alias_names) {
    Axes a;
    a.x.append(0);
    a.z.append(0);
    a.x_name.append(py::none());
    a.z_name.append(py::none());
    py::object prettify = bound("_prettify_column_name");
    auto candidates_of = [](const py::handle& item) {
        std::vector<std::string> out;
        for (const char* field : {"schema_attribute_label", "schema_entity_type_var_name", "schema_entity_type_label"}) {
            py::object value = attr_or(item, field, py::none());
            if (!value.is_none() && truthy(value)) out.push_back(str_utf8(value));
        }
        return out;
    };
    auto resolve = [&](const py::handle& item, py::list& axis, py::list& name) {
        std::vector<std::string> candidates = candidates_of(item);
        for (const std::string& candidate : candidates) {
            std::string pretty = str_utf8(prettify(to_py(candidate)));
            if (position_of(real_names, pretty)) {
                name[0] = to_py(pretty);
                axis[0] = py::int_(*position_of(real_names, pretty));
                return;
            }
        }
        for (const std::string& candidate : candidates) {
            if (auto at = position_of(alias_names, candidate)) {
                axis[0] = py::int_(*at);
                name[0] = to_py(alias_names[*at]);
                return;
            }
        }
    };
    py::object groups = attr_or(schema, "sentence_schema_groups", py::none());
    if (!groups.is_none()) {
        for (auto group : groups) {
            py::list items = py::list(py::reinterpret_borrow<py::object>(group));
            if (py::len(items) >= 1) {
                a.x[0] = py::int_(0);
                a.x_name[0] = py::none();
                resolve(items[0], a.x, a.x_name);
            }
            if (py::len(items) >= 2) {
                a.z[0] = py::int_(1);
                a.z_name[0] = py::none();
                resolve(items[1], a.z, a.z_name);
            }
        }
    }
    if (!alias_names.empty()) {
        log_with_colour(nullptr, 1, py::str(""));
        log_with_colour(nullptr, 1, py::str("categorical_column_for_x_axis:"), a.x, a.x_name[0]);
        log_with_colour(nullptr, 1, py::str("categorical_column_for_z_axis:"), a.z, a.z_name[0]);
        log_with_colour(nullptr, 1, py::str(""));
    }
    return a;
}

// Whether pandas copies on write (always from pandas 3): a shallow copy of a frame is then left as it
// is by any later change of either frame, as a deep copy is. Read once.
bool pandas_copies_on_write() {
    static const bool copies = [] {
        py::object version = native::loaded_module("pandas").attr(KS("__version__"));
        std::string text = str_utf8(version);
        size_t end = text.find('.');
        try {
            return std::stoi(text.substr(0, end)) >= 3;
        } catch (const std::exception&) {
            return false;
        }
    }();
    return copies;
}

// Whether result copies may be shallow and keep their labels' Index (the module's `_shallow_result_copies`).
bool shallow_result_copies() {
    return native::switch_on(namespace_dict().ptr(), KS("_shallow_result_copies").ptr(), false);
}

// The kept copy of a result frame (the raw frame published beside the labelled one, and the lake's):
// while pandas copies on write and the frame is a plain DataFrame, a shallow copy, which later changes
// of either frame (the labels written into the result) leave as it is, as a deep copy would; a deep
// copy otherwise, or while the module's `_shallow_result_copies` is off.
py::object kept_result_copy(const py::object& df) {
    const bool shallow = shallow_result_copies() && pandas_copies_on_write() &&
                         Py_TYPE(df.ptr()) == reinterpret_cast<PyTypeObject*>(
                                                  native::loaded_module("pandas").attr(KS("DataFrame")).ptr());
    if (shallow) {
        // Made directly while the module's `_direct_frame_copies` is on (see native::shallow_frame_copy).
        if (native::switch_on(namespace_dict().ptr(), KS("_direct_frame_copies").ptr(), false)) {
            py::object copy = native::shallow_frame_copy(df);
            if (copy) return copy;
        }
        return df.attr(KS("copy"))(py::arg("deep") = false);
    }
    return df.attr(KS("copy"))();
}

// A copy of the DataFrame with readable, unique column names (the published one keeps its own).
// The text dtype that pandas infers now for a list of texts made an Index (StringDtype(na_value=nan)
// while string inference is on and its storage is Python's), when `columns` is a plain unnamed Index
// of that dtype; None otherwise.
py::object inferred_text_dtype_of(const py::object& columns) {
    py::module_ pd = native::loaded_module("pandas");
    if (Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr(KS("Index")).ptr()) ||
        !attr_or(columns, "name", py::str("")).is_none())
        return py::none();
    if (!truthy(native::loaded_module("pandas._config").attr(KS("using_string_dtype"))())) return py::none();
    py::object dtype = columns.attr(KS("dtype"));
    if (!py::isinstance(dtype, pd.attr(KS("StringDtype")))) return py::none();
    py::object inferred = pd.attr(KS("StringDtype"))(py::arg("na_value") = native::loaded_module("numpy").attr(KS("nan")));
    if (!py::str("python").equal(inferred.attr(KS("storage"))) || !dtype.equal(inferred)) return py::none();
    return inferred;
}

// The Index that setting `labels` (a list of texts) as a frame's columns makes, made directly: a str
// array of the texts with the inferred dtype, unnamed. Null when a label is not a text.
py::object text_columns_index(const py::object& labels, const py::object& dtype) {
    if (!PyList_CheckExact(labels.ptr())) return py::object();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(labels.ptr(), i))) return py::object();
    py::object values = native::loaded_module("numpy").attr(KS("array"))(labels, py::arg("dtype") = builtin("object"));
    py::object strings = native::loaded_module("pandas.core.arrays.string_").attr(KS("StringArray"));
    py::object index = native::loaded_module("pandas").attr(KS("Index"));
    if (!py::hasattr(strings, KS("_simple_new")) || !py::hasattr(index, KS("_simple_new"))) return py::object();
    return index.attr(KS("_simple_new"))(strings.attr(KS("_simple_new"))(values, dtype), py::none());
}

// Whether the texts of `labels` are those of `columns`, in order.
bool same_texts(const py::object& columns, const py::object& labels) {
    if (!PyList_CheckExact(labels.ptr())) return false;
    py::list now = columns.attr(KS("tolist"))();
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    if (static_cast<Py_ssize_t>(py::len(now)) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* a = PyList_GET_ITEM(labels.ptr(), i);
        PyObject* b = PyList_GET_ITEM(now.ptr(), i);
        if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
        const int same = PyUnicode_Compare(a, b);
        if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (same != 0) return false;
    }
    return true;
}

// A copy of the DataFrame with readable, unique column names (the published one keeps its own): a
// shallow one while pandas copies on write (see kept_result_copy). While its columns are a plain
// unnamed Index of the text dtype pandas infers, names that are its columns already are not set again
// (and the frame itself is given when `shared_when_unchanged`: its reader copies it before any change),
// and other texts are set as the Index that setting them makes, made directly.
py::object renamed_copy(const py::object& df, bool shared_when_unchanged = false) {
    py::object prettify = bound("_prettify_column_name");
    py::list pretty;
    for (auto name : py::object(df.attr(KS("columns")))) pretty.append(prettify(py::str(name)));
    py::object names = bound("_deduplicate_column_names")(pretty);
    py::object copy;
    if (shallow_result_copies()) {
        py::object dtype = inferred_text_dtype_of(df.attr(KS("columns")));
        if (!dtype.is_none()) {
            if (same_texts(df.attr(KS("columns")), names)) return shared_when_unchanged ? df : kept_result_copy(df);
            copy = kept_result_copy(df);
            py::object index = text_columns_index(names, dtype);
            if (index) {
                copy.attr(KS("columns")) = index;
                return copy;
            }
        }
    }
    if (!copy) copy = kept_result_copy(df);
    copy.attr(KS("columns")) = names;
    return copy;
}

// Whether the chart builder called now is the renderer's own, which copies the frame it is given before
// it changes anything in it.
bool chart_builder_copies_its_frame() {
    return g_makers.plot_chart != nullptr && bound("dw_plot_chart_from_DataFrame").ptr() == g_makers.plot_chart;
}

// The entity titles of one result, shared by its labelling steps while open (a context variable of
// tamberl holds them); closed at the end of the scope at the latest.
struct SharedTitles {
    py::object var, token;
    SharedTitles() {
        var = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr(KS("_entity_title_cache"));
        token = var.attr(KS("set"))(py::dict());
    }
    void close() {
        if (token) var.attr(KS("reset"))(token);
        token = py::object();
    }
    ~SharedTitles() {
        if (!token) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);  // an exception on its way out stays as it was
        try {
            close();
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(type, value, trace);
    }
    SharedTitles(const SharedTitles&) = delete;
    SharedTitles& operator=(const SharedTitles&) = delete;
};

struct SchemaRun {
    py::object command, type, rset, results_df;
    std::string tab_id;
    std::vector<std::string> alias_names;
    bool known_type = false, failed = false;
    RenderedTable table;  // the result card's table view, when the chart card's support may show it
    py::object support;  // the support content of the result, summary or chart card just appended, or null
    SavingsAsked savings;  // what its savings part was made from,
    bool support_known = false;  // when it is the content this module composed last
};

void analytical_steps(const Call& c, const py::object& schema, size_t index, SchemaRun& r, py::object& view_type) {
    const std::string& action = c.action_text;
    bool is_sql = r.type.equal(py::str("SQL")) || r.type.equal(py::str("ORM SQL"));
    py::object df = r.results_df;
    if (action == "summarize") df = renamed_copy(df);
    // A chart reads its frame only for its column names and the chart builder.
    if (action == "chart") df = renamed_copy(df, is_sql && truthy(c.render) && chart_builder_copies_its_frame());
    if (action == "summarize" && truthy(c.render)) {
        py::object graph = knowledge_graph(c, r.command);
        py::object summary = bound("dw_render_summary_table")(c.self, df, py::arg("plot_the_summary_table") = false,
                                                               py::arg("shown_by_default") = true);
        Support s = native_support(c);
        append_native_card(c, summary, s.reference.attr(KS("__add__"))(graph), s, r.tab_id);
        r.support = s.reference;
    }
    if (action != "chart" && action != "card") return;
    std::string lowered = str_utf8(to_py(c.specifics_text).attr(KS("lower"))());
    std::vector<std::string> kinds = chart_kinds_in(lowered);
    py::list chart_types = to_list(kinds);
    std::vector<std::string> real_names = text_list(df.attr(KS("columns")));
    Axes axes = choose_axes(schema, real_names, r.alias_names);
    if (action == "chart" && truthy(c.render)) {
        if (is_sql) {
            py::object description = c.entity.attr(KS("nl_sentence_description"));
            py::object title = truthy(description) ? description
                                                   : py::str(" : ").attr(KS("__add__"))(c.entity.attr(KS("nl_sentence")));
            py::object chart = bound("dw_plot_chart_from_DataFrame")(
                c.self, df, chart_types, py::arg("categorical_column_for_x_axis") = axes.x,
                py::arg("categorical_column_for_z_axis") = axes.z,
                py::arg("categorical_column_for_x_axis_name") = axes.x_name,
                py::arg("categorical_column_for_z_axis_name") = axes.z_name,
                py::arg("max_subplot_columns") = c.entity.attr(KS("maximum_chart_columns")),
                py::arg("shown_by_default") = true, py::arg("plot_chart_name") = description,
                py::arg("plot_chart_title") = title);
            py::object graph = knowledge_graph(c, r.command);
            Support s = native_support(c);
            // The table the result card rendered of the same rows, while rendering it again would give it.
            py::object table = reused_table(r.table, r.rset, r.command);
            // The support content stands for the composition card's while nothing but the module's own
            // table rendering (which reads none of what it is made of) runs before the card's append.
            bool own_rendering = true;
            if (!table) {
                py::object render = bound("dw_render_html_from_rset");
                own_rendering = g_makers.render_rset != nullptr && render.ptr() == g_makers.render_rset;
                table = render(c.self, r.rset, py::str("table"));
            }
            py::object support = s.reference.attr(KS("__add__"))(graph).attr(KS("__add__"))(py::str("<br><hr><br>")).attr(
                "__add__")(table);
            append_native_card(c, chart, support, s, r.tab_id, kChartCardFormat);
            if (own_rendering) r.support = s.reference;
        } else {
            for (size_t k = 0; k < kinds.size(); ++k) {
                r.tab_id = tab_id_text(c.eid, c.sub_sentence, static_cast<long long>(index), static_cast<long long>(k));
                const char* vid = chart_view_for(kinds[k]);
                if (!vid) continue;
                py::object front, table;
                if (!r.rset.is_none() && truthy(r.rset.attr(KS("rowcount")).attr(KS("__gt__"))(0))) {
                    front = bound("dw_render_html_from_rset")(c.self, r.rset, py::arg("view_type") = vid);
                    table = bound("dw_render_html_from_rset")(c.self, r.rset, py::str("table"));
                } else {
                    front = tr("No results found for this ask. (1).");
                    table = tr("No results found for this ask. (3).");
                }
                py::object graph = knowledge_graph(c, r.command);
                Support s = native_support(c);
                py::object support = s.reference.attr(KS("__add__"))(graph).attr(KS("__add__"))(py::str("<br><hr><br>")).attr(
                    "__add__")(table);
                append_native_card(c, front, support, s, r.tab_id, kChartCardFormat);
            }
        }
    }
    if (action == "card" && is_sql && truthy(c.render)) {
        std::string query_name = str_utf8(bound("_entity_display_name")(c.entity)) + " " + std::to_string(index + 1);
        py::object db_id = c.connector.is_none() ? py::object(py::none())
                                                 : py::object(c.connector.attr(KS("database_analytical_db_id")));
        std::string description = str_utf8(bound("_entity_display_description")(c.entity)) + " : " +
                                  str_utf8(bound("_entity_display_sentence")(c.entity));
        py::object uri = bound("dw_plot_chart_in_metabase")(r.command, chart_types,
                                                           py::arg("query_name") = to_py(query_name),
                                                           py::arg("query_description") = to_py(description),
                                                           py::arg("database_analytical_db_id") = db_id);
        if (c.has_w) {
            py::object w = c.self.attr(KS("w"));
            std::string address = uri.is_none() ? std::string() : str_utf8(uri);
            std::string link = is_web_address(address)
                                   ? "<a href=\"" + html_escape(address) + "\"> " + html_escape(query_name) + "</a>"
                                   : " " + html_escape(query_name);
            w(py::str("<br>"));
            w(tr("I have created your dashboard query card. You can now visit your Analytics:"));
            w(py::str("<br><br>"));
            w(py::str("<li>"));
            w(to_py(link));
            w(py::str("</li>"));
            w(py::str("<br>"));
            w(py::str("<br><hr><br>"));
        }
    }
    (void)view_type;
}

py::tuple execute_query_type_commands(py::object self, py::object entity, py::object action_to_execute,
                                      py::object schemas, py::object sentence_text, py::object sentence_doc_as_html,
                                      py::object DbConnector_entity, py::object probability,
                                      py::object action_specifics, py::object view_type, py::object execute,
                                      py::object render, py::object schema_relations, py::object registry,
                                      py::object lake, py::object SVO_structure_sequence, py::object cards) {
    (void)schema_relations;
    if (!PyUnicode_Check(action_to_execute.ptr())) throw py::type_error("action_to_execute must be a str");
    if (!PyUnicode_Check(sentence_doc_as_html.ptr())) throw py::type_error("sentence_doc_as_html must be a str");
    if (truthy(render) && !PyList_Check(cards.ptr()))
        throw py::type_error("dw_render_views_content must be a list when render_dw_commands_results is true");
    Call c;
    c.self = self;
    c.entity = entity;
    c.action = action_to_execute;
    c.action_text = utf8(action_to_execute);
    c.schemas = py::list(schemas);
    c.sentence_text = sentence_text;
    c.connector = DbConnector_entity;
    c.probability = probability;
    c.view_type = view_type;
    c.execute = execute;
    c.render = render;
    c.registry = registry.is_none() ? py::object(py::list()) : registry;
    c.lake = lake.is_none() ? py::object(py::list()) : lake;
    c.cards = cards;
    c.has_w = !self.is_none() && has_attr(self, "w");
    py::list specifics = action_specifics.is_none() ? py::list() : py::list(action_specifics);
    c.specifics_text = str_utf8(py::str(" ").attr(KS("join"))(specifics));
    if (!PyLong_Check(SVO_structure_sequence.ptr())) throw py::type_error("SVO_structure_sequence must be an int");
    c.sub_sentence = SVO_structure_sequence.cast<long long>();

    std::string record = utf8(sentence_doc_as_html);
    std::optional<std::string> schemas_block;
    long long row_sum = 0;
    int sql_ok = 0, sql_failed = 0;
    py::object rset = py::none(), results_df = py::none();
    const std::string action = c.action_text;
    bool eid_read = false;

    py::list list = c.schemas;
    for (size_t index = 0; index < py::len(list); ++index) {
        py::object schema = list[index];
        SchemaRun r;
        r.command = schema.attr(KS("sentence_executable_command"));
        r.type = schema.attr(KS("sentence_executable_command_type"));
        py::object labels = schema.attr(KS("sentence_executable_command_any_clause_labels"));
        if (!eid_read) {
            py::object eid = entity.attr(KS("eid"));
            if (!PyLong_Check(eid.ptr())) throw py::type_error("the entity's eid must be an int");
            c.eid = eid.cast<long long>();
            eid_read = true;
        }
        r.tab_id = tab_id_text(c.eid, c.sub_sentence, static_cast<long long>(index));
        green(to_py(kRule62));
        log_with_colour("GREEN", 1, py::str("Executable command :\n"), r.command);
        green(to_py(kRule62));
        if (!truthy(execute)) continue;

        if (!schemas_block) {
            std::string block;
            for (auto s : list) block += schema_block_text(str_utf8(s));
            schemas_block = block;
        }
        record += "<br><br><h3>" + tr_utf8("So I identified and executed:") + "</h3><hr><br>" + *schemas_block;

        py::list alias_list;
        for (auto label : labels) alias_list.append(label[py::int_(1)]);
        r.alias_names = text_list(alias_list);
        log_with_colour(nullptr, 1, py::str("executable_commands_df_column_names :"), alias_list);

        std::string command_text = r.command.is_none() ? std::string() : str_utf8(r.command);
        bool runs = !(command_text.empty() || command_text == " ");
        py::object sql_html = py::str("");
        bool is_sql = r.type.equal(py::str("SQL")) || r.type.equal(py::str("ORM SQL"));
        bool is_rql = r.type.equal(py::str("RQL"));
        r.known_type = is_sql || is_rql;
        if (runs) {
            py::object eid_value = attr_or(entity, "eid", py::none());
            py::object method = bound("calvet").attr(KS("METHOD_NATIVE_SVO_SRO"));
            if (is_rql) {
                py::tuple result = bound("dw_execute_rql")(self, entity, r.command, py::dict(),
                                                           "executable_command_rset", "",
                                                           py::arg("rql_column_names") = alias_list,
                                                           py::arg("get_rql_column_names_from_rset") = false);
                rset = result[0];
                py::object df = result[1];
                py::object original = kept_result_copy(df);
                py::object replace = bound("replace_df_values_with_rset_entity_names");
                py::tuple replaced = call_with_keywords(replace, {df, rset}, {{"return_entity_type_map", py::bool_(true)}});
                results_df = replaced[0];
                log_with_colour(nullptr, 2,
                                py::str("After Obtain the CWEntity name from columns that contain CWEntities:"));
                log_with_colour(nullptr, 2, results_df);
                bound("publish_dataset")(c.registry, results_df, py::arg("source_method") = method,
                                         py::arg("source_sentence_eid") = eid_value,
                                         py::arg("entity_type_map") = replaced[1]);
                c.lake.attr(KS("append"))(py::make_tuple(rset, original));
            } else if (is_sql) {
                py::object execute_sql = bound("dw_execute_sql");
                // The rows are read: the connection goes back now, not after the page is made (its
                // links and labels read the host database on connections of their own). The module's
                // own executor gives it back itself (and may keep it for the next read of its file).
                py::object giving_back = own_sql_executor(execute_sql);
                py::tuple result = call_with_keywords(giving_back.is_none() ? execute_sql : giving_back,
                                                      {self, entity, r.command},
                                                      {{"DbConnector_entity", DbConnector_entity}});
                rset = result[0];
                bool success = truthy(result[4]);
                close_quietly(result[2]);
                close_quietly(result[3]);
                if (!success) {
                    // A failed command adds no rows, dataset or DataFrame: its card says so.
                    ++sql_failed;
                    r.failed = true;
                } else {
                    ++sql_ok;
                    row_sum += rset.attr(KS("rowcount")).cast<long long>();
                    view_type = sql_view_type(entity, rset);
                    c.view_type = view_type;
                    rset.attr(KS("query_command")) = r.command;
                    // The view's links and the DataFrame's labels name the same objects: their titles
                    // are loaded once for both.
                    SharedTitles titles;
                    const bool charted = action == "chart" && truthy(render);
                    py::object failures = charted ? link_failures() : py::object(py::none());
                    sql_html = bound("render_query_results_as_dashboard_view_html")(rset, r.command, view_type);
                    if (charted) r.table = table_for_reuse(sql_html, rset, r.command, view_type, failures);
                    py::object df = bound("scope_dataframe_to_target_entities")(result[1], c.registry);
                    py::object original = kept_result_copy(df);
                    py::object replace = bound("replace_df_values_with_rset_entity_names");
                    py::tuple replaced =
                        call_with_keywords(replace, {df, rset}, {{"return_entity_type_map", py::bool_(true)}});
                    titles.close();
                    results_df = replaced[0];
                    log_with_colour(nullptr, 2,
                                    py::str("After Obtain the CWEntity name from columns that contain CWEntities:"));
                    log_with_colour(nullptr, 2, results_df);
                    bound("publish_dataset")(c.registry, results_df, py::arg("source_method") = method,
                                             py::arg("source_sentence_eid") = eid_value,
                                             py::arg("entity_type_map") = replaced[1],
                                             py::arg("raw_df") = original);
                    c.lake.attr(KS("append"))(py::make_tuple(rset, original));
                }
            }
            r.rset = rset;
            r.results_df = results_df;

            auto front = [&]() -> py::object {
                if (r.failed) return tr("The query could not be run on the database.");
                if (!rset.is_none() && is_rql && truthy(rset.attr(KS("rowcount")).attr(KS("__gt__"))(0)))
                    return bound("dw_render_html_from_rset")(self, rset, view_type);
                if (is_sql) return sql_html;
                return tr("No results found for this ask. (1).");
            };
            bool analytical = action == "summarize" || action == "chart" || action == "card";
            if (!r.known_type || r.failed) {
                // Nothing ran (or it failed): one card tells so, and nothing is charted.
                if (truthy(render)) r.support = native_result_card(c, front(), r.command, r.tab_id, false);
            } else if (action == "query" || action == "include" || action == "edit" || action == "export") {
                if (truthy(render)) r.support = native_result_card(c, front(), r.command, r.tab_id);
            } else if (action == "learn" || action == "delimit" || action == "decompose") {
                if (truthy(render)) {
                    try {
                        r.support = native_result_card(c, front(), r.command, r.tab_id);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        if (c.has_w)
                            self.attr(KS("w"))(py::str(action == "decompose" ? "No results found for this ask. (6)."
                                                                         : "No results found for this ask. (4)."));
                        log_with_colour(nullptr, 1,
                                        py::str("An error has occurred when trying to "
                                                "self.wview(view_type,executable_command_rset)"));
                    }
                }
            } else if (analytical) {
                analytical_steps(c, schema, index, r, view_type);
            }
            if (r.support) r.savings = savings_of_support(r.support, r.support_known);
        }

        // The composition card, for a sentence that shows its composition.
        if (!truthy(render) || !truthy(entity.attr(KS("show_nl_sentence_composition")))) continue;
        // Right after a result, summary or chart card, its support content is the one made again here
        // while nothing it reads can have changed (see makers_still_bound).
        const bool credited = r.known_type && !r.failed;
        py::object made;
        bool savings_module = false;
        if (r.support && makers_still_bound(savings_module) && (!savings_module || r.support_known)) {
            made = r.support;
            if (savings_module) {
                // The estimate asked again: the same one keeps the content, another one is composed in.
                py::object action = credited ? c.action : py::object(py::none());
                SavingsAsked now = ask_savings(action);
                if (!same_savings(now, r.savings))
                    made = compose_support_content(c.connector, c.probability,
                                                   bound("_extract_per_entity_probabilities")(c.schemas), action, now);
            }
        } else {
            made = native_support(c, false, credited).reference;
        }
        std::string reference = str_utf8(made);
        reference += "<br><p>" + tr_utf8("Using this command: ") + "<br />" + command_for_html(command_text) + "</p><hr>";
        reference += "<br><h3>" + tr_utf8("Obtained using this Syntactic and Semantic analysis") + "</h3><hr>" + record;
        py::list card_list = py::reinterpret_borrow<py::list>(cards);
        if (py::len(card_list) >= 1) {
            py::object last = card_list[py::len(card_list) - 1];
            py::list cell = py::reinterpret_steal<py::list>(PySequence_List(py::object(last[py::str("row_column")]).ptr()));
        if (!cell) throw py::error_already_set();
            py::object append = bound("dw_append_view_content");
            call_with_keywords(append, {cards},
                               {{"sentence_ask_text", ask_text_for(c)},
                                {"element_to_render_as_view", py::str("")},
                                {"element_support_content", to_py(reference)},
                                {"tab_id", to_py(r.tab_id)},
                                {"row_column", cell}});
        }
    }

    py::object count = py::none();
    if (sql_ok > 0) count = py::int_(row_sum);
    else if (sql_failed > 0) count = py::int_(-1);
    return py::make_tuple(to_py(record), c.registry, c.lake, cards, count);
}

// The executor's arguments as bound by its own entry (see define_own_entry).
py::object query_entry(PyObject* const* a) {
    auto arg = [&](size_t i) { return py::reinterpret_borrow<py::object>(a[i]); };
    return execute_query_type_commands(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7), arg(8), arg(9),
                                       arg(10), arg(11), arg(12), arg(13), arg(14), arg(15), arg(16));
}

}  // namespace

py::list detect_chart_types(const py::str& action_specifics_text) {
    return to_list(chart_kinds_in(str_utf8(action_specifics_text.attr(KS("lower"))())));
}

py::str schema_text_forms_as_html(const py::object& text_forms) {
    std::string out;
    for (auto text : text_forms) append_schema_block(out, str_utf8(text));
    return to_py(out);
}

void bind_query_execution(py::module_& m) {
    auto keep = [](py::object value) { return value.release().ptr(); };
    g_makers.extract = keep(m.attr(KS("_extract_per_entity_probabilities")));
    g_makers.compose = keep(m.attr(KS("_compose_database_reference_content")));
    g_makers.append = keep(m.attr(KS("dw_append_view_content")));
    g_makers.translate = keep(m.attr(KS("_")));
    g_makers.interpretations = keep(m.attr(KS("lurrow")).attr(KS("render_interpretations_html")));
    g_makers.confidence = keep(m.attr(KS("calvet")).attr(KS("compute_native_svo_sro_confidence")));
    g_makers.retries = keep(m.attr(KS("calvet")).attr(KS("get_current_answer_retries")));
    g_makers.render_rset = keep(m.attr(KS("dw_render_html_from_rset")));
    g_makers.render_results = keep(m.attr(KS("render_query_results_as_dashboard_view_html")));
    // The renderer's own chart builder (a function of its module's), as bound at load.
    {
        py::object chart = m.attr(KS("dw_plot_chart_from_DataFrame"));
        if (PyCFunction_Check(chart.ptr()) &&
            py::str(kRenderModule).equal(attr_or(chart, "__module__", py::none())))
            g_makers.plot_chart = keep(chart);
    }
    // False: the raw result frames kept beside the labelled ones, and the renamed copies charted and
    // summarised, are deep copies (pandas' copy()), and the renamed ones have their columns set always.
    m.attr(KS("_shallow_result_copies")) = py::bool_(true);
    // False: the shallow result copies go through pandas' own copy().
    m.attr(KS("_direct_frame_copies")) = py::bool_(true);
    m.def("_detect_chart_types", &detect_chart_types, py::arg("action_specifics_text"),
          "The chart kinds named in an action's words, in the kinds' own order (\"bar\" when none).");
    m.def("_schema_text_forms_as_html", &schema_text_forms_as_html, py::arg("text_forms"),
          "The parse record's block of schema text forms: escaped, record names turned into headings.");
    m.def("execute_query_type_commands", &execute_query_type_commands, py::arg("self"), py::arg("entity"),
          py::arg("action_to_execute"), py::arg("SRO_sentence_schemas_for_one_sentence"), py::arg("sentence_text"),
          py::arg("sentence_doc_as_html"), py::arg("DbConnector_entity") = py::none(),
          py::arg("SRO_to_SVO_match_probability") = 0.0, py::arg("action_specifics") = py::none(),
          py::arg("view_type") = "table", py::arg("execute_dw_commands") = true,
          py::arg("render_dw_commands_results") = true, py::arg("schema_relations") = py::none(),
          py::arg("LLM_VuvedEdizIrid") = py::none(), py::arg("DF_DataLake") = py::none(),
          py::arg("SVO_structure_sequence") = 0, py::arg("dw_render_views_content") = py::none(),
          "Runs the composed command of each SRO sentence schema and appends its cards: (parse record, registry, "
          "DF_DataLake, view contents, row count).");
    // Its callers pass most of its seventeen parameters by keyword.
    define_own_entry(m, "execute_query_type_commands", "_query_entry_direct", 17, &query_entry);
}

}  // namespace kestrum::sorvik
