// The AI-assisted enrichment of a connector's schema: one structured call of the configured LLM,
// grounded in the live-introspected schema (every table with its columns), whose proposal is checked
// against the document's shape and merged onto the current file as a preview. Nothing is written.
#include <pybind11/eval.h>

#include <map>
#include <set>
#include <unordered_set>

#include "chat_endpoints.hpp"
#include "connector_endpoints.hpp"
#include "kestrum/native/connector_secrets.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar::connectors {

using namespace pybind11::literals;

namespace {

// The system message: {alias}, {schema} and {existing} are filled in.
constexpr const char* kTemplate = R"(
    You are assisting an admin user who is hand-authoring a schema enrichment
    file for an External Database Connector named "{alias}". This file adds
    metadata the live database introspection could not discover on its own:
    descriptions, possible/valid values for a column, and relations with no
    declared foreign key.

    THE CONNECTOR'S REAL INTROSPECTED SCHEMA (tables and their real columns --
    reference ONLY these names, never invent one):
    {schema}

    EXISTING ENRICHMENT FILE CONTENT (may be empty): {existing}

    GUIDELINES:
    1. Only propose entries for tables/columns that actually exist above.
    2. Only include the fields the admin's request actually concerns -- do not
       invent unrelated descriptions or values.
    3. For a relation with no declared foreign key (e.g. "X joins to Y on Z"),
       add an entry to `relations`.
    4. Write a short `assistant_message` explaining what you proposed, for
       the admin to read.
    )";

// The validator's Python face: pydantic reads a "before" validator's parameters from its signature.
constexpr const char* kValidatorShim = R"PY(
def _make_validator(repair):
    def _fix_entity_name_typo(cls, value):
        return repair(value)
    return _fix_entity_name_typo
)PY";

// The maker of the validator's Python face, made when the module loads and kept for the life of the
// process (never destroyed after the interpreter ends).
py::object* g_make_validator = nullptr;

// The system message from its three parts (plain text).
std::string assist_system_message(const std::string& alias, const std::string& schema, const std::string& existing) {
    // The three marks have to stay in kTemplate in the order alias, schema, existing, because the
    // searches below only move forward. A mark that is absent or out of order makes find return
    // npos, and replace then throws std::out_of_range.
    std::string text = kTemplate;
    // Filled in order, each once: a value that holds a later mark is not filled again.
    std::size_t at = text.find("{alias}");
    // The count given to replace is the length of the mark itself: 7 for {alias}, 8 for {schema},
    // 10 for {existing}. The next search starts just behind the inserted text, so an alias such as
    // "x{schema}" stays in the message as plain text. Renaming a mark means changing its count as
    // well.
    text.replace(at, 7, alias);
    at = text.find("{schema}", at + alias.size());
    text.replace(at, 8, schema);
    at = text.find("{existing}", at + schema.size());
    text.replace(at, 10, existing);
    return text;
}

// The schema section: one line per entity type, its distinct column names in code point order.
std::string schema_lines(const std::vector<std::string>& entity_names, const std::vector<std::string>& owners,
                         const std::vector<std::string>& columns) {
    // The two vectors are parallel: owners[i] is the table that columns[i] belongs to, and the
    // loop stops at the shorter one. The set drops duplicates and sorts. Owners A, A, B with
    // columns y, x, z give "- A: columns [x, y]" and "- B: columns [z]".
    std::map<std::string, std::set<std::string>> by_type;
    for (std::size_t i = 0; i < owners.size() && i < columns.size(); ++i) by_type[owners[i]].insert(columns[i]);
    std::string out;
    for (std::size_t i = 0; i < entity_names.size(); ++i) {
        if (i) out += '\n';
        out += "- " + entity_names[i] + ": columns [";
        // A lookup with find, not operator[], leaves the map unchanged. A table without columns
        // still gets its line, "- T: columns []", while an owner missing from entity_names is not
        // printed at all.
        auto found = by_type.find(entity_names[i]);
        if (found != by_type.end()) {
            bool first = true;
            for (const std::string& name : found->second) {
                if (!first) out += ", ";
                out += name;
                first = false;
            }
        }
        out += "]";
    }
    return out;
}

py::object typing(const char* name) { return py::module_::import("typing").attr(name); }
py::object optional_of(const py::object& type) { return typing("Optional")[type]; }
py::object list_of(const py::object& type) { return typing("List")[type]; }
// A Python subscript with two parameters receives one tuple, so key and value are packed to form
// Dict[key, value].
py::object dict_of(const py::object& key, const py::object& value) { return typing("Dict")[py::make_tuple(key, value)]; }

// The response records of one request; the relation record repairs its entity names against `names`.
py::object response_records(const py::list& names) {
    py::module_ pydantic = py::module_::import("pydantic");
    py::object create = pydantic.attr("create_model");
    py::object field = pydantic.attr("Field");
    py::object text = py::module_::import("builtins").attr("str");
    py::object optional_text = optional_of(text), optional_texts = optional_of(list_of(text));

    // The create_model fields are (type, default) pairs. A default of None makes a field optional,
    // and the Ellipsis used further down makes it required, so an answer lacking such a field
    // fails validation.
    py::dict entity_fields;
    entity_fields["description"] = py::make_tuple(optional_text, py::none());
    entity_fields["main_attribute_names"] = py::make_tuple(optional_texts, py::none());
    py::object entity_type = create("_EntityTypeOverrideAI", **entity_fields);

    py::dict attribute_fields;
    attribute_fields["description"] = py::make_tuple(optional_text, py::none());
    attribute_fields["valid_values"] = py::make_tuple(optional_texts, py::none());
    py::object attribute = create("_AttributeOverrideAI", **attribute_fields);

    // Held by shared_ptr because the repair closure outlives this function: it stays alive inside
    // the record class that is returned. Names that are not strings are left out of this set but
    // remain among the candidates.
    auto known = std::make_shared<std::unordered_set<std::string>>();
    for (py::handle name : names) {
        if (PyUnicode_Check(name.ptr())) known->insert(utf8(name));
    }
    py::list candidates = names;
    py::cpp_function repair([known, candidates](py::object value) -> py::object {
        if (!PyUnicode_Check(value.ptr())) return value;  // the type check that follows refuses it
        // An exact name returns at once, without a fuzzy match that could swap it for a similar
        // one.
        if (known->count(utf8(value))) return value;
        py::tuple match = py::tuple(chat::attr("best_text_match")(value, candidates, 65));
        // The first item of the match tells whether a candidate was found, and the second is that
        // candidate. Without a match the value passes through as the model wrote it, so an unknown
        // entity name is not refused here.
        return truthy(match[0]) ? py::object(match[1]) : value;
    });
    // Mode "before" runs the repair ahead of pydantic's own string check, which is why the closure
    // can meet values that are not strings. field_validator returns a decorator, applied here to
    // the function the shim makes. Only the two entity fields of a relation are repaired; the keys
    // of entity_types and entity_attributes are not.
    py::object validator = pydantic.attr("field_validator")("subject_entity_type", "object_entity_type",
                                                            "mode"_a = "before")((*g_make_validator)(repair));
    py::dict validators;
    validators["_fix_entity_name_typo"] = validator;

    py::dict relation_fields;
    relation_fields["subject_entity_type"] = py::make_tuple(text, py::ellipsis());
    relation_fields["subject_columns"] = py::make_tuple(optional_texts, py::none());
    relation_fields["relation_name"] = py::make_tuple(text, py::ellipsis());
    relation_fields["object_entity_type"] = py::make_tuple(text, py::ellipsis());
    relation_fields["object_columns"] = py::make_tuple(optional_texts, py::none());
    relation_fields["cardinality"] = py::make_tuple(optional_text, py::none());
    relation_fields["composite"] = py::make_tuple(optional_text, py::none());
    // This key is create_model's own argument for validators, not a field of the record.
    relation_fields["__validators__"] = validators;
    py::object relation = create("_RelationOverrideAI", **relation_fields);

    py::dict response_fields;
    response_fields["assistant_message"] = py::make_tuple(text, py::ellipsis());
    // A default_factory builds a fresh container for each response, so an answer that omits a
    // section still parses. Only assistant_message is required at this level.
    response_fields["entity_types"] =
        py::make_tuple(dict_of(text, entity_type), field("default_factory"_a = py::module_::import("builtins").attr("dict")));
    response_fields["entity_attributes"] = py::make_tuple(
        dict_of(text, dict_of(text, attribute)), field("default_factory"_a = py::module_::import("builtins").attr("dict")));
    response_fields["relations"] =
        py::make_tuple(list_of(relation), field("default_factory"_a = py::module_::import("builtins").attr("list")));
    return create("_SchemaOverridesAIResponse", **response_fields);
}

[[noreturn]] void assist_failed(const std::string& why) { chat::http_error(502, "AI assist failed: " + why); }

py::dict ai_assist(py::object connector_id, py::object body, py::object session) {
    py::object prompt = py::none();
    // PyDict_GetItemString returns a borrowed reference, or null for an absent key, hence the
    // borrow into an owned object. A body that is not a dict leaves the prompt None and ends in
    // the same 400 as a blank one.
    if (PyDict_Check(body.ptr())) {
        PyObject* value = PyDict_GetItemString(body.ptr(), "prompt");
        if (value) prompt = py::reinterpret_borrow<py::object>(value);
    }
    // Other types are turned into text first, so a prompt of 5 becomes "5", while one made of
    // spaces strips to "" and is refused before the connector is looked up.
    py::str request = prompt.is_none() ? py::str("") : py::str(py::str(prompt).attr("strip")());
    if (!truthy(request)) chat::http_error(400, std::string("prompt is required"));

    py::object connector = chat::get_by_key(session, chat::record_model("DbConnector"), connector_id);
    if (connector.is_none()) chat::http_error(404, chat::translated("DbConnector not found"));
    py::object alias = alias_of(connector);
    if (alias.is_none())
        chat::http_error(400, chat::translated("This connector has no alias/name to key the overrides file by"));

    // Availability is tested before the introspection, so a setup with no LLM gets its 503 without
    // the connector's database being read.
    py::tuple pair = py::tuple(chat::attr("kelvane").attr("_llm_and_availability")());
    py::object llm = pair[0];
    if (!truthy(pair[1])) chat::http_error(503, std::string("No LLM is configured"));

    py::tuple tables;
    try {
        tables = py::tuple(kestrum::native::import_attr(kGrellin, "grellin_data_model_from_db")(connector));
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through here
        // instead of turning into a 502.
        if (!e.matches(PyExc_Exception)) throw;
        // The error text is masked with the connector's password forms before it goes into the log
        // line. The caller receives only the general message below.
        std::string error = kestrum::native::masked_error_text(e.value(), kestrum::native::connector_password_forms(connector));
        chat::attr("dw_log")(1, "ai_assist_dbconnector_schema_overrides: could not introspect connector " +
                                    utf8(connector_id) + ": " + error);
        chat::http_error(502, chat::translated("Could not read the connector's database schema"));
    }
    py::object types = tables[0], attributes = tables[1];

    // This one list feeds both the schema text and the name repair, so the model is shown the same
    // names its relations are matched against. The set removes duplicates and sorting keeps the
    // prompt's order stable. With no rows both stay empty.
    py::list names;
    if (has_rows(types)) {
        py::module_ builtins = py::module_::import("builtins");
        names = builtins.attr("sorted")(builtins.attr("set")(column(types, "ENTITY_TYPE_NAME")));
    }
    std::vector<std::string> entity_names, owners, columns;
    for (py::handle name : names) entity_names.push_back(utf8(name));
    if (has_rows(attributes)) {
        // Both passes walk the same table in row order, which keeps owners[i] and columns[i] on
        // the same row, as schema_lines expects.
        for (py::handle owner : column(attributes, "ENTITY_TYPE_NAME")) owners.push_back(utf8(owner));
        for (py::handle name : column(attributes, "ENTITY_ATTR_NAME")) columns.push_back(utf8(name));
    }
    const std::string schema = schema_lines(entity_names, owners, columns);

    py::object existing = kestrum::native::import_attr(kGrellin, "load_connector_schema_overrides")(alias);
    // An absent or empty file becomes {}, so the prompt shows "{}" and the merge at the end starts
    // from an empty document.
    if (existing.is_none() || !truthy(existing)) existing = py::dict();
    const std::string existing_text = utf8(py::module_::import("json").attr("dumps")(existing));
    const std::string system = assist_system_message(utf8(alias), schema, existing_text);

    py::object answer;
    try {
        // The records are built per request because their repair closure is bound to this
        // connector's names. Building them inside the try means a failure there is also answered
        // 502.
        py::object records = response_records(names);
        py::object structured = llm.attr("with_structured_output")(records);
        py::list messages;
        messages.append(py::make_tuple("system", system));
        messages.append(py::make_tuple("human", request));
        // A provider that does not answer within the limit is answered with a 502.
        answer = chat::timed_llm_invoke(structured, messages);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        assist_failed(utf8(e.value()));
    }
    // Tested apart from the exceptions, since None has no model_dump and would otherwise be
    // reported as an attribute error.
    if (answer.is_none()) assist_failed("no answer");

    py::dict proposed;
    py::object message;
    try {
        // Leaving out None keeps fields the model did not fill from reaching the merge as nulls: a
        // description of "Orders" with no main attributes dumps as just {"description": "Orders"}.
        py::dict dumped = answer.attr("model_dump")("exclude_none"_a = true);
        // The message is kept outside the proposal, so the shape check and the merge see nothing
        // but the three document sections.
        message = answer.attr("assistant_message");
        for (const char* key : {"entity_types", "entity_attributes", "relations"}) {
            PyObject* value = PyDict_GetItemString(dumped.ptr(), key);
            proposed[key] = value ? py::reinterpret_borrow<py::object>(value)
                                  : (std::string(key) == "relations" ? py::object(py::list()) : py::object(py::dict()));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        assist_failed(utf8(e.value()));
    }
    try {
        // The check has to come before the merge, so a malformed proposal never reaches the
        // preview. It is answered 400, unlike a failed call, which is 502.
        validate_shape(proposed);
    } catch (py::value_error& e) {
        chat::http_error(400, std::string("AI assistant returned an invalid enrichment shape: ") + e.what());
    }
    py::dict out;
    out["assistant_message"] = message;
    out["proposed"] = proposed;
    out["merged_preview"] = merge_documents(existing, proposed);
    return out;
}

}  // namespace

void bind_ai_assist(py::module_& m) {
    py::dict scope;
    // Functions defined by exec take their __module__ from the scope's __name__, so the validator
    // is attributed to this module.
    scope["__name__"] = kestrum::native::module_name(m);
    py::exec(kValidatorShim, scope);
    // response_records dereferences this pointer without a null test, so it has to be set before
    // the handler or _schema_overrides_ai_records is called.
    g_make_validator = new py::object(scope["_make_validator"]);
    m.attr("_register_handler")(
        "ai_assist_dbconnector_schema_overrides",
        py::cpp_function(&ai_assist, py::name("ai_assist_dbconnector_schema_overrides"), py::arg("connector_id"),
                         py::arg("body"), py::arg("session") = py::none()));
    m.def("_schema_overrides_ai_records", &response_records, py::arg("real_entity_names"),
          "The structured response records of one AI-assist request (_SchemaOverridesAIResponse), whose relation "
          "record repairs entity names against the given real ones.");
}

}  // namespace kestrum::pelmar::connectors
