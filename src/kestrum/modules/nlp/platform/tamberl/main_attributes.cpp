// Main attributes of a model or table (the columns that read as a row's title) and the language of
// a request text.
#include "tamberl.hpp"
#include "kestrum/native/interned_text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::tamberl {

namespace {

// Column-name endings that mark a title column, best first. Id-like endings are deliberately absent.
constexpr const char* kPreferredSuffixes[] = {"_name",   "name",   "_description", "description",
                                              "_status", "status", "_type",        "type"};

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The candidates' positions in main-attribute order: first the names ending in a preferred suffix,
// by suffix priority and then candidate order, then every other name in candidate order. UTF-8
// byte suffixes are code-point suffixes, so this matches str.endswith.
std::vector<std::size_t> main_attribute_order(const std::vector<std::string>& names,
                                              const std::vector<std::string>& suffixes) {
    std::vector<std::size_t> order;
    std::vector<bool> taken(names.size(), false);
    order.reserve(names.size());
    for (const std::string& suffix : suffixes) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!taken[i] && ends_with(names[i], suffix)) {
                taken[i] = true;
                order.push_back(i);
            }
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!taken[i]) order.push_back(i);
    }
    return order;
}

py::tuple default_suffixes() {
    py::list out;
    for (const char* suffix : kPreferredSuffixes) out.append(suffix);
    return py::tuple(out);
}

// Orders the candidate names (Python texts) and keeps the first `maximum` (all when None). The
// cut is Python's slicing, so a maximum that is not a whole number or None raises TypeError.
py::object choose(const py::list& candidates, const py::object& maximum, const py::object& suffixes) {
    std::vector<std::string> names;
    names.reserve(candidates.size());
    for (py::handle name : candidates) names.push_back(py::cast<std::string>(py::str(name)));
    std::vector<std::string> wanted;
    for (py::handle suffix : suffixes) wanted.push_back(py::cast<std::string>(suffix));

    std::vector<std::size_t> order;
    {
        py::gil_scoped_release nogil;
        order = main_attribute_order(names, wanted);
    }
    py::list ranked;
    for (std::size_t i : order) ranked.append(candidates[i]);
    py::object cut = py::reinterpret_steal<py::object>(PySlice_New(Py_None, maximum.ptr(), Py_None));
    if (!cut) throw py::error_already_set();
    return ranked[cut];
}

py::object model_main_attribute_names(const py::object& model, const py::object& maximum,
                                      const py::object& suffixes) {
    if (model.is_none()) return py::list();
    py::object mapper = py::module_::import("sqlalchemy").attr(KS("inspect"))(model);
    py::set primary_keys;
    for (py::handle column : mapper.attr(KS("primary_key"))) primary_keys.add(column.attr(KS("key")));
    py::list candidates;
    for (py::handle column : mapper.attr(KS("columns"))) {
        py::object key = column.attr(KS("key"));
        if (!primary_keys.contains(key)) candidates.append(key);
    }
    return choose(candidates, maximum, suffixes);
}

py::object table_main_attribute_names(const py::object& table_name, const py::object& inspector,
                                      const py::object& maximum, const py::object& suffixes,
                                      const py::object& excluded) {
    py::list candidates;
    for (py::handle column : inspector.attr(KS("get_columns"))(table_name)) {
        py::object name = column.attr(KS("__getitem__"))("name");
        if (!excluded.contains(name)) candidates.append(name);
    }
    return choose(candidates, maximum, suffixes);
}

// langdetect loads its language profiles at the first detection, and a second thread arriving
// meanwhile would detect with a half-loaded factory. The load runs under the module's lock (a
// Python lock: waiting on it lets go of the GIL).
void ensure_language_profiles() {
    py::object init_factory = py::module_::import("langdetect.detector_factory").attr(KS("init_factory"));
    py::object lock = state("_language_profiles_lock");
    lock.attr(KS("acquire"))();
    try {
        init_factory();
    } catch (...) {
        lock.attr(KS("release"))();
        throw;
    }
    lock.attr(KS("release"))();
}

py::str detect_language(const py::object& text) {
    py::module_ langdetect = py::module_::import("langdetect");
    py::object detect = langdetect.attr(KS("detect"));
    const py::str english("en");
    if (!py::bool_(text)) return english;
    if (!py::bool_(text.attr(KS("strip"))())) return english;
    try {
        // A fixed seed makes the detector's sampling, and so its answer, the same on every call.
        langdetect.attr(KS("DetectorFactory")).attr(KS("seed")) = 0;
        ensure_language_profiles();
        return py::str(detect(text));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return english;
    }
}

}  // namespace

void bind_main_attributes(pybind11::module_& m) {
    m.attr(KS("_language_profiles_lock")) = py::module_::import("threading").attr(KS("Lock"))();
    const py::tuple suffixes = default_suffixes();
    m.def("obtain_model_main_attribute_names", &model_main_attribute_names, py::arg("model"),
          py::arg("maximum_model_main_attribute_names") = 1,
          py::arg("preferred_model_field__names_suffixes") = suffixes,
          "Keys of the non-key columns of an ORM model class in main-attribute order (columns ending "
          "in a preferred suffix first, by suffix priority, then the others), at most "
          "maximum_model_main_attribute_names of them (all when None). None gives [].");
    m.def("obtain_table_main_attribute_names", &table_main_attribute_names, py::arg("table_name"),
          py::arg("inspector"), py::arg("maximum_model_main_attribute_names") = 1,
          py::arg("preferred_model_field__names_suffixes") = suffixes,
          py::arg("excluded_column_names") = py::module_::import("builtins").attr(KS("frozenset"))(),
          "Names of the columns of a table, read through a SQLAlchemy inspector, in main-attribute "
          "order, leaving out excluded_column_names.");
    m.def("detect_language", &detect_language, py::arg("text"),
          "The language code of a text (langdetect, seeded for stable answers); \"en\" when the text "
          "is empty or blank, or the language cannot be detected.");
}

}  // namespace kestrum::tamberl
