// The console's settings page: the listing of the settings table with the values in force, and the
// checked save into the host's config/dw_config.ini. A save names only settings of the table, each
// value fitting its type; the new file is composed whole, read back with the settings reader and
// checked key by key before it replaces the old one under the file's locks. A host file that cannot
// be read is never saved over. Log lines name keys, never values.
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat_endpoints.hpp"
#include "console.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_text.hpp"
#include "pelmar.hpp"

namespace kestrum::pelmar::console {

using namespace pybind11::literals;

namespace {

// One setting of the table, by "<section>\n<key in lower case>".
struct Setting {
    std::string section, key, type;
};

struct KeyUpdate {
    std::string key;  // lower case
    std::string text;
    bool remove = false;
};

struct SectionUpdate {
    py::object name;
    std::string section;
    std::vector<KeyUpdate> keys;
};

std::string lower(const py::handle& text) { return py::cast<std::string>(text.attr("lower")()); }

std::unordered_map<std::string, Setting> settings_table() {
    std::unordered_map<std::string, Setting> out;
    for (py::handle row : py::list(chat::attr("_AI_CONFIG_KEYS"))) {
        Setting s{py::cast<std::string>(row["section"]), lower(row["key"]), py::cast<std::string>(row["type"])};
        out.emplace(s.section + "\n" + s.key, std::move(s));
    }
    return out;
}

// A JSON value as the text stored for it: strings as sent, integers in decimal, floats in their
// shortest form that reads back ("1.0"), booleans as True/False, null as None.
std::string value_text(const py::handle& value, const std::string& name) {
    if (PyUnicode_Check(value.ptr())) return body_text(value, "The value of " + name);
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "True" : "False";
    if (value.is_none()) return "None";
    if (PyLong_Check(value.ptr())) return body_text(value, "The value of " + name);
    if (PyFloat_Check(value.ptr())) return py::cast<std::string>(py::repr(value));
    chat::http_error(400, "The value of " + name + " must be a text, a number, a boolean or null");
}

bool fits_type(const std::string& type, const std::string& text) {
    py::str value(text);
    if (type == "bool") {
        py::object states = kestrum::native::import_attr("configparser", "ConfigParser").attr("BOOLEAN_STATES");
        return states.contains(value.attr("lower")());
    }
    py::object builtins = py::module_::import("builtins");
    try {
        if (type == "int") {
            builtins.attr("int")(value);
            return true;
        }
        if (type == "float") return std::isfinite(py::cast<double>(builtins.attr("float")(value)));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    if (type == "string") return text.find('\n') == std::string::npos && text.find('\r') == std::string::npos;
    return true;  // multiline: any text; the read-back check decides what survives the file format
}

const char* type_words(const std::string& type) {
    if (type == "bool") return "a boolean (true, false, yes, no, on, off, 1 or 0)";
    if (type == "int") return "a whole number";
    if (type == "float") return "a finite number";
    if (type == "string") return "a text on one line";
    return "a text";
}

py::object new_parser() {
    return kestrum::native::import_attr("configparser", "ConfigParser")("interpolation"_a = py::none());
}

// The updates of the body, checked against the settings table and typed. Texts equal to the packaged
// default are marked for removal (they pass whatever their type).
std::vector<SectionUpdate> checked_updates(const py::object& updates, const py::object& defaults) {
    const auto table = settings_table();
    std::vector<SectionUpdate> out;
    for (auto [section_name, section_value] : py::reinterpret_borrow<py::dict>(updates)) {
        if (!PyUnicode_Check(section_name.ptr())) chat::http_error(400, "Section names must be texts");
        std::string section = body_text(section_name, "A section name");
        if (!PyDict_Check(section_value.ptr())) chat::http_error(400, "'" + section + "' of 'updates' must be an object");
        SectionUpdate update{py::reinterpret_borrow<py::object>(section_name), section, {}};
        for (auto [key_name, value] : py::reinterpret_borrow<py::dict>(section_value)) {
            std::string name = section + "." + body_text(key_name, "A setting name");
            std::string key = lower(key_name);
            auto found = table.find(section + "\n" + key);
            if (found == table.end()) chat::http_error(400, "Unknown setting: " + name);
            KeyUpdate k{key, value_text(value, name)};
            if (found->second.type == "multiline") {
                // Lines as a text area sends them, ended the way the file's reader will end them.
                k.text = kestrum::native::sql_text::replace_all(k.text, "\r\n", "\n");
                k.text = kestrum::native::sql_text::replace_all(k.text, "\r", "\n");
            }
            py::object packaged = defaults.attr("get")(section, key, "fallback"_a = py::none());
            if (!packaged.is_none() && py::cast<std::string>(packaged) == k.text) {
                k.remove = true;
            } else if (!fits_type(found->second.type, k.text)) {
                chat::http_error(400, "The value of " + name + " must be " + type_words(found->second.type));
            }
            // A key named twice in one section (in two spellings): the later one counts.
            std::erase_if(update.keys, [&](const KeyUpdate& earlier) { return earlier.key == k.key; });
            update.keys.push_back(std::move(k));
        }
        out.push_back(std::move(update));
    }
    return out;
}

py::dict get_ai_config_ini() {
    py::object config = chat::attr("dw_obtain_config")();
    py::dict sections;
    for (py::handle row : py::list(chat::attr("_AI_CONFIG_KEYS"))) {
        py::dict entry = py::reinterpret_steal<py::dict>(PyDict_Copy(row.ptr()));
        if (!entry) throw py::error_already_set();
        entry["value"] = config.attr("get")(row["section"], row["key"], "fallback"_a = "");
        py::object section = row["section"];
        if (!sections.contains(section)) sections[section] = py::list();
        py::list(sections[section]).append(entry);
    }
    py::dict out;
    out["sections"] = sections;
    return out;
}

// Drops the settings memos of the engine and of the host, and on an LLM change the kept clients.
void drop_memos(bool llm_changed) {
    py::dict engine = neighbour(".platform.tamberl").attr("__dict__");
    engine["_dw_config_cache"] = py::none();
    engine["_dw_config_cache_signature"] = py::none();
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("corvane_framework.utils._log")) {
        py::object host = modules["corvane_framework.utils._log"];
        host.attr("_memo") = py::none();
        host.attr("_memo_key") = py::none();
    }
    if (!llm_changed) return;
    py::object clients = neighbour(".nlp_chat_logic.sorvik");
    for (const char* name : {"chat_llm", "_chat_llm_got_api_key", "pandasai_llm", "_pandasai_llm_got_api_key"}) {
        if (py::hasattr(clients, name)) py::delattr(clients, name);
    }
}

py::dict update_ai_config_ini(const py::object& body) {
    py::object updates = body.is_none() ? py::object(py::none()) : body.attr("get")("updates");
    if (!updates.is_none() && !PyDict_Check(updates.ptr())) chat::http_error(400, "'updates' must be an object");
    if (updates.is_none() || py::len(updates) == 0) chat::http_error(400, "No updates provided");

    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    const std::string packaged = py::cast<std::string>(path.attr("join")(nlp_folder(), "dw_config.ini"));
    py::object defaults = new_parser();
    defaults.attr("read")(packaged, "encoding"_a = "utf-8");  // a missing file gives no defaults
    std::vector<SectionUpdate> sections = checked_updates(updates, defaults);

    const std::string folder = py::cast<std::string>(path.attr("join")(os.attr("getcwd")(), "config"));
    const std::string host_path = folder + "/dw_config.ini";
    make_folders(folder);

    std::vector<std::string> written;
    bool llm_changed = false;
    {
        FileGuard guard("config/dw_config.ini", host_path);
        py::object host = new_parser();
        try {
            // Opened here, not through read(), which passes over a file it cannot open.
            if (path.attr("exists")(host_path).cast<bool>()) {
                py::object file = py::module_::import("builtins").attr("open")(host_path, "encoding"_a = "utf-8");
                try {
                    host.attr("read_file")(file, host_path);
                } catch (...) {
                    file.attr("close")();
                    throw;
                }
                file.attr("close")();
            }
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            // The reader's message quotes the file's lines: only the kind of failure is logged.
            chat::attr("dw_log")(1, "update_ai_config_ini: config/dw_config.ini cannot be read (" +
                                        py::cast<std::string>(e.type().attr("__name__")) + ")");
            chat::http_error(409, "config/dw_config.ini cannot be read or parsed; nothing was changed");
        }
        std::vector<std::pair<const SectionUpdate*, const KeyUpdate*>> kept;
        for (const SectionUpdate& s : sections) {
            if (s.section == "LLM") llm_changed = true;
            if (!host.attr("has_section")(s.name).cast<bool>()) host.attr("add_section")(s.name);
            for (const KeyUpdate& k : s.keys) {
                if (k.remove) {
                    host.attr("remove_option")(s.name, k.key);
                } else {
                    host.attr("set")(s.name, k.key, k.text);
                    kept.emplace_back(&s, &k);
                }
                written.push_back(s.section + "." + k.key);
            }
            if (py::len(host.attr("options")(s.name)) == 0) host.attr("remove_section")(s.name);
        }
        py::object buffer = py::module_::import("io").attr("StringIO")();
        host.attr("write")(buffer);
        py::object text = buffer.attr("getvalue")();
        // Read back as every reader will (line ends as a text file gives them): each written key must
        // give back its text.
        py::object check = new_parser();
        try {
            check.attr("read_file")(py::module_::import("io").attr("StringIO")(text, "newline"_a = py::none()));
        } catch (py::error_already_set& e) {
            if (!e.matches(kestrum::native::import_attr("configparser", "Error"))) throw;
            chat::http_error(400, "The values given cannot be stored as given (the settings file would not read back)");
        }
        for (const auto& [s, k] : kept) {
            py::object back = check.attr("get")(s->name, k->key, "fallback"_a = py::none());
            if (back.is_none() || py::cast<std::string>(back) != k->text) {
                chat::http_error(400, "The value of " + s->section + "." + k->key +
                                          " cannot be stored as given (it would read back differently)");
            }
        }
        kestrum::native::import_attr("kestrum.modules.nlp.platform.file_locks", "write_atomically")(host_path, text);
    }
    drop_memos(llm_changed);
    std::string names;
    for (const std::string& n : written) names += (names.empty() ? "" : ", ") + n;
    chat::attr("dw_log")(1, "update_ai_config_ini: saved config/dw_config.ini, settings:", names.empty() ? "none" : names);
    py::dict out;
    out["status"] = "ok";
    return out;
}

}  // namespace

void bind_settings(py::module_&) {
    register_handler("get_ai_config_ini", py::cpp_function([]() { return get_ai_config_ini(); }));
    register_handler("update_ai_config_ini",
                     py::cpp_function([](py::object body) { return update_ai_config_ini(body); }, py::arg("body")));
}

}  // namespace kestrum::pelmar::console

namespace kestrum::pelmar {

py::dict settings_body_schema(py::module_& m) {
    // The values of each type that a save takes and that read back from the file as given: booleans
    // (JSON or as the settings reader spells them), whole numbers as decimal text, finite numbers,
    // one line of text, or lines; texts with white space at an end, or a line that would read as a
    // comment, do not read back as sent and are left out.
    // White space as the settings reader strips it, with what a JSON Schema \s adds, spelled out: the
    // two do not agree on every character.
    const std::string space = R"J(\\t\\n\\u000b\\u000c\\r\\u001c-\\u001f \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff)J";
    const std::string line = "[^" + space + R"J(]([^\\r\\n]*[^)J" + space + "])?";
    const std::string end = R"J($(?!\\n))J";
    const std::map<std::string, std::string> kValues{
        {"bool",
         R"J({"anyOf": [{"type": "boolean"},
                       {"type": "string", "enum": ["1", "yes", "true", "on", "0", "no", "false", "off"]}]})J"},
        // A value is stored as its JSON text, so 3.0 is no whole number: the decimal text is documented
        // (a JSON integer is taken too, but JSON Schema cannot tell it from 3.0).
        {"int", R"J({"type": "string", "pattern": "^[+-]?[0-9]+)J" + end + R"J("})J"},
        {"float",
         R"J({"anyOf": [{"type": "number", "minimum": -1e308, "maximum": 1e308},
                       {"type": "string",
                        "pattern": "^[+-]?([0-9]{1,15}(\\.[0-9]{0,15})?|\\.[0-9]{1,15})([eE][+-]?[0-9]{1,2})?)J" +
             end + R"J("}]})J"},
        {"string", R"J({"type": "string", "pattern": "^()J" + line + ")?" + end + R"J("})J"},
        // Lines after the first are read as continuation lines: one that starts like a comment is dropped.
        {"multiline", R"J({"type": "string", "pattern": "^()J" + line + R"J(((\\r\\n|\\r|\\n)[^#;)J" + space +
                          R"J(]([^\\r\\n]*[^)J" + space + "])?)*)?" + end + R"J("})J"},
    };
    py::object loads = py::module_::import("json").attr("loads");
    py::dict sections;
    for (py::handle row : py::list(m.attr("_AI_CONFIG_KEYS"))) {
        py::object section = row["section"];
        if (!sections.contains(section)) {
            py::dict entry;
            entry["type"] = "object";
            entry["additionalProperties"] = false;
            entry["properties"] = py::dict();
            sections[section] = entry;
        }
        auto found = kValues.find(py::cast<std::string>(row["type"]));
        py::dict value = loads(found != kValues.end() ? found->second : std::string("{\"type\": \"string\"}"));
        value["description"] = row["label"];
        py::dict(py::dict(sections[section])["properties"])[row["key"]] = value;
    }
    py::dict updates;
    updates["type"] = "object";
    updates["minProperties"] = 1;
    updates["additionalProperties"] = false;
    updates["properties"] = sections;
    updates["description"] = "New values by section and setting; a value equal to the packaged default removes the "
                             "host's own.";
    py::dict properties;
    properties["updates"] = updates;
    py::list required;
    required.append("updates");
    py::dict schema;
    schema["required"] = required;
    schema["properties"] = properties;
    return schema;
}

}  // namespace kestrum::pelmar
