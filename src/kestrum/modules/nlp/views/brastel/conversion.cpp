// The conversion entry: one run per call over the NL Answer's stored RQL, the host schema read
// through the matchers and model look-ups (memoised for the run), the escaped HTML report and the
// write-back through the caller's session.
#include <map>
#include <tuple>
#include <unordered_map>

#include "brastel.hpp"
#include "kestrum/native/host_log.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"
#include "kestrum/native/sql_text.hpp"

namespace kestrum::brastel {

namespace st = native::sql_text;

namespace {

// The two accepted values of conversion_method. They are compared exactly, case included, and the
// first is also the default in the Python binding.
constexpr const char* kDirect = "direct syntax conversion";
constexpr const char* kNlp = "nlp conversion";

std::string text_of(py::handle value) { return native::str_utf8_of(value); }

// None stays distinct from an empty string: it becomes nullopt, while "" comes back as a present,
// empty text.
std::optional<std::string> optional_text(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return native::str_utf8_of(value);
}

// The text column of a schema table as plain texts (a missing or non-text cell as the empty text).
std::vector<std::string> column_texts(const py::object& frame, const char* column) {
    // The result has one entry per row in row order, so index i means the same row in each column
    // read from one frame. A None frame or a missing column gives an empty vector instead of an
    // error, so callers must check lengths before indexing.
    std::vector<std::string> out;
    if (frame.is_none() || !py::bool_(frame.attr("columns").attr("__contains__")(column))) return out;
    for (py::handle v : frame[py::str(column)].attr("tolist")())
        out.push_back(PyUnicode_Check(v.ptr()) ? native::utf8_of(v) : std::string());
    return out;
}

// The resolver of one conversion run: ostrin's matchers and tamberl's model look-ups and log, reached
// in their modules when the run starts (so a replaced function is the one called) and memoised for the
// run.
class PyResolver final : public core::Resolver {
public:
    // Members initialise in the order they are declared, not the order listed here. dw_log_ reads
    // tamberl_, so it has to stay declared after it.
    PyResolver(py::object types, py::object attributes, py::object relations, std::string locale)
        : m_(self_module()),
          ostrin_(native::loaded_module("kestrum.modules.nlp.nlp_chat_logic.ostrin")),
          tamberl_(native::loaded_module("kestrum.modules.nlp.platform.tamberl")),
          types_(std::move(types)),
          attributes_(std::move(attributes)),
          relations_(std::move(relations)),
          locale_(std::move(locale)),
          dw_log_(tamberl_.attr("dw_log")) {
        // These read the member relations_, because the constructor parameter of nearly the same
        // name has already been moved from.
        const auto names = column_texts(relations_, "ENTITY_RELATION_NAME");
        const auto subjects = column_texts(relations_, "SUBJECT_ENTITY_TYPE_NAME");
        const auto objects = column_texts(relations_, "OBJECT_ENTITY_TYPE_NAME");
        const auto db_names = column_texts(relations_, "ENTITY_RELATION_DB_NAME");
        // The name column decides how many rows there are, and shorter columns are padded with
        // empty texts. With three names and no ENTITY_RELATION_DB_NAME column, three rows result,
        // each with an empty db_name.
        for (std::size_t i = 0; i < names.size(); ++i)
            relation_rows_.push_back({names[i], i < subjects.size() ? subjects[i] : "", i < objects.size() ? objects[i] : "",
                                      i < db_names.size() ? db_names[i] : ""});
    }

    // Going through Python's str gives full Unicode case mapping, which can change the length of
    // the text: "ß" becomes "SS".
    std::string unicode_upper(std::string_view text) override {
        return native::utf8_of(native::py_text(text).attr("upper")());
    }
    // Python's capitalize also lowers everything after the first character, so "éCOLE" becomes
    // "École".
    std::string unicode_capitalize(std::string_view text) override {
        return native::utf8_of(native::py_text(text).attr("capitalize")());
    }

    std::optional<std::string> subject_entity_type(const std::string& name) override {
        // A stored nullopt is a hit as well, so a name that matched nothing is not sent to the
        // matcher again during this run.
        if (auto it = subjects_.find(name); it != subjects_.end()) return it->second;
        py::object result = ostrin_.attr("determine_SO_entity_type_in_schema")(native::py_text(name), py::list(), types_,
                                                                          "Subject", 70, py::none());
        std::optional<std::string> out;
        py::object first = result[py::int_(0)];
        // Only an instance of the matcher's own result class counts as a match; whatever else
        // stands in the first place of the result leaves nullopt. The class is looked up in the
        // module here, next to the function that produced the result.
        if (py::isinstance(first, ostrin_.attr("schema_subject_entity_type_class")))
            out = text_of(first.attr("schema_entity_type_name"));
        subjects_.emplace(name, out);
        return out;
    }

    // The name and the candidate rows of the matcher's result are read independently. A name of ""
    // or a single blank leaves found false, yet rows is still filled when the result carries a
    // table, so callers should not infer one from the other.
    core::RelationSearch relation(const std::string& subject, const std::string& verb, const std::string& object) override {
        auto key = std::make_tuple(subject, verb, object);
        if (auto it = relations_found_.find(key); it != relations_found_.end()) return it->second;
        using namespace pybind11::literals;
        py::object result = ostrin_.attr("determine_all_relation_names_in_schema")(
            native::py_text(subject), native::py_text(verb), native::py_text(object), relations_, "locale"_a = "en",
            "match_probability_threshold"_a = 100);
        core::RelationSearch out;
        py::object name = result[py::int_(0)];
        if (PyUnicode_Check(name.ptr())) {
            const std::string n = native::utf8_of(name);
            out.found = !n.empty() && n != " ";
        }
        py::object rows = result[py::int_(1)];
        // Anything with a `columns` attribute is read as a table. If either type column is
        // missing, its text list is empty and the loop below adds no pairs.
        if (!rows.is_none() && py::hasattr(rows, "columns")) {
            const auto s = column_texts(rows, "SUBJECT_ENTITY_TYPE_NAME");
            const auto o = column_texts(rows, "OBJECT_ENTITY_TYPE_NAME");
            for (std::size_t i = 0; i < s.size() && i < o.size(); ++i) out.rows.emplace_back(s[i], o[i]);
        }
        relations_found_.emplace(key, out);
        return out;
    }

    // The entity type is part of the key because the same attribute name can resolve differently
    // for two types.
    std::optional<std::string> attribute(const std::string& entity_type, const std::string& name) override {
        auto key = std::make_pair(entity_type, name);
        if (auto it = attributes_found_.find(key); it != attributes_found_.end()) return it->second;
        using namespace pybind11::literals;
        py::object result = ostrin_.attr("determine_attribute_in_schema")(
            native::py_text(entity_type), native::py_text(name), 0, py::none(), attributes_, py::list(), py::list(),
            py::none(), "identify_attribute_as_subject_or_object"_a = "Object", "find_exact_attribute_name"_a = true,
            "locale"_a = native::py_text(locale_));
        std::optional<std::string> out;
        py::object found = result[py::int_(1)];
        // The last match wins: with two attributes found, the second one's schema name is
        // returned. The length test comes first because index -1 on an empty list would raise.
        if (!found.is_none() && py::len(found) > 0) out = text_of(found[py::int_(-1)].attr("schema_attribute_name"));
        attributes_found_.emplace(key, out);
        return out;
    }

    // Shared by has_model, table_name and primary_key, so a name is looked up once per run
    // whichever of them asks first. None is stored too and stands for "no such model".
    py::object model(const std::string& name) {
        if (auto it = models_.find(name); it != models_.end()) return it->second;
        py::object model = tamberl_.attr("dw_obtain_model_by_name")(native::py_text(name));
        models_.emplace(name, model);
        return model;
    }

    bool has_model(const std::string& name) override { return !model(name).is_none(); }

    // An unknown name would pass None on to _get_table_name, so has_model is the question to ask
    // first. The same holds for primary_key.
    std::string table_name(const std::string& name) override {
        return text_of(m_.attr("_get_table_name")(model(name)));
    }

    std::optional<std::string> primary_key(const std::string& name) override {
        py::object column = m_.attr("_get_primary_key_column")(model(name));
        if (column.is_none()) return std::nullopt;
        return text_of(column.attr("name"));
    }

    // The look-up returns a pair whose second item is the column name; None there becomes nullopt,
    // which is memoised like a real name.
    std::optional<std::string> column(const std::string& model_name, const std::string& attribute) override {
        auto key = std::make_pair(model_name, attribute);
        if (auto it = columns_.find(key); it != columns_.end()) return it->second;
        py::object pair = tamberl_.attr("dw_obtain_model_attribute_by_name")(native::py_text(model_name), native::py_text(attribute));
        std::optional<std::string> out = optional_text(pair[py::int_(1)]);
        columns_.emplace(key, out);
        return out;
    }

    // Not memoised, so each value is formatted by a fresh call. A Python exception raised here
    // travels through the text core unchanged, since refusing converts only ConversionError.
    std::string format_value(const std::string& model_name, const std::string& attribute, const std::string& value) override {
        return text_of(tamberl_.attr("dw_format_model_attribute_value")(native::py_text(model_name), native::py_text(attribute),
                                                                  native::py_text(value)));
    }

    const std::vector<core::RelationRow>& relation_rows() override { return relation_rows_; }

    // Asks about the same dw_log object that log() calls, taken when the run started, so the
    // answer and the call cannot refer to different functions.
    bool log_enabled() override { return !native::host_log_drops(dw_log_, 1); }

    void log(const std::vector<std::string>& parts) override {
        // One slot more than the parts, because the relevance goes first: parts "a" and "b" become
        // dw_log(1, "a", "b").
        py::tuple args(parts.size() + 1);
        args[0] = py::int_(1);
        for (std::size_t i = 0; i < parts.size(); ++i) args[i + 1] = native::py_text(parts[i]);
        dw_log_(*args);
    }

private:
    py::module_ m_, ostrin_, tamberl_;
    py::object types_, attributes_, relations_;
    std::string locale_;
    py::object dw_log_;
    std::vector<core::RelationRow> relation_rows_;
    std::unordered_map<std::string, std::optional<std::string>> subjects_;
    // The caches with compound keys use std::map, as the standard library has no hash for tuples
    // or pairs.
    std::map<std::tuple<std::string, std::string, std::string>, core::RelationSearch> relations_found_;
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> attributes_found_;
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> columns_;
    std::unordered_map<std::string, py::object> models_;
};

// A conversion refused by the text core reaches the caller as ValueError.
template <class F>
auto refusing(F&& f) -> decltype(f()) {
    // Only ConversionError is translated; Python errors raised by the resolver's calls pass
    // through with their own type.
    try {
        return f();
    } catch (const core::ConversionError& e) {
        throw py::value_error(e.what());
    }
}

// Builds the HTML pieces with the module's html.escape and `_`, both fetched once when the report
// is made. All stored or generated text should enter the page through shown().
class Report {
public:
    explicit Report(py::module_ m) : escape_(m.attr("html").attr("escape")), translate_(m.attr("_")) {}

    // Text shown as it is: escaped, its line breaks as <br>.
    std::string shown(const std::string& text) const {
        // Escaping must come before the line breaks are replaced, otherwise the <br> tags would be
        // escaped themselves. "a<b\nc" becomes "a&lt;b<br>c".
        return st::replace_all(native::utf8_of(escape_(native::py_text(text))), "\n", "<br>");
    }
    std::string heading(const char* english) const {
        // The text is translated first and escaped second, so a translation containing & or < is
        // still shown literally.
        return "<h2>" + shown(native::str_utf8_of(translate_(english))) + "</h2>" + "<hr>";
    }

private:
    py::object escape_, translate_;
};

// Blocks 2 to 7 of the report: the sentence, the sections and the ANY variables.
std::string report_body(const Report& report, const std::string& sentence,
                        const std::vector<std::optional<std::string>>& sections,
                        const std::vector<std::string>& any_variables) {
    std::string out = report.heading("Re-formated RQL as NL Sentence:");
    out += report.shown(sentence) + "<br><br>";
    out += report.heading("RQL elements:");
    const auto& table = st::section_table();
    // Sections are matched to keywords by position, so `sections` needs an entry for each row of
    // the section table, in the same order. Absent and empty sections are both left out.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (sections[i] && !sections[i]->empty())
            out += std::string(table[i].keyword) + ": " + report.shown(*sections[i]) + "<br><br>";
    out += "<br><hr>" + report.heading("RQL variables:");
    for (const std::string& v : any_variables) out += report.shown(v) + ", ";
    return out;
}

void write_back(py::object entity, py::object session, const std::string& sentence, const std::string& sql) {
    // The old query text has to be read before db_query_string is overwritten below; it survives
    // only in the description.
    py::object former = entity.attr("db_query_string");
    const std::string rql = former.is_none() ? std::string() : text_of(former);
    entity.attr("nl_sentence") = native::py_text(sentence);
    entity.attr("nl_answer_description") = native::py_text("This NLAnswer was converted from:\n\n" + rql);
    entity.attr("db_query_string") = native::py_text(sql);
    // Changing the status makes still_waiting false, which is what keeps a later result from
    // overwriting the one stored here.
    entity.attr("db_query_string_creation_status") = kCreated;
    entity.attr("db_query_dialect") = "SQL";
    session.attr("add")(entity);
    // This commits the caller's session as a whole, including other changes pending in it. The
    // refresh then reloads the entity from the database.
    session.attr("commit")();
    session.attr("refresh")(entity);
}

// A status that is not text, None included, counts as not waiting, so such a record is never
// converted.
bool still_waiting(const py::object& entity) {
    py::object status = entity.attr("db_query_string_creation_status");
    return PyUnicode_Check(status.ptr()) && text_of(status) == kNotYetCreated;
}

py::tuple convert_rql_to_sql_query(py::object entity, py::object session, py::object conversion_method) {
    // A non-string method becomes an empty text here and is rejected below, before the entity is
    // read or changed; the error message shows its repr.
    const std::string method = PyUnicode_Check(conversion_method.ptr()) ? text_of(conversion_method) : std::string();
    if (!PyUnicode_Check(conversion_method.ptr()) || (method != kDirect && method != kNlp))
        throw py::value_error("Unknown conversion method: " + native::str_utf8_of(py::repr(conversion_method)) +
                              " (known: 'direct syntax conversion', 'nlp conversion')");
    py::module_ m = self_module();
    // Must run before the text is parsed: the core's whole-word tests depend on these ranges.
    ensure_word_ranges();
    py::object dialect = entity.attr("db_query_dialect");
    const bool is_sql = PyUnicode_Check(dialect.ptr()) && text_of(dialect) == "SQL";
    // Either condition ends the call with the record untouched: a status other than the waiting
    // one, or a dialect that is already SQL.
    if (!still_waiting(entity) || is_sql) return py::make_tuple(entity, "<div>Query string already created</div><br>");

    py::object stored = entity.attr("db_query_string");
    const std::string rql = stored.is_none() ? std::string() : text_of(stored);

    py::tuple tables = m.attr("grellin_data_model_from_apps_models")(py::none(), py::none());
    py::object language = entity.attr("nl_sentence_language");
    std::string locale = "en";
    // None and an empty language both keep "en".
    if (!language.is_none() && native::py_truthy(language)) locale = text_of(language);

    // The converter holds a reference to the resolver, so the resolver must be declared first and
    // outlive it. The memoised answers end with this call, and the next call sees the schema as it
    // is then.
    PyResolver resolver(tables[0], tables[1], tables[2], locale);
    core::Converter converter(resolver, locale);
    const auto parsed = converter.sections(rql);
    std::vector<std::string> any_variables;
    const auto& any = parsed[static_cast<std::size_t>(st::section_index("ANY"))];
    // The variables are listed only when the query has a non-empty ANY section, although the
    // segments are read from the whole RQL text.
    if (any && !any->empty())
        for (const core::Segment& s : core::variable_segments(rql)) any_variables.push_back(s.variable_name);

    const Report report(m);
    std::string view;
    if (method == kDirect) {
        // A null outer map and level 0 mark this as the outermost query.
        const std::string sql = refusing([&] { return converter.convert(rql, nullptr, 0, true); });
        view += "<br><br>";
        view += report_body(report, "", parsed, any_variables);
        view += "<br><hr><br>" + report.heading("Re-formated RQL as SQL:");
        view += report.shown(sql) + "<br><br>";
        // The status is read again because the conversion has called into Python since the first
        // test. The empty sentence clears nl_sentence on this path.
        if (still_waiting(entity)) write_back(entity, session, "", sql);
        return py::make_tuple(entity, view);
    }

    // Through the answering pipeline: the sentence worded from the RQL is answered without running
    // anything, and the first SQL it composes is stored.
    const std::string sentence = refusing([&] { return converter.sentence(rql); });
    // This module attribute is shared between calls. It is emptied before the pipeline runs and
    // replaced by the fifth item of its result afterwards.
    m.attr("LLM_VuvedEdizIrid") = py::list();
    // Set before the call because the pipeline receives the entity itself. Nothing is committed at
    // this point.
    entity.attr("nl_sentence") = native::py_text(sentence);
    using namespace pybind11::literals;
    py::object result = m.attr("parse_and_execute_actions_for_all_sentences")(
        py::none(), entity, "execute_dw_commands"_a = false, "reuse_existing_db_query_sentences"_a = false);
    py::object schemas = result[py::int_(1)];
    m.attr("LLM_VuvedEdizIrid") = result[py::int_(4)];
    // Without schemas the view is still empty and write_back is not reached, but the entity keeps
    // the new nl_sentence.
    if (schemas.is_none()) return py::make_tuple(entity, view);
    for (py::handle per_ask : schemas) {
        if (per_ask.is_none()) continue;
        for (py::handle schema : per_ask) {
            // Read afresh in each round and before write_back, so the first block shows the record
            // as the pipeline left it, and blocks after a write show the stored SQL.
            py::object d = entity.attr("db_query_dialect");
            py::object q = entity.attr("db_query_string");
            view += report.shown(d.is_none() ? "" : text_of(d)) + "<br><br>";
            view += report.shown(q.is_none() ? "" : text_of(q)) + "<br><br>";
            view += report_body(report, sentence, parsed, any_variables);
            view += "<br><hr><br>" + report.heading("SQL generated:");
            py::object command = py::getattr(schema, "sentence_executable_command", py::none());
            const std::string sql = command.is_none() || !native::py_truthy(command) ? std::string() : text_of(command);
            view += report.shown(sql) + "<br><br>";
            view += report.shown(text_of(py::getattr(schema, "sentence_executable_command_type", py::none()))) + "<br><br>";
            view += report.shown(text_of(py::getattr(schema, "sentence_executable_command_any_clause_labels", py::none()))) +
                    "<br><br>";
            // With three schemas the report shows three commands, but only the first is stored,
            // because write_back changes the status tested here.
            if (still_waiting(entity)) write_back(entity, session, sentence, sql);
        }
    }
    return py::make_tuple(entity, view);
}

}  // namespace

void bind_conversion(py::module_& m) {
    // The argument names are part of the Python interface, so renaming one breaks callers that
    // pass it by keyword.
    m.def("convert_rql_to_sql_query", &convert_rql_to_sql_query, py::arg("NLAnswer_entity"), py::arg("session"),
          py::arg("conversion_method") = kDirect,
          "Rewrites the RQL stored in an NL Answer as SQL, stores it back and returns (record, HTML report).");
}

}  // namespace kestrum::brastel
