// Locale labels from the host front end's translation catalogue, and the title-case form of code names.
#include "grellin.hpp"

namespace kestrum::grellin {

namespace {

// Explicit ranges keep the test independent of the C locale, and bytes of 0x80 and above fail it
// whether char is signed or not.
bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// "_" becomes a space, and a space goes between a lower-case ASCII letter or digit and a following
// upper-case ASCII letter (the pattern (?<=[a-z0-9])(?=[A-Z])). ASCII bytes never occur inside a
// multi-byte UTF-8 sequence, so working on bytes is working on characters here.
std::string split_code_name(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    // Starting from NUL means a leading capital gets no space in front of it.
    char previous = '\0';
    for (char c : text) {
        // The test looks at the previous input byte, not at the last output. "first_Name"
        // therefore gets one space, since "_" is neither a letter nor a digit, and "HTTPServer"
        // stays whole because no capital in it follows a lower-case letter.
        if (ascii_upper(c) && ascii_lower_or_digit(previous)) out.push_back(' ');
        out.push_back(c == '_' ? ' ' : c);
        previous = c;
    }
    return out;
}

py::dict empty_catalog() { return py::dict(); }

// Returns the cached dict itself, not a copy, so callers must only read it. An empty dict stands
// for every case without labels, which lets the label functions test the length alone.
py::object load_catalog(const py::object& locale) {
    if (locale.is_none() || !truthy(locale)) return empty_catalog();
    py::str locale_text = py::str(locale);
    std::string code = py::cast<std::string>(locale_text);
    if (code == "en") return empty_catalog();
    // The locale becomes part of a path: only plain language codes may reach the file system.
    if (!is_locale_code(code)) return empty_catalog();
    py::module_ os = lib("os");
    py::object path = os.attr(KS("path")).attr(KS("join"))(os.attr(KS("getcwd"))(), "..", "frontend", "public", "i18n",
                                                   py::str(code + ".json"));
    // The time is taken before the file is read. If the file changes in between, the new text is
    // stored under the old time and the next call reads it again. A missing file returns before
    // the cache is written, so it is found as soon as it appears.
    py::object mtime = safe_mtime(path);
    if (mtime.is_none()) return empty_catalog();
    py::dict cache = state("_i18n_catalog_cache");
    py::object entry = cache.attr(KS("get"))(locale);
    // Entries are (mtime, catalogue) pairs. Equality is tested rather than "newer", so putting
    // back an older file also causes a reload.
    if (!entry.is_none() && entry.attr(KS("__getitem__"))(0).equal(mtime)) return entry.attr(KS("__getitem__"))(1);
    py::object catalog = empty_catalog();
    try {
        py::object file = lib("io").attr(KS("open"))(path, "r", py::arg("encoding") = "utf-8");
        py::object text;
        try {
            text = file.attr(KS("read"))();
        } catch (...) {
            file.attr(KS("close"))();
            throw;
        }
        file.attr(KS("close"))();
        py::object parsed = lib("json").attr(KS("loads"))(text);
        // Valid JSON whose top level is not an object, such as a list, leaves the catalogue empty.
        if (py::isinstance<py::dict>(parsed)) catalog = parsed;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    // A file that failed to read or parse is cached as empty too, so it is not parsed again until
    // its modification time changes.
    cache[locale] = py::make_tuple(mtime, catalog);
    return catalog;
}

// The found flag tells a missing key from a key whose stored value is None.
py::object lookup(const py::object& catalog, const py::object& key, bool& found) {
    py::dict map = catalog;
    if (map.contains(key)) {
        found = true;
        return map[key];
    }
    found = false;
    return py::none();
}

}  // namespace

py::str humanize_name(const py::object& name) {
    // UTF-8 with lone surrogates passed through, so that every Python text takes the same road.
    py::str text = py::str(name);
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) throw py::error_already_set();
    std::string spaced = split_code_name(std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
    py::object decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(spaced.data(), static_cast<Py_ssize_t>(spaced.size()), "surrogatepass"));
    if (!decoded) throw py::error_already_set();
    py::list words;
    // Python's split() without arguments drops empty parts, so repeated or outer underscores leave
    // no extra spaces. capitalize() also lowers the rest of each word: "patient_ID" becomes
    // "Patient Id".
    for (py::handle word : decoded.attr(KS("split"))()) words.append(word.attr(KS("capitalize"))());
    return py::str(" ").attr(KS("join"))(words);
}

py::object locale_label_for_entity(const py::object& name, const py::object& locale) {
    if (name.is_none() || !truthy(name)) return name;
    py::object catalog = load_catalog(locale);
    if (py::len(catalog) == 0) return name;
    bool found = false;
    py::object value = lookup(catalog, name, found);
    // The name as written wins: "MedicationRequest" is tried before "Medication Request".
    if (found) return value;
    value = lookup(catalog, humanize_name(name), found);
    return found ? value : name;
}

py::object locale_label_for_attribute(const py::object& name, const py::object& locale) {
    if (name.is_none() || !truthy(name)) return name;
    py::object catalog = load_catalog(locale);
    if (py::len(catalog) == 0) return name;
    bool found = false;
    // Unlike entity names, the raw name is not tried: "first_name" is looked up only as "First
    // Name".
    py::object value = lookup(catalog, humanize_name(name), found);
    return found ? value : name;
}

void bind_labels(py::module_& m) {
    // load_catalog asks for the cache by this same name, so the two must be changed together.
    m.attr(KS("_i18n_catalog_cache")) = py::dict();
    m.def("_load_host_i18n_catalog", &load_catalog, py::arg("locale"),
          "The host front end's translation catalogue of a locale (../frontend/public/i18n/<locale>.json "
          "from the working directory), cached by modification time; an empty map for \"en\", no locale, "
          "a locale that is no plain language code, or a missing or unusable file.");
    m.def("_humanize_name", &humanize_name, py::arg("name"),
          "The title-case label of a code name: first_name gives First Name, MedicationRequest gives "
          "Medication Request.");
    m.def("locale_label_for_entity", &locale_label_for_entity, py::arg("name"), py::arg("locale"),
          "The catalogue label of an entity type name (as it is, then humanised), else the name.");
    m.def("locale_label_for_attribute", &locale_label_for_attribute, py::arg("field_name"), py::arg("locale"),
          "The catalogue label of the humanised attribute name, else the name.");
}

}  // namespace kestrum::grellin
