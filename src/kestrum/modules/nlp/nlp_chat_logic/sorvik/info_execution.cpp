// The information executor: "play" sentences and "explain" sentences (an entity type's schema
// metadata, or a concept looked up in DBpedia, Wikipedia or the chat LLM).
#include <cctype>
#include <string>
#include <vector>

#include "kestrum/native/py_bridge.hpp"
#include "sorvik.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::sorvik {

namespace {

constexpr const char* kDbpediaQuery =
    "select distinct ?country ?label {?country a dbo:Country ;rdfs:label ?label .filter "
    "langMatches(lang(?label),\"en\")filter contains(?label,\"Mexico\") }";
// Used when the "nlp" section gives no address or cannot be read.
constexpr const char* kDefaultDbpedia = "https://dbpedia.org/sparql";
// In seconds; it stands when the configured timeout is blank or is no number.
constexpr double kDefaultTimeout = 10.0;

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters, so "play" right
// after an accented letter is no whole word. The unsigned parameter matters, as isalnum is
// undefined for negative values other than EOF.
bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Positions of "play" as a whole word.
std::vector<size_t> play_words(const std::string& text) {
    // "play playlist replay play" gives 0 and 21. The search is case-sensitive, so "Play" is not
    // found.
    std::vector<size_t> at;
    for (size_t i = text.find("play"); i != std::string::npos; i = text.find("play", i + 1)) {
        bool before = i == 0 || !is_word_char(static_cast<unsigned char>(text[i - 1]));
        bool after = i + 4 >= text.size() || !is_word_char(static_cast<unsigned char>(text[i + 4]));
        if (before && after) at.push_back(i);
    }
    return at;
}

// The command lowered, after its last "explain".
py::object concept_of(const py::object& command) {
    // "Explain DNA" gives " dna", blank included. Without "explain" the whole lowered command
    // comes back, and a command that ends in it gives "". split returns at least one piece, so the
    // last index is valid.
    py::object lowered = py::str(command).attr(KS("lower"))();
    py::list pieces = lowered.attr(KS("split"))("explain");
    return pieces[py::len(pieces) - 1];
}

// The address is stored before the timeout is read, so a timeout that stod rejects still leaves
// the configured address in force. A missing key, a blank value or an unreadable configuration
// falls back to the defaults.
std::pair<std::string, double> endpoint(const char* url_key, const char* timeout_key, const char* fallback) {
    std::string url = fallback;
    double timeout = kDefaultTimeout;
    try {
        py::object section = bound("dw_obtain_config")()[py::str("nlp")];
        py::object value = section.attr(KS("get"))(url_key, "");
        std::string text = str_utf8(py::str(value).attr(KS("strip"))());
        if (!text.empty()) url = text;
        py::object seconds = section.attr(KS("get"))(timeout_key, "");
        std::string t = str_utf8(py::str(seconds).attr(KS("strip"))());
        if (!t.empty()) timeout = std::stod(t);
    } catch (py::error_already_set& e) {
        // This handler must come before the one for std::exception, the base class of
        // error_already_set; otherwise KeyboardInterrupt would be swallowed too. The second
        // handler takes what stod throws.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception&) {
    }
    return {url, timeout};
}

py::object get_request(const py::object& request, const std::string& url, double timeout) {
    try {
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
            throw py::value_error("the DBpedia address must be http(s): " + url);
        py::dict params, headers;
        params["query"] = request;
        headers["Accept"] = "application/json";
        py::object reply = bound("requests").attr(KS("get"))(to_py(url), py::arg("params") = params,
                                                         py::arg("headers") = headers, py::arg("timeout") = timeout);
        return reply.attr(KS("text"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_with_colour(nullptr, 1, py::object(e.value()));
        return py::none();
    }
}

// The steps run in a fixed order: "play" sentences return early, then the objects are matched to
// entity types, and the concept lookups run just when no type was found. DBpedia, Wikipedia and
// the LLM follow each other and share `answer`, so the last one that yields something decides the
// result.
py::object execute_info(py::object self, py::object entity, py::object command, py::object action_specifics,
                        py::object objects, py::object schema_entity_types, py::object schema_relations,
                        py::object schema_entity_attributes, py::object synonyms_df, py::object command_type,
                        py::object execute, py::object sentence_text, py::object search_dbpedia,
                        py::object search_wikipedia, py::object ask_llm) {
    (void)entity, (void)action_specifics, (void)sentence_text;
    if (!truthy(execute)) return py::str("");
    py::object answer = py::str("No results found.");
    std::string command_text = str_utf8(command);
    // The tables go out through write(), which needs a self with a `w`. Without one, the metadata
    // case still returns its sentence.
    bool has_w = !self.is_none() && has_attr(self, "w");
    std::vector<size_t> plays = play_words(command_text);
    if (!plays.empty()) {
        std::string song = command_text;
        // Erased from the last to the first, so the earlier positions stay valid. "play x play"
        // has them at 0 and 7 and leaves " x "; erasing 0 first would move the second one to 3.
        for (auto it = plays.rbegin(); it != plays.rend(); ++it) song.erase(*it, 4);
        // The answer is page markup: the song's words are escaped there; the player gets them as written.
        answer = tr("playing ").attr(KS("__add__"))(to_py(html_escape(song))).attr(KS("__add__"))(tr(", enjoy!"));
        // Importing here means an absent pywhatkit affects play sentences alone. A failed import
        // and a failed playback end alike: the answer built above is replaced by the apology.
        try {
            py::module_::import("pywhatkit").attr(KS("playonyt"))(to_py(song));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::print("Could not load pywhatkit, skipping it.");
            answer = tr("I could not find that song, sorry.");
        }
        return answer;
    }
    // A single blank stands for "no entity type found" and is tested again after the loop.
    std::string name = " ";
    // With any other command type the loop below just sets `name` and writes no metadata.
    bool metadata_type = command_type.equal(py::str("SQL")) || command_type.equal(py::str("ORM SQL"));
    for (auto term : (objects.is_none() ? py::list() : py::list(objects))) {
        py::tuple found = bound("ostrin").attr(KS("determine_SO_entity_type_and_relation_in_schema"))(
            "", term, py::list(), py::list(), py::list(), schema_entity_types, schema_relations, synonyms_df,
            py::arg("SO_type") = "Object", py::arg("match_probability_threshold") = 80);
        py::object type_name = found[0].attr(KS("schema_entity_type_name"));
        std::string found_name = str_utf8(type_name);
        // An unmatched term is passed over and keeps the name found for an earlier one, so a
        // single match among the objects is enough to skip the concept lookups.
        if (found_name.empty() || found_name == " ") continue;
        name = found_name;
        if (!metadata_type) continue;
        py::object pretty = bound("dw_pretty_df");
        py::object entities = schema_entity_types[schema_entity_types[py::str("ENTITY_TYPE_NAME")].attr(KS("__eq__"))(type_name)];
        // Markup declares its text to be finished HTML, so the name has to be escaped before it is
        // wrapped. With several matched objects the tables of each are written, but the returned
        // sentence names the last.
        answer = native::import_name("markupsafe", "Markup")(
            to_py("This is the information found about this Entity Type: " + html_escape(name)));
        py::str shown = to_py(html_escape(name));
        if (has_w) {
            // The braced list is built in full before the first write, so if dw_pretty_df raises,
            // nothing of this section has reached the page.
            for (py::object piece : {py::object(py::str("<br><hr><br>")), py::object(py::str("<h4>Entity ")),
                                     py::object(shown), py::object(py::str("</h4>")), py::object(py::str("<br>")),
                                     pretty(entities), py::object(py::str("<br>"))})
                write(self, true, piece);
        }
        py::object attributes =
            schema_entity_attributes[schema_entity_attributes[py::str("ENTITY_TYPE_NAME")].attr(KS("__eq__"))(type_name)];
        if (has_w) {
            py::list no_styles;
            no_styles.append("");
            for (py::object piece : {py::object(py::str("<br>")), py::object(py::str("<h4>Attributes of ")),
                                     py::object(shown), py::object(py::str("</h4>")),
                                     pretty(attributes, py::arg("df_styles_to_apply") = no_styles),
                                     py::object(py::str("<br>"))})
                write(self, true, piece);
        }
        py::object subject = schema_relations[py::str("SUBJECT_ENTITY_TYPE_NAME")].attr(KS("__eq__"))(type_name);
        py::object object = schema_relations[py::str("OBJECT_ENTITY_TYPE_NAME")].attr(KS("__eq__"))(type_name);
        // A relation is kept when the type is on either side; one that links the type to itself
        // matches both masks but appears once.
        py::object relations = schema_relations[subject.attr(KS("__or__"))(object)];
        if (has_w) {
            for (py::object piece : {py::object(py::str("<br>")), py::object(py::str("<h4>Relations of ")),
                                     py::object(shown), py::object(py::str("</h4>")), pretty(relations),
                                     py::object(py::str("<br>"))})
                write(self, true, piece);
        }
    }
    if (name.empty() || name == " ") {
        if (truthy(search_dbpedia)) {
            auto [url, timeout] = endpoint("dbpedia_sparql_url", "dbpedia_timeout_seconds", kDefaultDbpedia);
            // get_request gives the reply's text, or None after a Python exception from the
            // request, which it has logged.
            py::object response = get_request(py::str(kDbpediaQuery), url, timeout);
            // json2html escapes every text it lays out: its table is the engine's own HTML.
            answer = native::import_name("markupsafe", "Markup")(
                bound("json2html").attr(KS("convert"))(py::arg("json") = response));
        }
        if (truthy(search_wikipedia)) {
            py::object topic = concept_of(command);
            // The test is on length alone: a command ending in "explain" gives "" and is skipped,
            // while a lone blank still goes to Wikipedia.
            if (py::len(topic) > 0) {
                // Limits the lookup to one result and 1000 characters of its text.
                py::object wrapper = bound("WikipediaAPIWrapper")(py::arg("top_k_results") = 1,
                                                                  py::arg("doc_content_chars_max") = 1000);
                py::object tool = bound("WikipediaQueryRun")(py::arg("api_wrapper") = wrapper);
                py::dict query;
                query["query"] = topic;
                answer = tool.attr(KS("run"))(query);
                log_with_colour(nullptr, 1, answer);
            }
        }
        if (truthy(ask_llm)) {
            py::object topic = concept_of(command);
            // Outside the try, so a failure to obtain the model reaches the caller. A failed
            // invoke is logged instead, and the answer from DBpedia, Wikipedia or the initial "No
            // results found." stays.
            py::tuple chat = bound("obtain_chat_llm")();
            try {
                py::object reply = chat[0].attr(KS("invoke"))(topic);
                // Chat models reply with a message object whose text is in `content`; a reply
                // without that attribute is used as it is.
                answer = has_attr(reply, "content") ? py::object(reply.attr(KS("content"))) : reply;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object error = e.value();
                log_with_colour(nullptr, 1, py::str("An exception occurred in execute_info_type_commands info_about_concept."));
                log_with_colour(nullptr, 1, error);
            }
            log_with_colour(nullptr, 1, answer);
        }
    }
    return answer;
}

}  // namespace

void bind_info_execution(py::module_& m) {
    // The default command type is read from the module while this runs, so
    // native_data_access_dialect must already be set there, and a later change to it does not
    // alter the default. ask_llm is the one lookup that is on by default.
    m.def("execute_info_type_commands", &execute_info, py::arg("self"), py::arg("entity"), py::arg("command"),
          py::arg("action_specifics"), py::arg("objects"), py::arg("schema_entity_types"), py::arg("schema_relations"),
          py::arg("schema_entity_attributes"), py::arg("synonyms_df"),
          py::arg("sentence_executable_command_type") = m.attr(KS("native_data_access_dialect")),
          py::arg("execute_dw_commands") = true, py::arg("sentence_text") = "", py::arg("search_dbpedia") = false,
          py::arg("search_wikipedia") = false, py::arg("ask_llm") = true,
          "Answers a play or explain sentence: a song, an entity type's schema metadata, or a concept's explanation.");
}

}  // namespace kestrum::sorvik
