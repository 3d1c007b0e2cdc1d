// A DB connector's password masked out of error texts (see connector_secrets.hpp).
#include "kestrum/native/connector_secrets.hpp"
#include "kestrum/native/interned_text.hpp"

#include <algorithm>

namespace kestrum::native {

namespace py = pybind11;

namespace {

bool secret_truthy(const py::handle& value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string utf8(const py::handle& value) {
    py::str text = py::str(value);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        // A text holding lone surrogates: written with backslash escapes rather than failing.
        PyErr_Clear();
        py::bytes escaped = text.attr(KS("encode"))("utf-8", "backslashreplace");
        return std::string(escaped);
    }
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<std::string> connector_password_forms(const py::object& connector) {
    std::vector<std::string> forms;
    py::object stored = py::getattr(connector, KS("database_password"), py::none());
    if (stored.is_none() || !secret_truthy(stored)) return forms;
    std::vector<py::object> secrets{stored};
    try {
        py::object revealed = py::module_::import("kestrum.modules.nlp.models").attr(KS("reveal_secret"))(stored);
        if (!revealed.is_none() && secret_truthy(revealed)) secrets.push_back(revealed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::module_ parse = py::module_::import("urllib.parse");
    for (const py::object& secret : secrets) {
        py::str text = py::str(secret);
        forms.push_back(utf8(text));
        forms.push_back(utf8(parse.attr(KS("quote"))(text, py::arg("safe") = "")));
        forms.push_back(utf8(parse.attr(KS("quote_plus"))(text)));
        forms.push_back(utf8(parse.attr(KS("quote"))(text)));
    }
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    forms.erase(std::remove(forms.begin(), forms.end(), std::string()), forms.end());
    return forms;
}

std::string mask_password_forms(std::string text, const std::vector<std::string>& forms) {
    for (const std::string& form : forms) {
        std::size_t at = 0;
        while ((at = text.find(form, at)) != std::string::npos) {
            text.replace(at, form.size(), "***");
            at += 3;
        }
    }
    return text;
}

std::string masked_error_text(const py::handle& error, const std::vector<std::string>& forms) {
    return mask_password_forms(utf8(error), forms);
}

py::object loggable_connector_error(const py::object& error, const std::vector<std::string>& forms) {
    std::string text = utf8(error);
    std::string masked = mask_password_forms(text, forms);
    if (masked == text) return error;
    try {
        return py::type::of(error)(masked);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::module_::import("builtins").attr(KS("Exception"))(masked);
    }
}

}  // namespace kestrum::native
