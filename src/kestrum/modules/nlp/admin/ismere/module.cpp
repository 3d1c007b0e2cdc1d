// ismere: the admin views of the engine's records (NL Chats, NL Sentences, DB connectors, NL Answers),
// four SQLAdmin model views configured by class attributes only, listed in `nlp_ismere`.
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrum/native/py_bridge.hpp"

namespace py = pybind11;

namespace {

using Names = std::vector<std::string>;

// One row of the table below, from which one admin class is built. The pointers refer to string
// literals, so a View can be copied freely, as the class body further down does.
struct View {
    const char* class_name;
    const char* model;
    const char* name;
    const char* name_plural;
    const char* icon;
    // The first two lists are checked against the model before the class is built; the other two
    // are handed to SQLAdmin as plain names.
    Names column_list, searchable, sortable, form;
    // Defaults to empty so that a row can end after its form list; the class then gets an empty
    // description dict.
    std::vector<std::pair<std::string, std::string>> descriptions = {};
};

// The rows are filled by position, and the four name lists share one type: column list,
// searchable, sortable, form. Swapping two of them still compiles and only shows in the admin
// pages. The second text of a row must be one of the record names the module init imports.
std::vector<View> views() {
    return {
        {"NLChatAdmin", "NLChat", "NL Chat", "NL Chats", "fa-solid fa-comments",
         {"eid", "nl_chat_name", "nl_chat_language", "nl_chat_view_type"},
         {"nl_chat_name", "nl_chat_description"},
         {"eid", "nl_chat_name", "nl_chat_language"},
         {"nl_chat_name", "nl_chat_description", "nl_chat_language", "nl_chat_view_type", "show_nl_chat_composition",
          "show_results_context", "large_row_threshold", "nl_chat_large_results_view_type", "maximum_chart_columns",
          "row_limit", "has_nl_sentence"}},
        {"NLSentenceAdmin", "NLSentence", "NL Sentence", "NL Sentences", "fa-solid fa-comment",
         {"eid", "nl_sentence_name", "nl_sentence_language", "nl_sentence_view_type"},
         {"nl_sentence_name", "nl_sentence", "nl_sentence_description"},
         {"eid", "nl_sentence_name"},
         {"nl_sentence_name", "nl_sentence", "nl_sentence_description", "nl_sentence_language", "nl_asks_sentence",
          "nl_sentence_view_type", "show_nl_sentence_composition", "show_nl_sub_sentences_composition",
          "show_results_context", "large_row_threshold", "nl_sentence_large_results_view_type", "maximum_chart_columns",
          "row_limit", "nlchat_parents"}},
        {"DbConnectorAdmin", "DbConnector", "DB Connector", "DB Connectors", "fa-solid fa-plug",
         {"eid", "database_alias", "database_name", "database_server_type", "host_name", "database_host_port",
          "database_priority"},
         {"database_alias", "database_name"},
         {"eid", "database_priority"},
         {"database_alias", "database_name", "database_server_type", "host_name", "database_host_port",
          "database_user_name", "database_password", "database_analytical_db_id", "database_priority"},
         {{"database_password",
           "Left empty, the stored password is kept, unless the server type, host, port or user name changes in "
           "the same save: then it is cleared (a password is only sent to the server it was entered for)."}}},
        {"NLAnswerAdmin", "NLAnswer", "NL Answer", "NL Answers", "fa-solid fa-database",
         {"eid", "nl_answer_name", "db_query_dialect", "db_query_string_creation_status"},
         {"nl_answer_name", "nl_answer_description"},
         {"eid", "nl_answer_name"},
         {"nl_answer_name", "nl_answer_description", "db_query_string", "nl_answer_labels", "db_query_dialect",
          "nl_sentence", "nl_sentence_language", "nl_asks_sentence", "action_to_execute"}},
    };
}

// Builds a new list on each call, so no two class attributes share one list object.
py::list names(const Names& v) {
    py::list out;
    for (const std::string& n : v) out.append(n);
    return out;
}

// A class attribute is given the model's column attribute when the model has it (what SQLAdmin
// accepts besides names); a missing field ends the import with the model's AttributeError.
void check_fields(const py::object& model, const Names& fields) {
    // The value is dropped; the lookup matters only for the error it raises on a missing field.
    for (const std::string& f : fields) (void)model.attr(f.c_str());
}

}  // namespace

PYBIND11_MODULE(ismere, m) {
    kestrum::native::module_init([&] {
        m.doc() = "Admin views of the engine's records for the host's SQLAdmin area.";
        const std::string module_name = kestrum::native::module_name(m);
        // Two cuts climb two levels: kestrum.modules.nlp.admin.ismere becomes
        // kestrum.modules.nlp.admin, then kestrum.modules.nlp, and the models come from
        // kestrum.modules.nlp.models. Moving this module to another depth changes the result.
        std::string package = module_name.substr(0, module_name.rfind('.'));
        package = package.substr(0, package.rfind('.'));
        const std::string models_module = package + ".models";

        py::object model_view = kestrum::native::import_name("sqladmin", "ModelView");
        m.attr("ModelView") = model_view;
        // The loop over the views reads its models back from the module under these names, so the
        // record of a new row has to be added here too or the import fails.
        for (const char* record : {"NLChat", "NLSentence", "DbConnector", "NLAnswer"}) {
            m.attr(record) = kestrum::native::import_name(models_module.c_str(), record);
        }

        // A call of types.new_class does what a class statement with keywords does, so SQLAdmin's
        // metaclass runs and receives the model: the first turn equals "class
        // NLChatAdmin(ModelView, model=NLChat)".
        py::object new_class = py::module_::import("types").attr("new_class");
        py::list all;
        for (const View& v : views()) {
            py::object model = m.attr(v.model);
            check_fields(model, v.column_list);
            check_fields(model, v.searchable);
            const std::string qualname = v.class_name;
            // Fills the class namespace before the metaclass sees it. Everything is captured by
            // copy, so the function does not depend on the loop's variables.
            py::cpp_function body([v, module_name, qualname](py::dict ns) {
                // Without an explicit value Python would name the module of whichever frame
                // creates the class, not this one.
                ns["__module__"] = module_name;
                ns["__qualname__"] = qualname;
                ns["name"] = v.name;
                ns["name_plural"] = v.name_plural;
                ns["category"] = "Natural Language";
                ns["icon"] = v.icon;
                ns["column_list"] = names(v.column_list);
                ns["column_searchable_list"] = names(v.searchable);
                ns["column_sortable_list"] = names(v.sortable);
                // The second item is SQLAdmin's descending flag, so rows start in ascending eid
                // order.
                ns["column_default_sort"] = py::make_tuple("eid", false);
                ns["form_columns"] = names(v.form);
                py::dict descriptions;
                for (const auto& [field, text] : v.descriptions) descriptions[py::str(field)] = text;
                ns["column_descriptions"] = descriptions;
            });
            py::dict keywords;
            keywords["model"] = model;
            py::object cls = new_class(v.class_name, py::make_tuple(model_view), keywords, body);
            m.attr(v.class_name) = cls;
            all.append(cls);
        }
        // Holds the classes themselves, not instances, in the order of the rows in views().
        m.attr("nlp_ismere") = all;
    });
}
