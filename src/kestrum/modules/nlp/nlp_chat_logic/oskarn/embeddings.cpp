// The embedding service: one normalised float32 vector per text through the shared sentence model,
// with a label cache kept for the process, a query cache emptied when it would pass its bound, and a
// back-off after a failed model load. The caches are the module's dicts, guarded by
// `_embedding_cache_lock` (a threading.Lock) for the two map steps only.
#include "oskarn.hpp"

#include <string>

namespace kestrum::oskarn {

namespace {

constexpr const char* kHalvik = "kestrum.modules.nlp.platform.halvik";

py::object get_model() {
    py::module_ self = self_module();
    py::object failed_at = self.attr(KS("_model_failed_at"));
    py::object clock = self.attr(KS("monotonic"));
    if (!failed_at.is_none()) {
        double backoff = py::cast<double>(self.attr(KS("_MODEL_RETRY_BACKOFF_SECONDS")));
        double elapsed = py::cast<double>(clock()) - py::cast<double>(failed_at);
        if (elapsed < backoff) return py::none();
    }
    try {
        return py::module_::import(kHalvik).attr(KS("get_sentence_transformer_model"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        self.attr(KS("_model_failed_at")) = clock();
        log(1, "Semantic matching is unavailable, the sentence-transformer model could not be loaded:", error);
        return py::none();
    }
}

py::object encode(py::object model, py::object texts) {
    py::object np = state(KS("np"));
    py::object result = model.attr(KS("encode"))(texts, py::arg("convert_to_numpy") = true,
                                             py::arg("normalize_embeddings") = true,
                                             py::arg("show_progress_bar") = false);
    return np.attr(KS("asarray"))(result, py::arg("dtype") = np.attr(KS("float32")));
}

py::object embed_texts(py::object texts, py::object cache) {
    py::module_ self = self_module();
    py::object np = self.attr(KS("np"));
    py::list items;
    for (py::handle t : texts) items.append(py::str(t));
    if (items.empty()) {
        return np.attr(KS("zeros"))(py::make_tuple(0, 0), py::arg("dtype") = np.attr(KS("float32")));
    }
    bool query = py::str("query").equal(cache);
    py::dict store = self.attr(query ? "_query_embedding_cache" : "_label_embedding_cache");
    py::object lock = self.attr(KS("_embedding_cache_lock"));

    py::dict distinct;  // insertion-ordered set of the texts
    for (py::handle t : items) distinct[t] = py::none();
    py::dict local;
    {
        PyLockGuard guard(lock);
        for (auto kv : distinct) {
            PyObject* v = PyDict_GetItemWithError(store.ptr(), kv.first.ptr());
            if (v) local[kv.first] = py::reinterpret_borrow<py::object>(v);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    py::list missing;
    for (auto kv : distinct)
        if (!local.contains(kv.first)) missing.append(kv.first);

    if (!missing.empty()) {
        py::object model = self.attr(KS("_get_model"))();
        if (model.is_none()) return py::none();
        py::object matrix = self.attr(KS("_encode"))(model, missing);
        py::dict fresh;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            py::object row = matrix[py::int_(i)].attr(KS("copy"))();
            fresh[missing[i]] = row;
            local[missing[i]] = row;
        }
        PyLockGuard guard(lock);
        // Both stores are bounded, emptied when full: the label texts come from every schema answered
        // over (connectors' included), the query texts from sentences.
        std::size_t bound = py::cast<std::size_t>(
            self.attr(query ? KS("_QUERY_EMBEDDING_CACHE_MAX_ENTRIES") : KS("_LABEL_EMBEDDING_CACHE_MAX_ENTRIES")));
        if (store.size() + fresh.size() > bound) store.clear();
        PyDict_Update(store.ptr(), fresh.ptr());
    }
    py::list rows;
    for (py::handle t : items) rows.append(local[t]);
    return np.attr(KS("stack"))(rows);
}

}  // namespace

void bind_embeddings(py::module_& m) {
    m.attr(KS("EmbeddingModelUnavailable")) = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "kestrum.modules.nlp.nlp_chat_logic.oskarn.EmbeddingModelUnavailable",
        "The sentence-transformer model could not be loaded, or is in its back-off after a failed load.",
        PyExc_RuntimeError, nullptr));
    m.attr(KS("_label_embedding_cache")) = py::dict();
    m.attr(KS("_query_embedding_cache")) = py::dict();
    m.attr(KS("_QUERY_EMBEDDING_CACHE_MAX_ENTRIES")) = 2048;
    m.attr(KS("_LABEL_EMBEDDING_CACHE_MAX_ENTRIES")) = 16384;
    m.attr(KS("_embedding_cache_lock")) = py::module_::import("threading").attr(KS("Lock"))();
    m.attr(KS("_MODEL_RETRY_BACKOFF_SECONDS")) = 300;
    m.attr(KS("_model_failed_at")) = py::none();

    m.def("_get_model", &get_model,
          "The shared sentence-transformer model, or None while it is unavailable (failed now or less "
          "than _MODEL_RETRY_BACKOFF_SECONDS ago).");
    m.def("_encode", &encode, py::arg("model"), py::arg("texts"),
          "The L2-normalised embeddings of `texts`, one float32 row per text.");
    m.def("dw_embed_texts", &embed_texts, py::arg("texts"), py::arg("cache") = "label",
          "One float32 row per text (in order); only uncached texts are encoded, in one batch. "
          "cache='query' selects the query cache, anything else the label cache (each bounded). None when a "
          "text needs encoding and the model is unavailable.");
    // The embedding entry as bound at load: while it is the one in place, a text's row in the label cache
    // is the row it gives for that text.
    m.attr(KS("_own_dw_embed_texts")) = m.attr(KS("dw_embed_texts"));
}

}  // namespace kestrum::oskarn
