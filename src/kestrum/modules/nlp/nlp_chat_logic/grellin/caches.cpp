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

py::object for_answering(const py::object& connector, const py::object& locale) {
    py::object alias = py::getattr(connector, KS("database_alias"), py::none());
    if (is_text(alias) && utf8(alias) == "local_app_db")
        return self_module().attr(KS("grellin_data_model_from_db_cached"))(connector, py::arg("ttl_seconds") = answering_ttl(),
                                                                      py::arg("locale") = locale);
    return self_module().attr(KS("grellin_data_model_from_db"))(connector, py::arg("locale") = locale);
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
          "The schema a sentence is answered against: the host database's, cached for "
          "[nlp] app_db_schema_cache_seconds (60), for local_app_db; built live for any other connector.");
    m.def("grellin_data_model_in_memory_db", &in_memory_db, py::arg("self"), py::arg("entity"), py::arg("redis_db"),
          "The host-model schema of the locale of entity.nl_sentence_language (\"en\" when empty), built once "
          "per locale; a new build warms the label embeddings.");
}

}  // namespace kestrum::grellin
