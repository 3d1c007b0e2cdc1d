// The Unstructured Documents corpus: local files and web pages split into chunks in a persisted vector
// store (local sentence-model embeddings), the chunks nearest a request, and the agents' document tool.
// The loaders and the store are imported inside the calls, so the module loads without them.
#include <string>
#include <vector>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Answers a request with the text of the stored chunks nearest to it, building the vector store
// first when its folder is missing or empty. retrieve_document_chunks reads the settings, picks
// the folders and URLs, and then either opens the persisted folder or hands over to build_or_open,
// which uses Corpus to turn sources into documents. LocalEmbeddings is passed to the store both
// when it is built and when it is searched, so stored and query vectors come from one model. The
// sources are read only during a build; a folder that already has entries is opened as it is.
// bind_documents exposes the pieces to Python and wraps the agents' entry point as a tool.
constexpr const char* kLoaders = "langchain_community.document_loaders";

py::object std_logger() { return loaded_module("logging").attr(KS("getLogger"))(kModuleName); }

// Reading the two class names is the whole test: a package that cannot be imported and a module
// without the name both count as unavailable. An error of another kind is passed on, so a broken
// installation is not reported as a missing one.
bool documents_capability_is_available() {
    try {
        loaded_module(kLoaders).attr(KS("PyPDFLoader"));
        loaded_module("langchain_community.vectorstores").attr(KS("Chroma"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) return false;
        if (e.matches(PyExc_AttributeError)) return false;
        throw;
    }
    return true;
}

// Holds the settings object and the loaders module for one retrieval. Both members must be set
// before a loading method runs, since loader_for takes its classes from loaders and config_get
// reads config.
struct Corpus {
    py::object config;
    py::object loaders;

    // The fallback covers a missing value (None) and a lookup that raises. An empty string is a
    // set value and comes back as it is, so callers that cannot use one must test for it, as is
    // done for the persist folder.
    py::object config_get(const char* section, const char* key, const char* fallback = "") const {
        try {
            py::object v = config.attr(KS("get"))(section, key);
            if (v.is_none()) return py::str(fallback);
            return v;
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // here and in the loading loops below.
            if (!e.matches(PyExc_Exception)) throw;
            return py::str(fallback);
        }
    }

    // Chooses by the ending of the lowercased text, so "Report.PDF" gets the PDF loader, while the
    // loader itself receives the path in its original case. None means that no ending matched, and
    // the callers treat that differently: a local file is skipped with a warning, a URL is taken
    // for a web page.
    py::object loader_for(const py::object& path_or_url) const {
        py::object lower = py::str(path_or_url).attr(KS("lower"))();
        static const std::pair<const char*, const char*> table[] = {
            {".pdf", "PyPDFLoader"}, {".csv", "CSVLoader"}, {".docx", "UnstructuredWordDocumentLoader"},
            {".pptx", "UnstructuredPowerPointLoader"}, {".xlsx", "UnstructuredExcelLoader"},
            {".md", "UnstructuredMarkdownLoader"}};
        for (const auto& [ending, name] : table)
            if (truthy(lower.attr(KS("endswith"))(ending))) return loaders.attr(name)(path_or_url);
        return py::none();
    }

    // Works in two passes: the walk first queues a loader for each supported file, then each
    // loader is run. A loader whose load() fails is logged and passed over, so one unreadable file
    // does not cost the others.
    py::list load_documents(const py::list& directories) const {
        py::object os = loaded_module("os");
        py::object logger = std_logger();
        std::vector<py::object> queued;
        for (py::handle dir : directories) {
            // Empty entries and folders that do not exist are passed over silently, so a
            // configured folder may be absent.
            if (!truthy(dir) || !truthy(os.attr(KS("path")).attr(KS("isdir"))(dir))) continue;
            for (py::handle entry : os.attr(KS("walk"))(dir)) {
                // os.walk yields (folder, subfolders, files): item 0 is the folder being visited
                // and item 2 its file names, which must be joined to be opened.
                py::tuple walked = py::reinterpret_borrow<py::tuple>(entry);
                for (py::handle file : walked[2]) {
                    py::object path = os.attr(KS("path")).attr(KS("join"))(walked[0], file);
                    py::object loader = loader_for(path);
                    if (loader.is_none()) logger.attr(KS("warning"))(py::str("Skipping unsupported file type: ") + py::str(path));
                    else queued.push_back(loader);
                }
            }
        }
        py::list documents;
        for (const py::object& loader : queued) {
            py::object name = py::type::of(loader).attr(KS("__name__"));
            try {
                py::list loaded = loader.attr(KS("load"))();
                for (py::handle d : loaded) documents.append(d);
                logger.attr(KS("info"))(py::str("Loaded " + std::to_string(py::len(loaded)) + " pages from ") + py::str(name));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                logger.attr(KS("error"))(py::str("Error loading document with ") + py::str(name) + py::str(": ") + py::str(e.value()));
            }
        }
        return documents;
    }

    // URLs with a known file ending are loaded one at a time, each with its own error handling.
    // The rest are gathered in pages and given to a single web loader at the end, so documents
    // from web pages follow those from files, whatever the order of the settings.
    py::list load_documents_from_urls(const py::list& urls) const {
        py::object logger = std_logger();
        py::list documents, pages;
        for (py::handle url : urls) {
            py::object loader = loader_for(py::reinterpret_borrow<py::object>(url));
            if (loader.is_none()) {
                pages.append(url);
                continue;
            }
            try {
                py::list loaded = loader.attr(KS("load"))();
                for (py::handle d : loaded) documents.append(d);
                logger.attr(KS("info"))(py::str("Loaded " + std::to_string(py::len(loaded)) + " docs from URL ") + py::str(url));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                logger.attr(KS("error"))(py::str("Error loading document from URL ") + py::str(url) + py::str(": ") + py::str(e.value()));
            }
        }
        // With no pages the web loader is not even looked up. If its load() raises, no page of the
        // batch is added, but the documents already gathered from file URLs are kept.
        if (py::len(pages) > 0) {
            try {
                py::list loaded = loaded_module(kLoaders).attr(KS("UnstructuredURLLoader"))(py::arg("urls") = pages).attr(KS("load"))();
                for (py::handle d : loaded) documents.append(d);
                logger.attr(KS("info"))(py::str("Loaded " + std::to_string(py::len(loaded)) + " docs from " +
                                            std::to_string(py::len(pages)) + " web page URL(s)"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                logger.attr(KS("error"))(py::str("Error loading web-page URLs ") + py::repr(pages) + py::str(": ") + py::str(e.value()));
            }
        }
        return documents;
    }
};

// The local sentence model as the store's embeddings client (query and documents embedded alike).
struct LocalEmbeddings {
    // The model is asked for at each use and not held here, so creating a LocalEmbeddings loads
    // nothing.
    py::object model() const { return neighbour("kestrum.modules.nlp.platform.halvik", "get_sentence_transformer_model")(); }
    py::list embed_documents(const py::list& texts) const {
        // An empty batch returns before the model is requested.
        if (py::len(texts) == 0) return py::list();
        return model().attr(KS("encode"))(texts).attr(KS("tolist"))();
    }
    // A query is embedded as a batch of one and its single row is returned, which keeps it on the
    // same path as the documents; distances between the two mean nothing unless both are encoded
    // alike.
    py::list embed_query(const py::object& text) const {
        py::list one;
        one.append(text);
        return embed_documents(one)[0];
    }
};

bool folder_has_entries(const py::object& folder) {
    py::object os = loaded_module("os");
    // The order matters: listdir raises for a folder that does not exist, so isdir must be asked
    // first. An existing but empty folder counts as no store.
    return truthy(os.attr(KS("path")).attr(KS("isdir"))(folder)) && py::len(os.attr(KS("listdir"))(folder)) > 0;
}

// The embeddings must be of the same model that built the folder, because the stored vectors are
// compared with the new query's vector.
py::object open_store(const py::object& chroma, const py::object& folder, const py::object& embeddings) {
    log(1, "Chroma DB already exists. Loading the existing vector store...");
    py::object store = chroma(py::arg("persist_directory") = folder, py::arg("embedding_function") = embeddings);
    log(1, "Vector store loaded. Document count: ", store.attr(KS("_collection")).attr(KS("count"))());
    return store;
}

// Builds the store into a fresh sibling folder and renames it into place, under the folder's lock (in
// this process and across processes), so a build cut short never leaves a folder that opens.
py::object build_or_open(const Corpus& corpus, const py::object& chroma, const py::object& splitter_type,
                         const py::object& folder, const py::object& embeddings, const py::list& directories,
                         const py::list& urls) {
    py::object os = loaded_module("os");
    // The locks are keyed by the absolute path, so "./chroma_db" and "chroma_db" in one working
    // directory share a lock.
    py::object absolute = os.attr(KS("path")).attr(KS("abspath"))(folder);
    py::object lock = loaded_module("kestrum.modules.nlp.platform.file_locks").attr(KS("lock_for"))(absolute);
    py::object store = py::none();
    with_block(lock, [&](const py::object&) {
        with_block(loaded_module("kestrum.modules.nlp.platform.file_locks").attr(KS("os_lock"))(absolute), [&](const py::object&) {
            // Asked again under the locks: another thread or process may have finished the build
            // while this one waited. The return leaves only this lambda; the store reaches the
            // caller through the captured variable.
            if (folder_has_entries(folder)) {
                store = open_store(chroma, folder, embeddings);
                return;
            }
            log(1, "Chroma DB does not exist. Creating a new one...");
            py::list documents = corpus.load_documents(directories);
            for (py::handle d : corpus.load_documents_from_urls(urls)) documents.append(d);
            log(1, "Number of loaded documents: ", py::len(documents));
            py::list dirs_shown;
            for (py::handle d : directories) dirs_shown.append(d);
            log(1, py::str("Document sources \u2014 local dirs: ") + py::repr(dirs_shown) + py::str("; URLs: ") +
                       py::str(std::to_string(py::len(urls))));
            // Sizes are in characters. An unbroken text of 1900 characters gives two chunks, 0 to
            // 999 and 900 to 1899, so a passage cut at a boundary keeps up to 100 characters of
            // its context.
            py::object splitter = splitter_type(py::arg("chunk_size") = 1000, py::arg("chunk_overlap") = 100);
            py::list chunks = splitter.attr(KS("split_documents"))(documents);
            std_logger().attr(KS("info"))(py::str("Number of chunks: " + std::to_string(py::len(chunks))));
            py::object parent = os.attr(KS("path")).attr(KS("dirname"))(absolute);
            os.attr(KS("makedirs"))(parent, py::arg("exist_ok") = true);
            // The temporary folder is made beside the target, which keeps the later rename within
            // one file system. The parent has to exist by now, hence the makedirs before it.
            py::object temp = loaded_module("tempfile").attr(KS("mkdtemp"))(
                py::arg("prefix") = py::str(os.attr(KS("path")).attr(KS("basename"))(absolute)) + py::str(".building-"),
                py::arg("dir") = parent);
            try {
                py::object built = chroma.attr(KS("from_documents"))(py::arg("documents") = chunks, py::arg("embedding") = embeddings,
                                                                 py::arg("persist_directory") = temp);
                (void)built;
                // Only an empty folder can be here, as one with entries was opened above. rmdir
                // refuses a folder that has content, so nothing stored can be deleted by this
                // step.
                if (truthy(os.attr(KS("path")).attr(KS("isdir"))(absolute))) os.attr(KS("rmdir"))(absolute);
                os.attr(KS("replace"))(temp, absolute);
            } catch (...) {
                // The half-built folder is removed on a failure of any kind, C++ exceptions
                // included, and the error goes on to the caller. Errors of the removal are ignored
                // so that they do not hide the first one.
                loaded_module("shutil").attr(KS("rmtree"))(temp, py::arg("ignore_errors") = true);
                throw;
            }
            // Opened anew from the final path, because the object built above was given the
            // temporary folder, which no longer exists under that name.
            store = chroma(py::arg("persist_directory") = folder, py::arg("embedding_function") = embeddings);
            log(1, "Vector store created and documents loaded. Document count: ", store.attr(KS("_collection")).attr(KS("count"))());
        });
    });
    return store;
}

// Results come back as one text. An empty search gives a fixed sentence instead of an error, so a
// caller cannot tell by type whether anything was found.
py::str retrieve_document_chunks(const py::object& llm_request, const py::object& source_urls_filter, int k) {
    log(1, "");
    log(1, kRule);
    log_coloured(1, "GREEN", "Answering the ask with LLM using documents:", llm_request);
    log(1, kRule);
    log(1, "");
    Corpus corpus;
    corpus.loaders = loaded_module(kLoaders);
    py::object splitter_type = loaded_module("langchain_text_splitters").attr(KS("RecursiveCharacterTextSplitter"));
    py::object chroma = loaded_module("langchain_community.vectorstores").attr(KS("Chroma"));
    corpus.config = settings();
    py::object os = loaded_module("os");

    py::list urls;
    py::object raw_urls = corpus.config_get("documents", "document_source_urls");
    // Line breaks of every style become commas before the split, and blanks are dropped. For
    // example "a.pdf\r\nb.csv, ,c" gives "a.pdf", "b.csv" and "c".
    for (py::handle item : py::str(raw_urls).attr(KS("replace"))("\r\n", ",").attr(KS("replace"))("\n", ",").attr(KS("replace"))("\r", ",").attr(KS("split"))(",")) {
        py::object trimmed = item.attr(KS("strip"))();
        if (truthy(trimmed)) urls.append(trimmed);
    }
    // An empty setting leaves out the local folder, whereas an empty persist folder falls back to
    // the default, since the store needs somewhere to live.
    py::object documents_dir = py::str(corpus.config_get("documents", "documents_dir", "assets/documents/")).attr(KS("strip"))();
    py::object persist = py::str(corpus.config_get("documents", "chroma_persist_dir", "./chroma_db")).attr(KS("strip"))();
    if (!truthy(persist)) persist = py::str("./chroma_db");
    py::list directories;
    if (truthy(documents_dir)) directories.append(documents_dir);
    // Two dirname calls go from the module's file to the folder above its own: "/a/b/m.so" gives
    // "/a". Moving the module to another depth would change where the help folder is looked for.
    py::object nlp_folder = os.attr(KS("path")).attr(KS("dirname"))(os.attr(KS("path")).attr(KS("dirname"))(
        os.attr(KS("path")).attr(KS("abspath"))(loaded_module(kModuleName).attr(KS("__file__")))));
    py::object help = os.attr(KS("path")).attr(KS("join"))(nlp_folder, "config", "help");
    if (truthy(os.attr(KS("path")).attr(KS("isdir"))(help)) && !directories.contains(help)) directories.append(help);

    py::object embeddings = py::cast(LocalEmbeddings());
    py::object store;
    // The usual case takes no lock. That works because a build is renamed into place only when
    // complete, so a folder with entries is a finished store; build_or_open repeats the test under
    // its locks.
    if (folder_has_entries(persist)) store = open_store(chroma, persist, embeddings);
    else store = build_or_open(corpus, chroma, splitter_type, persist, embeddings, directories, urls);
    if (store.is_none())
        return py::str("Sorry, an error occurred and the document database could not be loaded or created.");
    py::list results;
    // None and an empty list both mean no restriction; an empty list is not a filter that matches
    // nothing.
    if (!source_urls_filter.is_none() && truthy(source_urls_filter)) {
        py::dict in, filter;
        // Chroma's "$in" keeps chunks whose "source" metadata equals one of the listed values, so
        // the URLs must be written exactly as they were stored.
        in["$in"] = py::list(source_urls_filter);
        filter["source"] = in;
        results = store.attr(KS("similarity_search"))(llm_request, py::arg("k") = k, py::arg("filter") = filter);
    } else {
        results = store.attr(KS("similarity_search"))(llm_request, py::arg("k") = k);
    }
    log(1, "Number of search results: ", py::len(results));
    if (py::len(results) == 0) return py::str("Sorry, I couldn't find a relevant answer in the documents.");
    py::list texts;
    for (py::handle r : results) texts.append(r.attr(KS("page_content")));
    return py::str(" ").attr(KS("join"))(texts);
}

py::str ask_documents_tool(const std::string& llm_request) {
    // The scope variable is read when the tool runs, so the search follows the URLs in force for
    // that call and the agent passes only the request.
    return own("_retrieve_document_chunks")(llm_request, py::arg("source_urls_filter") =
                                                             own("_document_scope_urls_var").attr(KS("get"))(),
                                            py::arg("k") = 5);
}

}  // namespace

void bind_documents(py::module_& m) {
    // This registration is what lets retrieve_document_chunks cast a LocalEmbeddings to a Python
    // object; without it the cast fails. The method names are those LangChain stores call on an
    // embeddings object.
    py::class_<LocalEmbeddings>(m, "_LocalEmbeddings", "The local sentence model as the document store's embeddings.")
        .def(py::init<>())
        .def("embed_documents", &LocalEmbeddings::embed_documents, py::arg("texts"))
        .def("embed_query", &LocalEmbeddings::embed_query, py::arg("text"));
    m.def("documents_capability_is_available", &documents_capability_is_available,
          "True when the document loaders and the vector store can be imported.");
    m.def("_retrieve_document_chunks", &retrieve_document_chunks, py::arg("llm_request"),
          py::arg("source_urls_filter") = py::none(), py::arg("k") = 5,
          "The k chunks of the document corpus nearest the request (only those of the given source URLs when "
          "any), joined by one space; the store is built on first use.");
    m.def("ask_asks_about_documents_to_llm", &ask_documents_tool, py::arg("llm_request"),
          "Provides functionality to ask asks about documents to a large language model (LLM).\n\n"
          "This tool facilitates interaction with a large language model by letting\n"
          "users pose asks about provided document data. It processes the user's\n"
          "input ask in context with the document and returns the response\n"
          "produced by the LLM. Its usage is intended for scenarios where document-specific\n"
          "ask answering is required.\n\n"
          "Always use this tool if the request asks to answer the ask based on our documents or our documents database.\n\n"
          "Input:\n"
          "- llm_request: a string containing the ask to be asked about the document data.\n\n"
          "Output:\n"
          "- answer_content: a string with the answer to the ask.\n\n"
          "llm_request: The request or ask to be posed to the LLM.\n\n"
          ":return: A response from the large language model based on the input asks\n"
          "         and provided document context.\n"
          ":rtype: str");
    // Replaces the plain function by its wrapped form under the same name. It has to follow the
    // def above, and the module must already hold "tool".
    m.attr(KS("ask_asks_about_documents_to_llm")) = m.attr(KS("tool"))(m.attr(KS("ask_asks_about_documents_to_llm")));
}

}  // namespace kestrum::quavel
