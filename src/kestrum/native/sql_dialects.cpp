#include "kestrum/native/sql_dialects.hpp"

namespace kestrum::native {

py::object resolve_sql_dialect(py::handle dialect) {
    if (dialect.is_none()) {
        return py::module_::import("corvane_framework.db").attr("get_engine")().attr("dialect");
    }
    if (py::isinstance<py::str>(dialect)) {
        std::string text = py::cast<std::string>(dialect);
        if (text.find("://") == std::string::npos) text += "://";
        py::object url = py::module_::import("sqlalchemy.engine").attr("make_url")(text);
        py::dict kwargs;
        kwargs["paramstyle"] = "named";
        return url.attr("get_dialect")()(**kwargs);
    }
    return py::reinterpret_borrow<py::object>(dialect);
}

namespace {

std::string preparer_call(py::handle dialect, std::string_view name, const char* method) {
    py::object resolved = resolve_sql_dialect(dialect);
    py::object preparer = resolved.attr("identifier_preparer");
    return py::cast<std::string>(preparer.attr(method)(py::str(name.data(), name.size())));
}

}  // namespace

std::string quote_sql_identifier(py::handle dialect, std::string_view name) {
    return preparer_call(dialect, name, "quote");
}

std::string quote_sql_identifier_always(py::handle dialect, std::string_view name) {
    return preparer_call(dialect, name, "quote_identifier");
}

QuoteStyle quote_style_for_dialect(py::handle dialect) {
    py::object resolved = resolve_sql_dialect(dialect);
    const std::string name = py::cast<std::string>(py::str(py::getattr(resolved, "name", py::str(""))));
    if (name == "postgresql") return QuoteStyle::Postgres;
    if (py::bool_(py::getattr(resolved, "_backslash_escapes", py::bool_(false)))) {
        return QuoteStyle::BackslashEscapes;
    }
    return QuoteStyle::Standard;
}

std::string quote_sql_string(py::handle dialect, std::string_view value) {
    return quote_string_literal(value, quote_style_for_dialect(dialect));
}

}  // namespace kestrum::native
