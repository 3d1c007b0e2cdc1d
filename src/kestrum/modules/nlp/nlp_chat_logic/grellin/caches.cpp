// The schema caches: the host-model schema per locale for the life of the process, and reflected
// connector schemas for a short time to live. Both are plain dicts in the module dict: a lookup and a
// store are single dict operations (atomic under the GIL), and no lock is held while a schema builds.
#include "grellin.hpp"

namespace kestrum::grellin {

namespace {

py::object connector_cache_key(const py::object& connector) {
    py::object eid = py::getattr(connector, KS("eid"), py::none());
    if (!eid.is_none() && !eid.equal(py::int_(0))) return eid;
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = py::getattr(connector, field, py::none());
        if (!value.is_none() && truthy(value)) return value;
    }
    return py::str("unknown");
}

py::object locale_code(const py::object& locale) {
    return locale.is_none() || !truthy(locale) ? py::object(py::str("en")) : locale;
}

py::object from_db_cached(const py::object& connector, const py::object& ttl_seconds, const py::object& locale) {
    py::module_ self = self_module();
    py::tuple key = py::make_tuple(connector_cache_key(connector), locale_code(locale));
    py::object now = self.attr(KS("_monotonic"))();
    py::dict cache = self.attr(KS("_db_schema_introspection_cache"));
    py::object entry = cache.attr(KS("get"))(key);
    if (!entry.is_none()) {
        py::object expiry = entry.attr(KS("__getitem__"))(0);
        if (truthy(expiry.attr(KS("__gt__"))(now))) return entry.attr(KS("__getitem__"))(1);
    }
    py::object triple = self.attr(KS("grellin_data_model_from_db"))(connector, py::arg("locale") = locale);
    cache[key] = py::make_tuple(now + ttl_seconds, triple);
    return triple;
}

py::object answering_ttl() {
    try {
        py::object config = py::module_::import(kTamberl).attr(KS("dw_obtain_config"))();
        return config.attr(KS("getint"))("nlp", "app_db_schema_cache_seconds", py::arg("fallback") = 60);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::int_(60);
    }
}

// ---- the answering cache ----
// Per (connector, locale): (expiry, fingerprint, tables). The fingerprint is what the tables were read
// from: the connector's database fields and its enrichment file's modification time. An entry whose
// connector changed since is dropped and built again in the answer; an expired one answers while one
// refresh per entry runs in the background under the cache's lock, and the refresh stores its tables
// only if the entry still has the fingerprint it was started for.

py::object enrichment_mtime(const py::object& connector) {
    py::object alias = py::none();
    for (const char* field : {"database_alias", "database_name"}) {
        py::object value = py::getattr(connector, field, py::none());
        if (!value.is_none() && truthy(value)) {
            alias = value;
            break;
        }
    }
    if (alias.is_none()) alias = py::str("unknown");
    py::object path = self_module().attr(KS("connector_schema_overrides_path"))(py::str(alias));
    if (path.is_none()) return py::none();
    try {
        return lib("os").attr(KS("stat"))(path).attr(KS("st_mtime_ns"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

py::tuple fingerprint(const py::object& connector) {
    py::list parts;
    for (const char* field : {"database_server_type", "host_name", "database_host_port", "database_name",
                              "database_user_name", "database_password", "database_alias"})
        parts.append(py::getattr(connector, field, py::none()));
    parts.append(enrichment_mtime(connector));
    return py::tuple(parts);
}

bool same(const py::handle& a, const py::handle& b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Ends a refresh however it ends: the entry is free to be refreshed again and the lock released.
struct RefreshClaim {
    py::object lock, key;
    py::set refreshing;
    ~RefreshClaim() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            refreshing.attr(KS("discard"))(key);
            lock.attr(KS("release"))();
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(type, value, trace);
    }
};

void refresh(const py::object& connector, const py::object& locale, const py::object& key, const py::object& print,
             const py::object& ttl) {
    py::module_ self = self_module();
    py::object lock = self.attr(KS("_answering_schema_lock"));
    lock.attr(KS("acquire"))();  // waits with the GIL released; one refresh at a time
    RefreshClaim claim{lock, key, self.attr(KS("_answering_schema_refreshing"))};
    try {
        py::object started = self.attr(KS("_monotonic"))();
        py::object tables = self.attr(KS("grellin_data_model_from_db"))(connector, py::arg("locale") = locale);
        py::dict cache = self.attr(KS("_answering_schema_cache"));
        py::object entry = cache.attr(KS("get"))(key);
        if (!entry.is_none() && same(py::tuple(entry)[1], print)) cache[key] = py::make_tuple(started + ttl, print, tables);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // The stale tables keep answering; the next expired lookup tries again.
        log(1, "grellin_data_model_for_answering: the background refresh of a connector schema failed:", e.value());
    }
}

py::object run_in_background(const py::object& work) {
    py::object context = lib("contextvars").attr(KS("copy_context"))();
    py::object thread = lib("threading").attr(KS("Thread"))(py::arg("target") = context.attr(KS("run")),
                                                            py::arg("args") = py::make_tuple(work),
                                                            py::arg("name") = "grellin-schema-refresh",
                                                            py::arg("daemon") = true);
    thread.attr(KS("start"))();
    return thread;
}

py::object for_answering(const py::object& connector, const py::object& locale) {
    py::module_ self = self_module();
    py::object ttl = answering_ttl();
    auto build = [&] { return self.attr(KS("grellin_data_model_from_db"))(connector, py::arg("locale") = locale); };
    if (!truthy(ttl.attr(KS("__gt__"))(py::int_(0)))) return build();
    py::tuple key = py::make_tuple(connector_cache_key(connector), locale_code(locale));
    py::tuple print = fingerprint(connector);
    py::dict cache = self.attr(KS("_answering_schema_cache"));
    py::object now = self.attr(KS("_monotonic"))();
    py::object entry = cache.attr(KS("get"))(key);
    if (!entry.is_none()) {
        py::tuple e(entry);
        if (!same(e[1], print)) {
            cache.attr(KS("pop"))(key, py::none());  // the connector or its enrichment file changed
        } else {
            if (truthy(e[0].attr(KS("__gt__"))(now))) return e[2];
            // Claimed under the GIL (a set's test and add run no Python code): answers never wait on the
            // lock the refreshes hold.
            py::set refreshing = self.attr(KS("_answering_schema_refreshing"));
            const bool start = !refreshing.contains(key);
            if (start) refreshing.add(key);
            if (start) {
                py::object work = py::cpp_function([connector, locale, key, print, ttl] { refresh(connector, locale, key, print, ttl); });
                try {
                    self.attr(KS("_run_in_background"))(work);
                } catch (py::error_already_set& err) {
                    refreshing.attr(KS("discard"))(key);
                    if (!is_ordinary(err)) throw;
                    log(1, "grellin_data_model_for_answering: the background refresh could not start:", err.value());
                }
            }
            return e[2];
        }
    }
    py::object tables = build();
    cache[key] = py::make_tuple(now + ttl, print, tables);
    return tables;
}

py::object in_memory_db(const py::object& self_arg, const py::object& entity, const py::object& /*redis_db*/) {
    py::module_ self = self_module();
    py::object language = entity.is_none() ? py::none() : py::getattr(entity, KS("nl_sentence_language"), py::none());
    py::object locale = locale_code(language);
    py::dict cache = self.attr(KS("_schema_cache"));
    py::object entry = cache.attr(KS("get"))(locale);
    if (!entry.is_none()) {
        log(1, "Retrieving the existing schema DataFrames in cache.");
        log(1, "Retrieved the existing schema DataFrames in cache.");
        return entry;
    }
    log(1, "Creating the schema DataFrames in cache for the first time.");
    py::tuple triple = self.attr(KS("grellin_data_model_from_apps_models"))(self_arg, entity);
    cache[locale] = triple;
    log(1, "Created the schema DataFrames in cache for the first time.");
    // The label embeddings of a newly built schema are warmed once per locale.
    py::module_::import("kestrum.modules.nlp.nlp_chat_logic.rostane")
        .attr(KS("precompute_schema_embeddings"))(triple[0], triple[1]);
    return triple;
}

}  // namespace

void bind_caches(py::module_& m) {
    m.attr(KS("_schema_cache")) = py::dict();
    m.attr(KS("_db_schema_introspection_cache")) = py::dict();
    m.attr(KS("_answering_schema_cache")) = py::dict();
    m.attr(KS("_answering_schema_refreshing")) = py::set();
    m.attr(KS("_answering_schema_lock")) = lib("threading").attr(KS("Lock"))();
    // Starts a refresh of the answering cache in a daemon thread with the caller's context (tests replace it).
    m.def("_run_in_background", &run_in_background, py::arg("work"));
    // The monotonic clock of the connector cache, in seconds (tests replace it).
    m.attr(KS("_monotonic")) = lib("time").attr(KS("monotonic"));
    m.def("_db_connector_cache_key", &connector_cache_key, py::arg("DbConnector_entity"),
          "The connector's eid when present and not 0, else its alias, else its name, else \"unknown\".");
    m.def("grellin_data_model_from_db_cached", &from_db_cached, py::arg("DbConnector_entity"),
          py::arg("ttl_seconds") = 60, py::arg("locale") = py::none(),
          "grellin_data_model_from_db, served from a per-(connector, locale) cache for ttl_seconds from the "
          "start of the build.");
    m.def("grellin_data_model_for_answering", &for_answering, py::arg("DbConnector_entity"),
          py::arg("locale") = py::none(),
          "The schema a sentence is answered against, per (connector, locale) cached for [nlp] "
          "app_db_schema_cache_seconds (60; 0 or less: built at each call). A connector whose database fields or "
          "enrichment file changed is built again at once; an expired entry answers while one background refresh "
          "replaces it.");
    m.def("grellin_data_model_in_memory_db", &in_memory_db, py::arg("self"), py::arg("entity"), py::arg("redis_db"),
          "The host-model schema of the locale of entity.nl_sentence_language (\"en\" when empty), built once "
          "per locale; a new build warms the label embeddings.");
}

}  // namespace kestrum::grellin
