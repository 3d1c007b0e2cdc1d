// The language pipeline: one spaCy pipeline per process with its text classifier, switched by the
// sentence's language; the text clean-up before parsing.
#include <set>

#include "kestrum/native/config_reads.hpp"
#include "vinsk.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::vinsk {

namespace {

// Reads the module's dict, so a name that is not bound yet gives None where state() would raise.
// The loaders rely on this before the first pipeline exists.
py::object module_value(const char* name) {
    py::dict d = self_module().attr(KS("__dict__"));
    return d.contains(name) ? py::reinterpret_borrow<py::object>(d[name]) : py::none();
}

// A pipeline fits when its own lang equals the locale; None never fits. Accuracy mode and
// classification data play no part in the test.
bool fits(const py::object& pipeline, const py::object& locale) {
    return !pipeline.is_none() && py::bool_(py::object(pipeline.attr(KS("lang"))).equal(locale));
}

// For example "en" gives en_core_web_trf with high accuracy and en_core_web_lg without. Any other
// str, and a locale that is not a str, gives "".
py::str model_name_for_locale(const py::object& locale, const py::object& high_accuracy) {
    bool high = py::bool_(high_accuracy);
    if (py::isinstance<py::str>(locale)) {
        std::string l = py::cast<std::string>(locale);
        if (l == "en") return high ? "en_core_web_trf" : "en_core_web_lg";
        if (l == "es") return high ? "es_dep_news_trf" : "es_core_news_lg";
    }
    return "";
}

// Releases a Python threading.Lock on every way out.
struct LockGuard {
    py::object lock;
    // If acquire raises, the constructor does not finish and the destructor does not run, so a
    // lock that was not obtained is not released. Waiting in Python's own lock lets other Python
    // threads run meanwhile.
    explicit LockGuard(py::object l) : lock(std::move(l)) { lock.attr(KS("acquire"))(); }
    ~LockGuard() {
        // An exception leaving a destructor would end the process, so a failing release is
        // swallowed.
        try {
            lock.attr(KS("release"))();
        } catch (...) {
        }
    }
};

// Returns the loaded pipeline when its language fits, else restores one from Redis or builds one,
// and binds the result as the module's nlp. The classification data counts only when a pipeline is
// built: a fitting or restored pipeline is returned whatever data is passed.
py::object initialize_nlp_model(const py::object& locale, const py::object& redis_db, bool cache_nlp,
                                 py::object classification_data) {
    py::object config = imported("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_obtain_config"))();
    bool high_accuracy = py::bool_(boolean_setting(config, KS("nlp"), KS("enable_nlp_using_external_libraries")));
    py::object current = module_value("nlp");
    if (fits(current, locale)) return current;

    // The check above runs without the lock, so another thread may have loaded the language while
    // this one waited; the check is repeated below to avoid a second build. The lock is not
    // reentrant, so nothing called from here on may come back for a language that is not loaded
    // yet.
    LockGuard guard(state("_nlp_model_lock"));
    current = module_value("nlp");
    if (fits(current, locale)) return current;
    py::module_ self = self_module();
    py::str loc = py::str(locale);
    // The three keys differ per locale only: "en" gives nlp_pipeline_en, nlp_config_en and
    // nlp_vocab_en.
    py::str pipeline_key = py::str("nlp_pipeline_") + loc;
    py::str config_key = py::str("nlp_config_") + loc;
    py::str vocab_key = py::str("nlp_vocab_") + loc;
    py::module_ spacy = imported("spacy");

    // redis_db defaults to None in the binding, so it may be touched only after cache_nlp has been
    // found true.
    if (cache_nlp && py::bool_(redis_db.attr(KS("exists"))(pipeline_key))) {
        log(1, "Retrieving the existing nlp pipeline in memory for language:", locale);
        py::object pipeline_bytes = redis_db.attr(KS("get"))(pipeline_key);
        py::object config_bytes = redis_db.attr(KS("get"))(config_key);
        // The blank pipeline serves only to reach a config object that can decode the stored
        // bytes. The config has to come first, since it names the language class and the
        // components to create.
        py::object blank = spacy.attr(KS("blank"))(locale);
        py::object stored = blank.attr(KS("config")).attr(KS("from_bytes"))(config_bytes);
        py::object lang_cls = spacy.attr(KS("util")).attr(KS("get_lang_class"))(stored["nlp"]["lang"]);
        // Built with the operations every loaded pipeline runs with.
        py::object restored = imported("kestrum.modules.nlp.platform.elbram")
                                  .attr(KS("built_with_pipeline_ops"))(py::cpp_function(
                                      [lang_cls, stored]() { return lang_cls.attr(KS("from_config"))(stored); }));
        // from_config creates the components and from_bytes then fills them with the stored state,
        // so the two steps cannot be exchanged.
        restored.attr(KS("from_bytes"))(pipeline_bytes);
        self.attr(KS("nlp")) = restored;
        return restored;
    }

    log(1, "", rule(79));
    log_colored("BLUE", "Creating the nlp pipeline for language:", locale);
    // Empty data gets a fresh dict, because the default argument is one dict shared by all calls.
    // Adding the placeholder label to that one would make it non-empty for every later call.
    py::dict data = py::len(classification_data) ? py::dict(classification_data) : py::dict();
    if (!py::len(classification_data)) {
        // With no data the classifier still gets one label, "no classification", with a single
        // empty example.
        py::list one;
        one.append("");
        data["no classification"] = one;
    }
    // Both configs share the same data and differ only in the model; high_accuracy picks one of
    // them below.
    py::dict offline, online, classy;
    offline["data"] = data;
    offline["model"] = "spacy";
    py::module_ halvik = imported("kestrum.modules.nlp.platform.halvik");
    online["data"] = data;
    online["model"] = halvik.attr(KS("resolve_local_sentence_model"))(halvik.attr(KS("DEFAULT_SENTENCE_MODEL_NAME")));
    py::str model_name("");
    // Only "en" and "es" get a model name and a classifier config; for other locales both stay
    // empty.
    if (py::isinstance<py::str>(locale) && (py::cast<std::string>(locale) == "en" || py::cast<std::string>(locale) == "es")) {
        model_name = state("spacy_model_name_for_locale")(locale, high_accuracy);
        classy = high_accuracy ? online : offline;
    }
    const std::string mode = high_accuracy ? "Online/Transformer" : "Offline/Spacy";
    log_colored("BLUE", "Loading model: " + std::string(model_name) + " with config mode: " + mode);
    py::object loaded;
    // A failed load is logged when it is an OSError and passed on in every case. The module's nlp
    // is not assigned yet at this point, so the previous pipeline stays bound, and the guard frees
    // the lock.
    try {
        loaded = imported("kestrum.modules.nlp.platform.elbram").attr(KS("load_spacy_model"))(model_name);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError))
            log_colored("RED", "Error: Model '" + std::string(model_name) + "' could not be loaded or downloaded automatically.");
        throw;
    }
    // The classifier is added before the pipeline is bound to the module, because other threads
    // read nlp without the lock and must not find it half equipped.
    loaded.attr(KS("add_pipe"))("classy_classification", py::arg("config") = classy);
    self.attr(KS("nlp")) = loaded;
    if (cache_nlp) {
        log(1, "Caching the nlp pipeline in Redis...");
        // All three parts are serialised before the first write, so a failure in to_bytes leaves
        // nothing stored.
        py::object b_pipeline = loaded.attr(KS("to_bytes"))();
        py::object b_config = loaded.attr(KS("config")).attr(KS("to_bytes"))();
        py::object b_vocab = loaded.attr(KS("vocab")).attr(KS("to_bytes"))();
        // setnx writes only where the key is absent, so an entry that already exists is kept.
        redis_db.attr(KS("setnx"))(pipeline_key, b_pipeline);
        redis_db.attr(KS("setnx"))(config_key, b_config);
        redis_db.attr(KS("setnx"))(vocab_key, b_vocab);
    }
    return loaded;
}

// Collects the known attribute and entity type names, has the training data made from them and
// passes it on. All of this happens before the language check in initialize_nlp_model. With
// cache_nlp false, the pipeline itself is neither read from Redis nor stored there.
py::object with_classification(const py::object& entity, const py::object& locale, const py::object& redis_db,
                               const py::object& schema_entity_attributes) {
    py::object entity_types = state("initialize_entity_types_classification")(redis_db);
    py::object attribute_types = state("initialize_attribute_types_classification")(redis_db);
    py::object data = state("train_entity_types_classification_data")(
        entity, locale, schema_entity_attributes,
        py::arg("key_attribute_types") = attribute_types["attribute_type_name"].attr(KS("tolist"))(),
        py::arg("include_entity_type_names") = entity_types["entity_type_name"].attr(KS("tolist"))());
    return state("initialize_nlp_model")(locale, redis_db, py::arg("cache_nlp") = false,
                                         py::arg("classification_data") = data);
}

// Unlike segmenter_language in lines.cpp, this raises when the entity lacks the attribute; only
// None and an empty str fall back to "en".
py::object sentence_language_attr(const py::object& entity) {
    py::object lang = entity.attr(KS("nl_sentence_language"));
    if (lang.is_none() || (py::isinstance<py::str>(lang) && py::len(lang) == 0)) return py::str("en");
    return lang;
}

// Reuses the pipeline only when the recorded locale and the pipeline's own language both equal the
// sentence's language; otherwise it goes through with_classification and records both anew.
py::tuple initialize_nlp(const py::object& entity, const py::object& redis_db,
                         const py::object& schema_entity_attributes, bool include_dbpedia) {
    py::object lang = sentence_language_attr(entity);
    py::module_ self = self_module();
    py::object current = module_value("nlp");
    py::object recorded = module_value("locale");
    py::dict d = self.attr(KS("__dict__"));
    py::object pipeline;
    // On the first call one of the names may be unbound. That leads to a load without the
    // switching message, which needs an earlier language to report.
    bool both = d.contains("nlp") && d.contains("locale");
    if (both && py::bool_(recorded.equal(lang)) && fits(current, lang)) {
        pipeline = current;
    } else {
        if (both && !py::bool_(recorded.equal(lang))) {
            log(1, "");
            log(1, "nlp pipeline: switching from language", recorded, "to", lang);
        }
        pipeline = with_classification(entity, lang, redis_db, schema_entity_attributes);
        // Recorded only after the load succeeded. If it throws, locale still names the earlier
        // language and the next call tries again.
        self.attr(KS("locale")) = lang;
        self.attr(KS("nlp")) = pipeline;
    }
    if (include_dbpedia) {
        py::object names = pipeline.attr(KS("pipe_names"));
        // spaCy refuses a second component of the same name, hence the check. The component is
        // added to the shared pipeline and stays there for later calls, also those with
        // include_dbpedia false.
        if (!names.contains("dbpedia_spotlight")) {
            py::dict config;
            py::object settings = imported("kestrum.modules.nlp.platform.tamberl").attr(KS("dw_obtain_config"))();
            py::object endpoint = settings.attr(KS("get"))("nlp", "dbpedia_spotlight_url", py::arg("fallback") = py::none());
            // With no endpoint or an empty one the key is left out, so the component uses its own
            // default.
            if (!endpoint.is_none() && py::len(endpoint)) config["dbpedia_rest_endpoint"] = endpoint;
            pipeline.attr(KS("add_pipe"))("dbpedia_spotlight", py::arg("config") = config);
        }
    }
    return py::make_tuple(pipeline, lang);
}

// A title before a person's name is no part of the name the sentence asks for ("appointments with Dr.
// Ana Costa", "Prof. Clara Costa's courses"): the abbreviations ("Dr", "Dr.", "mrs") before any word,
// the written titles ("Doctor", "Professor", "Miss") only capitalised before a capitalised word.
// Lower-cased, only the unmistakable abbreviations ("dr smith").
std::string without_titles(const std::string& text) {
    static const std::set<std::string> kAbbreviated = {"dr", "mr", "mrs", "ms", "mx", "prof", "sr", "sra", "srta", "dra"};
    static const std::set<std::string> kLowered = {"dr", "mr", "mrs", "prof"};  // "dr smith", not "5 ms for"
    static const std::set<std::string> kWritten = {"doctor", "professor", "sir", "madam", "miss", "dame",
                                                   "mister", "doctora", "profesor", "profesora", "señor", "señora"};
    // Lowers ASCII letters only and leaves the bytes of other characters alone, so "Señora"
    // becomes "señora" and is found in the set.
    auto lower = [](std::string w) {
        for (char& c : w)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return w;
    };
    auto upper_start = [](const std::string& w) { return !w.empty() && w[0] >= 'A' && w[0] <= 'Z'; };
    auto letter_start = [](const std::string& w) {
        // A set high bit marks a byte of a non-ASCII UTF-8 character, so a name such as "Álvaro"
        // counts as starting with a letter.
        return !w.empty() && ((w[0] >= 'A' && w[0] <= 'Z') || (w[0] >= 'a' && w[0] <= 'z') || (w[0] & 0x80));
    };
    // The words with where each starts.
    std::vector<std::pair<std::size_t, std::string>> words;
    // Only the space separates words, and the positions are byte offsets into the UTF-8 text, as
    // substr needs them.
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        // Trailing spaces would otherwise add an empty word, and the loop below calls back() on
        // each word.
        if (i > start) words.emplace_back(start, text.substr(start, i - start));
    }
    std::vector<std::pair<std::size_t, std::size_t>> cut;  // (from, to) spans to leave out
    // The last word has no name after it and is never cut. Writing k + 1 < size() also holds for
    // an empty list, where size() - 1 would wrap around.
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        const std::string& w = words[k].second;
        const std::string& next = words[k + 1].second;
        std::string bare = w.back() == '.' ? w.substr(0, w.size() - 1) : w;
        const std::string l = lower(bare);
        bool title = false;
        // "Dr. Ana" passes by its dot, "Dr Ana" by the capital after it, and "dr smith" because it
        // is lower-case and in kLowered. "5 ms for" meets none of the three and stays, and so does
        // "Dr. 5", whose next word starts with no letter.
        if (kAbbreviated.count(l))
            title = letter_start(next) && (w.back() == '.' || upper_start(next) || (l == bare && kLowered.count(l)));
        else if (w.back() != '.' && kWritten.count(l)) title = upper_start(w) && upper_start(next);
        // The span ends where the next word starts, so the spaces between go too: in "with Dr.
        // Ana" it is (5, 9), leaving "with Ana".
        if (title) cut.emplace_back(words[k].first, words[k + 1].first);
    }
    if (cut.empty()) return text;
    std::string out;
    std::size_t at = 0;
    // The spans are in text order and do not overlap. Titles in a row give adjoining ones: "Prof.
    // Dr. Ana" has (0, 6) and (6, 10), the second adds no text, and "Ana" remains.
    for (auto& [from, to] : cut) {
        out += text.substr(at, from - at);
        at = to;
    }
    return out + text.substr(at);
}

// A value that is not a str, and an empty or blank text, comes back without a full stop. Otherwise
// "find Dr. Ana  " becomes "find Ana."; leading blanks are kept.
py::object sanitize(const py::object& given) {
    // Has to come first: the cast to std::string below raises on a text with lone surrogates.
    py::object text = with_utf8_form(given);
    if (!py::isinstance<py::str>(text) || py::len(text) == 0 || py::bool_(text.attr(KS("isspace"))())) return text;
    py::object trimmed = text.attr(KS("rstrip"))();
    {
        std::string plain = py::cast<std::string>(trimmed);
        std::string untitled = without_titles(plain);
        if (untitled != plain) trimmed = py::str(untitled);
    }
    if (!py::bool_(trimmed.attr(KS("endswith"))(state("SENTENCE_FINAL_PUNCTUATION")))) trimmed = trimmed + py::str(".");
    return trimmed;
}

}  // namespace

// Returns the same object when UTF-8 can carry the text or when it is not a str. Otherwise it
// returns a new str in which each surrogate code point is U+FFFD, one for one, so length and
// positions stay the same.
py::object with_utf8_form(const py::object& text) {
    if (!PyUnicode_Check(text.ptr())) return text;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return text;
    PyErr_Clear();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_UCS4* points = PyUnicode_AsUCS4Copy(text.ptr());
    if (points == nullptr) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (points[i] >= 0xD800 && points[i] <= 0xDFFF) points[i] = 0xFFFD;
    }
    PyObject* replaced = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points, length);
    // The new str has its own copy of the code points, so the buffer is freed before the result is
    // checked and neither way out leaks it.
    PyMem_Free(points);
    if (replaced == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(replaced);
}

py::object boolean_setting(const py::object& settings, py::handle section, py::handle option,
                           const py::object* fallback) {
    return native::boolean_setting(
        settings, section, option, fallback,
        native::switch_on(PyModule_GetDict(self_module().ptr()), KS("_plain_setting_reads").ptr(), true));
}

void bind_pipeline(py::module_& m) {
    // False reads every flag setting through the settings object's getboolean (the plain reads from its
    // sections are checked against it).
    m.attr(KS("_plain_setting_reads")) = true;
    // One lock for the whole module, made at load, so that all callers of initialize_nlp_model
    // wait on the same one.
    m.attr(KS("_nlp_model_lock")) = py::module_::import("threading").attr(KS("Lock"))();
    // A tuple because str.endswith accepts a tuple of endings but not a list.
    m.attr(KS("SENTENCE_FINAL_PUNCTUATION")) = py::make_tuple(".", "?", "!", ":", ";", "\u2026");
    // Must be set before initialize_nlp_model is bound below, since its default argument is read
    // from here once, at that moment.
    m.attr(KS("_empty_classification_data")) = py::dict();
    py::object token_cls = py::module_::import("spacy.tokens").attr(KS("Token"));
    // spaCy keeps extensions in a registry of its own and raises when a name is set twice, so one
    // that is already there is left as it is.
    if (!py::bool_(token_cls.attr(KS("has_extension"))("dbpedia_raw_result")))
        token_cls.attr(KS("set_extension"))("dbpedia_raw_result", py::arg("default") = py::none());

    m.def("spacy_model_name_for_locale", &model_name_for_locale, py::arg("locale"), py::arg("high_accuracy"),
          "The spaCy model package of a locale and accuracy mode; the empty text for other locales.");
    m.def("initialize_nlp_model", &initialize_nlp_model, py::arg("locale"), py::arg("redis_db") = py::none(),
          py::arg("cache_nlp") = false, py::arg("classification_data") = m.attr(KS("_empty_classification_data")),
          "The process pipeline of the locale, built (with its classifier) when the loaded one is of another language.");
    m.def("initialize_nlp_model_with_classification", &with_classification, py::arg("entity"), py::arg("locale"),
          py::arg("redis_db"), py::arg("schema_entity_attributes"),
          "Trains the classification data and hands it to initialize_nlp_model.");
    m.def("initialize_nlp", &initialize_nlp, py::arg("entity"), py::arg("redis_db"), py::arg("schema_entity_attributes"),
          py::arg("include_dbpedia"), "(pipeline, locale) fitting the entity's nl_sentence_language ('en' when none).");
    m.def("sanitize_sentence_for_parsing", &sanitize, py::arg("sentence_text"),
          "The text to parse: trailing blanks removed, a title before a name left out and a full stop added "
          "when no final punctuation ends it.");
    m.def(
        "_loaded_nlp_pipeline",
        [](const py::object& locale) {
            // Reads the module without taking the lock, so it does not wait for a load in
            // progress.
            py::object current = module_value("nlp");
            return fits(current, locale) ? current : py::none();
        },
        py::arg("locale"), "The process pipeline when it is of the locale, else None; never loads.");
}

}  // namespace kestrum::vinsk
