// halvik: the sentence-transformer model of the engine, loaded once per name for the process,
// from the local Hugging Face cache when the model is there. The sentence-transformers library and
// the hub client are imported at first use.
#include "kestrum/native/py_bridge.hpp"

#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "kestrum.modules.nlp.platform.halvik";

py::module_ self_module() { return py::module_::import(kModuleName); }

template <class... Args>
void log(Args&&... args) {
    try {
        self_module().attr("dw_log")(std::forward<Args>(args)...);
    } catch (py::error_already_set&) {
    }
}

std::string text_of(py::handle value) { return py::str(value); }

// The files a sentence model is made of, when the sentence-model library names them (our layer
// does, and fetches only those): a snapshot holding them counts as complete even though the hub
// lists more files for the model. None: the whole snapshot is asked for.
py::object sentence_model_file_patterns() {
    try {
        py::object library = py::module_::import("sentence_transformers");
        if (py::hasattr(library, "MODEL_FILE_PATTERNS")) return py::list(library.attr("MODEL_FILE_PATTERNS"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

py::object resolve_local_sentence_model(py::object model_name) {
    try {
        py::object hub = py::module_::import("huggingface_hub");
        return hub.attr("snapshot_download")(model_name, py::arg("local_files_only") = true,
                                             py::arg("allow_patterns") = sentence_model_file_patterns());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    log(1, "Model '" + text_of(model_name) +
               "' is not in the local HuggingFace cache; it will be downloaded (requires internet).",
        py::arg("text_color") = "RED");
    return model_name;
}

// Holds the module's threading.Lock for the whole load; acquire() waits with the GIL released, so
// a thread waiting here never blocks the loading thread's Python work.
py::object get_sentence_transformer_model(py::object model_name) {
    py::module_ self = self_module();
    py::object lock = self.attr("_sentence_model_cache_lock");
    lock.attr("acquire")();
    struct Release {
        py::object lock;
        ~Release() {
            try {
                lock.attr("release")();
            } catch (py::error_already_set&) {
            }
        }
    } release{lock};
    py::dict cache = self.attr("_sentence_model_cache");
    if (cache.contains(model_name)) return cache[model_name];
    py::object library = py::module_::import("sentence_transformers");
    log(1, "Loading sentence-transformer model '" + text_of(model_name) + "'.");
    py::object where = self.attr("resolve_local_sentence_model")(model_name);
    py::object model = library.attr("SentenceTransformer")(where);
    cache[model_name] = model;
    return model;
}

}  // namespace

PYBIND11_MODULE(halvik, m) {
    kestrum::native::module_init([&] {
        m.doc() = "The sentence-transformer model: default name, local-cache resolution, one instance per name.";
        m.attr("dw_log") = py::module_::import("kestrum.modules.nlp.platform.dremont").attr("dw_log");
        m.attr("DEFAULT_SENTENCE_MODEL_NAME") = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
        m.attr("_sentence_model_cache") = py::dict();
        m.attr("_sentence_model_cache_lock") = py::module_::import("threading").attr("Lock")();
        m.def("resolve_local_sentence_model", &resolve_local_sentence_model, py::arg("model_name"),
              "The local snapshot folder of the model when the Hugging Face cache holds it, else the name.");
        m.def("get_sentence_transformer_model", &get_sentence_transformer_model,
              py::arg("model_name") = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
              "The process-wide model loaded for `model_name` (the same object on every call).");
    });
}
