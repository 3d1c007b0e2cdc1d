// elbram: spaCy pipelines by model name: the installed package, a pipeline extracted earlier into
// the per-user model cache, an installed substitute of the same language (setting
// spacy_model_substitutes), or a fresh download of the model's wheel, extracted and then loaded.
//
// Model names are plain package names (a letter, then letters, digits and "_"); anything else is
// refused before spaCy, the cache or the network is touched. Downloads go over HTTPS (plain HTTP
// only to a loopback base address, for local mirrors), are checked against a configured SHA-256
// when there is one, and are extracted into a staging folder beside the model folder that is
// renamed into place when complete, under one lock per model name: a failed or partial download
// never looks cached and two loads never extract over each other.
#include "elbram.hpp"
#include "kestrum/native/py_bridge.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The module's own import path. self_module() looks the module up under this name, so it has to
// match where the extension is installed.
constexpr const char* kModuleName = "kestrum.modules.nlp.platform.elbram";
constexpr const char* kDefaultBase = "https://github.com";

// Importing an already loaded module returns the entry in sys.modules, so this gives the live
// module object. Helpers such as the cache root are then read from its attributes at call time,
// and an attribute rebound from Python takes effect for the C++ callers too.
py::module_ self_module() { return py::module_::import(kModuleName); }
py::object state(const char* name) { return self_module().attr(::kestrum::native::interned(name)); }
py::module_ imp(const char* name) { return py::module_::import(name); }

// Logging must not break a load: a Python error raised by dw_log is caught and dropped, and the
// caller goes on as if the line had been written.
template <class... Args>
void log(Args&&... args) {
    try {
        state("dw_log")(std::forward<Args>(args)...);
    } catch (py::error_already_set&) {
    }
}

// Sets the Python error first, then throws error_already_set, which picks up the pending error.
// With the two steps swapped there would be no error to carry.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// The gate for every name that becomes a folder name, a temporary prefix or an import.
// "en_core_web_lg" passes; "", "3d_model", "en-core" and "../x" fail, as do non-str objects. With
// no dot or slash allowed, a name stays a single path component and a top-level package.
bool plain_package_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string s = py::str(name);
    // The test against 127 keeps this to ASCII, since isalpha depends on the locale. The cast to
    // unsigned char is needed because the ctype functions have undefined behaviour for negative
    // values.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])) || static_cast<unsigned char>(s[0]) > 127) return false;
    for (unsigned char c : s)
        if (c > 127 || !(std::isalnum(c) || c == '_')) return false;
    return true;
}

std::string not_found_message(py::handle name) {
    return "Model '" + std::string(py::str(name)) + "' isn't installed and there's no known download URL for it.";
}

// A setting of section nlp, or `fallback` when unset; the settings are read at every call.
std::string setting(const char* key, const char* fallback) {
    py::object cfg = imp("kestrum.modules.nlp.platform.tamberl").attr("dw_obtain_config")();
    return py::str(cfg.attr("get")("nlp", key, py::arg("fallback") = fallback));
}

// "a:b, c:d" (commas or whitespace between pairs) as pairs.
std::vector<std::pair<std::string, std::string>> pairs_setting(const char* key) {
    std::string text = setting(key, "");
    std::vector<std::pair<std::string, std::string>> out;
    std::string item;
    auto flush = [&] {
        auto colon = item.find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < item.size())
            out.emplace_back(item.substr(0, colon), item.substr(colon + 1));
        item.clear();
    };
    for (char c : text) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) flush();
        else item.push_back(c);
    }
    // The last pair has no separator after it, so it is stored only by this call.
    flush();
    return out;
}

// With duplicate keys the first pair wins. An empty result means "not configured", which cannot be
// confused with a value because pairs with an empty value are never stored.
std::string lookup_pair(const char* key, const std::string& name) {
    for (const auto& [k, v] : pairs_setting(key))
        if (k == name) return v;
    return "";
}

// The text before the first underscore: "en_core_web_lg" gives "en". Without an underscore, find
// returns npos and the whole name is the language.
std::string language_of(const std::string& name) { return name.substr(0, name.find('_')); }

// find_spec looks for a top-level package without importing it, so asking is cheap and runs none
// of the package's code.
bool installed(py::handle name) {
    return !imp("importlib.util").attr("find_spec")(name).is_none();
}

// An installed substitute of the same language for `name`, or "".
std::string substitute_for(py::handle name) {
    std::string wanted = py::str(name);
    std::string sub = lookup_pair("spacy_model_substitutes", wanted);
    // The configured value gets the same name check as a requested name before it reaches
    // find_spec. A model mapped to itself counts as having no substitute.
    if (sub.empty() || sub == wanted || !plain_package_name(py::str(sub))) return "";
    // With "en_core_web_trf:en_core_web_lg" configured, both sides have language "en" and the
    // substitute is used if it is installed. A pair such as "es_core_news_lg:en_core_web_lg" is
    // ignored. Substitutes are not chained: the substitute's own entry is not looked up.
    if (language_of(sub) != language_of(wanted) || !installed(py::str(sub))) return "";
    return sub;
}

// Only computes the path; the folder is created by download_and_extract, so a mere availability
// query leaves the disk untouched. An environment variable that is set but empty is treated as
// unset.
py::object cache_root() {
    py::module_ os = imp("os");
    py::object path = imp("pathlib").attr("Path");
    std::string platform = py::str(imp("sys").attr("platform"));
    py::object environ = os.attr("environ");
    py::object home = path.attr("home")();
    py::object base;
    // rfind with position 0 is a prefix test: "win32" matches, while "darwin", which merely
    // contains "win", falls through to its own branch.
    if (platform.rfind("win", 0) == 0) {
        py::object v = environ.attr("get")("LOCALAPPDATA");
        base = (!v.is_none() && py::len(v) > 0) ? path(v) : home;
    } else if (platform == "darwin") {
        base = home / py::str("Library") / py::str("Caches");
    } else {
        py::object v = environ.attr("get")("XDG_CACHE_HOME");
        base = (!v.is_none() && py::len(v) > 0) ? path(v) : home / py::str(".cache");
    }
    return base / py::str("kestrum") / py::str("spacy_models");
}

// The first folder under `folder` (top-down) holding both meta.json and config.cfg, or None.
py::object pipeline_folder(py::object folder) {
    py::module_ os = imp("os");
    if (!py::cast<bool>(folder.attr("is_dir")())) return py::none();
    py::object path = imp("pathlib").attr("Path");
    for (py::handle entry : os.attr("walk")(folder)) {
        py::tuple t = entry.cast<py::tuple>();
        py::list files = t[2];
        // A folder with meta.json but no config.cfg does not end the search; the walk goes on into
        // deeper folders until one has both files.
        if (!files.contains("meta.json")) continue;
        py::object dir = path(t[0]);
        if (py::cast<bool>(os.attr("path").attr("exists")(dir / py::str("config.cfg")))) return dir;
    }
    return py::none();
}

// Being cached means that a pipeline folder is found, not merely that the model's folder exists. A
// folder without one yields None, which lets download_and_extract run and replace it.
py::object extracted_model_dir(py::object name) {
    if (!plain_package_name(name)) return py::none();
    return pipeline_folder(state("_cache_root")() / name);
}

// The wheel's address on the configured download base: an address on the public release host is
// moved to the base (a mirror); any other address is used as given.
std::string on_base(const std::string& url) {
    std::string base = setting("spacy_model_download_base_url", kDefaultBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The trailing slash makes the prefix match the whole host, so a longer host name that merely
    // starts with the same text is not moved to the mirror.
    std::string origin = std::string(kDefaultBase) + "/";
    if (base.empty() || url.rfind(origin, 0) != 0) return url;
    // Starts at the origin's last character, so the slash is kept: with a base "B//" trimmed to
    // "B", the result is "B/explosion/...". This is why trailing slashes are removed from the base
    // first.
    return base + url.substr(origin.size() - 1);
}

// HTTPS, or plain HTTP to a loopback host.
void check_transport(py::handle url) {
    py::object parts = imp("urllib.parse").attr("urlsplit")(url);
    std::string scheme = py::str(parts.attr("scheme")).attr("lower")().cast<std::string>();
    if (scheme == "https") return;
    if (scheme == "http") {
        py::object host = parts.attr("hostname");
        if (!host.is_none()) {
            std::string h = py::str(host);
            if (h == "localhost") return;
            try {
                if (py::cast<bool>(imp("ipaddress").attr("ip_address")(host).attr("is_loopback"))) return;
            } catch (py::error_already_set& e) {
                // ip_address raises ValueError for a host that is a name rather than an IP
                // address. That only means "not loopback" here, so it leads to the refusal below;
                // other errors propagate.
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
    }
    // InvalidURL from requests derives from both OSError and ValueError, so a caller that handles
    // OSError for a failed download also catches the refusal.
    py::object invalid = imp("requests.exceptions").attr("InvalidURL");
    PyErr_SetObject(invalid.ptr(), py::str("Refusing to download a language model from " + std::string(py::str(url)) +
                                           ": only HTTPS (or HTTP to a loopback address) is allowed.")
                                       .ptr());
    throw py::error_already_set();
}

// The archive entry's path inside the extraction folder: drive, root and parent components dropped.
std::string safe_member(const std::string& raw) {
    std::string name = raw;
    for (char& c : name)
        if (c == '\\') c = '/';
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        // A two-character component ending in a colon is taken as a drive only while no other
        // component has been kept; later in the path it is an ordinary name.
        if (!part.empty() && part != "." && part != ".." && !(parts.empty() && part.size() == 2 && part[1] == ':'))
            parts.push_back(part);
        part.clear();
    };
    for (char c : name) {
        if (c == '/') flush();
        else part.push_back(c);
    }
    flush();
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Returns the one lock for this name, creating it at first use. The registry lock covers both the
// look-up and the insertion, so two threads asking for a new name cannot end up with different
// locks. It is released before the model's lock is acquired, so a long download does not block
// loads of other models.
py::object model_lock(py::handle name) {
    py::module_ self = self_module();
    py::object registry_lock = self.attr("_model_locks_lock");
    registry_lock.attr("acquire")();
    py::object lock;
    try {
        py::dict locks = self.attr("_model_locks");
        if (!locks.contains(name)) locks[name] = imp("threading").attr("Lock")();
        lock = locks[name];
    } catch (...) {
        registry_lock.attr("release")();
        throw;
    }
    registry_lock.attr("release")();
    return lock;
}

// Ties a Python lock to a C++ scope, so that each return and each exception in the scope releases
// it. The lock is a plain threading.Lock and not re-entrant: a thread that asks for the same model
// again while holding it would wait forever.
struct LockHold {
    py::object lock;
    explicit LockHold(py::object l) : lock(std::move(l)) { lock.attr("acquire")(); }
    ~LockHold() {
        // A destructor that lets an exception escape ends the program, so an error from release is
        // swallowed.
        try {
            lock.attr("release")();
        } catch (py::error_already_set&) {
        }
    }
};

// Streams the wheel to a temporary file while hashing it, compares the hash, then unpacks into
// staging. The temporary file is removed on both success and failure; staging belongs to the
// caller, who must remove it when this throws.
void fetch_and_unpack(const std::string& name, const std::string& url, py::object staging) {
    py::module_ os = imp("os");
    py::module_ tempfile = imp("tempfile");
    py::tuple made = tempfile.attr("mkstemp")(py::arg("suffix") = ".whl");
    // mkstemp returns an open descriptor as well as the path. The file is reopened by name below,
    // so the descriptor is closed here to avoid leaking it.
    os.attr("close")(made[0]);
    py::object tmp = made[1];
    try {
        py::object digest = imp("hashlib").attr("sha256")();
        {
            py::object fh = py::module_::import("builtins").attr("open")(tmp, "wb");
            try {
                py::object response = state("requests").attr("get")(url, py::arg("stream") = true, py::arg("timeout") = 60,
                                                                    py::arg("allow_redirects") = true);
                try {
                    // With stream=True the final response's body has not been read yet, so a
                    // refused redirect stops the download before anything is written to the
                    // temporary file.
                    for (py::handle hop : response.attr("history")) check_transport(hop.attr("url"));
                    check_transport(response.attr("url"));
                    response.attr("raise_for_status")();
                    for (py::handle chunk : response.attr("iter_content")(py::arg("chunk_size") = 1 << 20)) {
                        if (py::len(chunk) == 0) continue;
                        fh.attr("write")(chunk);
                        // Hashing each chunk as it is written avoids reading the large file a
                        // second time.
                        digest.attr("update")(chunk);
                    }
                } catch (...) {
                    response.attr("close")();
                    throw;
                }
                response.attr("close")();
            } catch (...) {
                fh.attr("close")();
                throw;
            }
            // Closing flushes the buffered data, so it has to come before the archive is opened
            // from the same path.
            fh.attr("close")();
        }
        std::string expected = lookup_pair("spacy_model_sha256", name);
        if (!expected.empty()) {
            std::string got = py::str(digest.attr("hexdigest")());
            // hexdigest gives lowercase digits, so a checksum configured in uppercase is lowered
            // to match. A model without a configured checksum skips the comparison.
            for (char& c : expected) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (got != expected)
                raise(PyExc_OSError, "The download of language model '" + name + "' from " + url +
                                         " does not match its configured SHA-256 (got " + got + ").");
        }
        // The archive is opened only after the checksum comparison, so a mismatch leaves staging
        // empty.
        py::object archive = imp("zipfile").attr("ZipFile")(tmp);
        try {
            py::object shutil = imp("shutil");
            for (py::handle info : archive.attr("infolist")()) {
                std::string member = safe_member(py::str(info.attr("filename")));
                if (member.empty()) continue;
                py::object target = staging / py::str(member);
                if (py::cast<bool>(info.attr("is_dir")())) {
                    target.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                    continue;
                }
                // An archive need not list its folders as entries of their own, so the parents are
                // created for each file.
                target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                py::object src = archive.attr("open")(info);
                py::object dst = py::module_::import("builtins").attr("open")(target, "wb");
                try {
                    shutil.attr("copyfileobj")(src, dst);
                } catch (...) {
                    dst.attr("close")();
                    src.attr("close")();
                    throw;
                }
                dst.attr("close")();
                src.attr("close")();
            }
        } catch (...) {
            archive.attr("close")();
            throw;
        }
        archive.attr("close")();
    } catch (...) {
        // A failure to remove the temporary file is ignored, so the error that ended the download
        // is the one the caller sees.
        try {
            os.attr("remove")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    try {
        os.attr("remove")(tmp);
    } catch (py::error_already_set&) {
    }
}

py::object download_and_extract(py::object name, py::object url) {
    if (!plain_package_name(name)) raise(PyExc_OSError, not_found_message(name));
    std::string model = py::str(name);
    // Taken before the cache is checked: a second thread waits here for the whole download, then
    // finds the finished folder and returns it. The lock is held until this function returns.
    LockHold hold(model_lock(name));
    py::module_ self = self_module();
    py::object ready = self.attr("_extracted_model_dir")(name);
    if (!ready.is_none()) return ready;  // another load finished it meanwhile

    log(1, "Downloading language model '" + model + "' (first use only, this can take several minutes)...",
        py::arg("text_color") = "YELLOW");
    std::string address = on_base(py::str(url));
    check_transport(py::str(address));
    py::object root = self.attr("_cache_root")();
    root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object path = imp("pathlib").attr("Path");
    py::module_ tempfile = imp("tempfile");
    py::object shutil = imp("shutil");
    // Created inside the cache root so that the final rename stays on one file system. Model names
    // start with a letter, so the leading dot keeps a staging folder from being mistaken for a
    // model's folder, and mkdtemp makes each name unique.
    py::object staging = path(tempfile.attr("mkdtemp")(py::arg("prefix") = "." + model + ".staging-", py::arg("dir") = root));
    try {
        fetch_and_unpack(model, address, staging);
        // Checked before the rename, so an archive without a usable pipeline never takes the
        // model's place in the cache.
        if (pipeline_folder(staging).is_none())
            raise(PyExc_RuntimeError, "Downloaded '" + model + "' from " + address +
                                          " but couldn't find a loadable pipeline (meta.json + config.cfg) after extracting it.");
        py::object final_dir = root / name;
        if (py::cast<bool>(final_dir.attr("exists")())) {
            // A folder left by an older, incomplete download: set it aside, then remove it.
            py::object aside = path(tempfile.attr("mkdtemp")(py::arg("prefix") = "." + model + ".old-", py::arg("dir") = root));
            // os.replace cannot put a folder over a non-empty one, so the old folder has to be
            // moved out of the way first. A rename frees the name in one step, whereas deleting in
            // place could stop half-way.
            imp("os").attr("replace")(final_dir, aside / py::str("old"));
            shutil.attr("rmtree")(aside, py::arg("ignore_errors") = true);
        }
        imp("os").attr("replace")(staging, final_dir);
    } catch (...) {
        shutil.attr("rmtree")(staging, py::arg("ignore_errors") = true);
        throw;
    }
    // Looked up again because the path found before the rename pointed into the staging folder,
    // which no longer exists under that name.
    py::object model_dir = self.attr("_extracted_model_dir")(name);
    if (model_dir.is_none())
        raise(PyExc_RuntimeError, "Downloaded '" + model + "' from " + address +
                                      " but couldn't find a loadable pipeline (meta.json + config.cfg) after extracting it.");
    log(1, "Language model '" + model + "' ready.", py::arg("text_color") = "GREEN");
    return model_dir;
}

// Tries the sources from cheapest to most costly: installed package, cache, installed substitute,
// download. A substitute therefore wins over a download, but never over the requested model's own
// cached copy.
py::object load_spacy_model(py::object name) {
    if (!plain_package_name(name)) raise(PyExc_OSError, not_found_message(name));
    py::module_ self = self_module();
    py::object spacy = self.attr("spacy");
    if (py::cast<bool>(spacy.attr("util").attr("is_package")(name))) {
        try {
            return kestrum::elbram::built_with_pipeline_ops([&] { return spacy.attr("load")(name); });
        } catch (py::error_already_set& e) {
            // An installed package that spaCy cannot load with an OSError is treated as absent,
            // and the next sources are tried. Other errors reach the caller.
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    py::object cached = self.attr("_extracted_model_dir")(name);
    if (!cached.is_none())
        return kestrum::elbram::built_with_pipeline_ops([&] { return spacy.attr("load")(cached); });
    std::string sub = substitute_for(name);
    if (!sub.empty()) {
        log(1, "Language model '" + std::string(py::str(name)) + "' is not installed; loading the installed '" + sub +
                   "' in its place.",
            py::arg("text_color") = "YELLOW");
        return kestrum::elbram::built_with_pipeline_ops([&] { return spacy.attr("load")(sub); });
    }
    // Only names in this dictionary can be downloaded. It is read from the module at each call, so
    // entries added from Python count.
    py::object url = self.attr("SPACY_MODEL_URLS").attr("get")(name);
    if (url.is_none()) raise(PyExc_OSError, not_found_message(name));
    py::object model_dir = self.attr("_download_and_extract")(name, url);
    return kestrum::elbram::built_with_pipeline_ops([&] { return spacy.attr("load")(model_dir); });
}

bool is_spacy_model_available(py::object name) {
    if (!plain_package_name(name)) return false;
    if (installed(name)) return true;
    // The order differs from load_spacy_model, which does not matter for a yes or no answer. The
    // cache comes last because it means walking folders on disk.
    if (!substitute_for(name).empty()) return true;
    return !state("_extracted_model_dir")(name).is_none();
}

}  // namespace

PYBIND11_MODULE(elbram, m) {
    kestrum::native::module_init([&] {
        m.doc() = "spaCy pipelines by name: installed, cached, substituted or downloaded.";
        // The libraries and shared tables are kept as module attributes, and the functions above
        // fetch them from there rather than from C++ globals.
        m.attr("spacy") = py::module_::import("spacy");
        m.attr("requests") = py::module_::import("requests");
        m.attr("dw_log") = py::module_::import("kestrum.modules.nlp.platform.dremont").attr("dw_log");
        py::dict urls;
        for (const char* model : {"en_core_web_trf", "en_core_web_lg", "es_dep_news_trf", "es_core_news_lg"}) {
            std::string n = model;
            // The name and version appear twice: for "en_core_web_lg" the release tag is
            // "en_core_web_lg-3.8.0" and the wheel's file name starts with the same text. A
            // version change has to be made in both places.
            urls[model] = std::string(kDefaultBase) + "/explosion/spacy-models/releases/download/" + n + "-3.8.0/" + n +
                          "-3.8.0-py3-none-any.whl";
        }
        m.attr("SPACY_MODEL_URLS") = urls;
        m.attr("_model_locks") = py::dict();
        m.attr("_model_locks_lock") = py::module_::import("threading").attr("Lock")();
        m.def("_cache_root", &cache_root, "The per-user model cache root (…/kestrum/spacy_models).");
        m.def("_extracted_model_dir", &extracted_model_dir, py::arg("model_name"),
              "The loadable pipeline folder of the model in the cache, or None.");
        m.def("_download_and_extract", &download_and_extract, py::arg("model_name"), py::arg("url"),
              "Downloads the model's wheel, extracts it into the cache and returns its pipeline folder.");
        m.def("load_spacy_model", &load_spacy_model, py::arg("model_name"),
              "The spaCy pipeline of `model_name`: installed, cached, substituted or downloaded.");
        m.def("is_spacy_model_available", &is_spacy_model_available, py::arg("model_name"),
              "True when a load would need no download (nothing is loaded or fetched).");
        kestrum::elbram::bind_matrix_ops(m);
    });
}
