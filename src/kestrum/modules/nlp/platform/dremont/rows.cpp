// View types, result columns and rows, SELECT-list splitting and display labels.
#include <string>
#include <string_view>
#include <vector>

#include "cells.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "sql_text.hpp"
#include "text.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

namespace {

py::object re_compile(const char* pattern, int flags) {
    return py::module_::import("re").attr(KS("compile"))(py::str(pattern), flags);
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

std::string raw_text(py::handle raw) {
    if (raw.is_none() || !truthy(raw)) return std::string();
    return str_utf8(raw);
}

}  // namespace

std::string resolve_view_type(py::handle raw) {
    std::string t = raw_text(raw);
    std::string n = cells::lower(text::strip(t));
    std::string squeezed;
    for (char c : n)
        if (c != '_' && c != '-' && c != ' ') squeezed += c;
    if (squeezed.size() >= 4 && squeezed.compare(squeezed.size() - 4, 4, "view") == 0)
        squeezed.erase(squeezed.size() - 4);
    static const std::pair<const char*, const char*> kNames[] = {
        {"primary", "primary"}, {"gallery", "gallery"}, {"image", "image"}, {"images", "image"},
        {"editabletable", "editable-table"}, {"editable", "editable-table"}, {"muledit", "editable-table"},
        {"list", "list"}, {"csv", "csv"}, {"totalsdetails", "totals-details"}, {"totaldetails", "totals-details"},
    };
    for (const auto& [from, to] : kNames)
        if (squeezed == from) return to;
    std::string stripped = text::strip(t);
    if (is_identifier(stripped)) return stripped;
    return "table";
}

// Names made unique in order: the second and later copies of a name get " (2)", " (3)", ...
py::list deduplicate_names(const py::list& names) {
    py::list out;
    py::set used;
    py::dict counts;
    for (py::handle name : names) {
        py::str base = py::str(name);
        if (!used.contains(base)) {
            used.add(base);
            counts[base] = 1;
            out.append(base);
            continue;
        }
        long k = counts.contains(base) ? counts[base].cast<long>() : 1;
        py::str candidate;
        do {
            ++k;
            candidate = py::str(base) + py::str(" (" + std::to_string(k) + ")");
        } while (used.contains(candidate));
        counts[base] = k;
        used.add(candidate);
        out.append(candidate);
    }
    return out;
}

py::tuple serialize_query_rset_rows(py::object sql_rset) {
    py::object rows_attr = attr_or(sql_rset, "rset", py::none());
    py::list rows = (!rows_attr.is_none() && truthy(rows_attr)) ? py::list(rows_attr) : py::list();
    py::list columns;
    py::object df = attr_or(sql_rset, "rset_df", py::none());
    if (!df.is_none()) {
        py::object df_columns = attr_or(df, "columns", py::none());
        if (!df_columns.is_none())
            for (py::handle c : df_columns) columns.append(py::str(c));
    }
    if (py::len(columns) == 0) {
        py::object command = attr_or(sql_rset, "query_command", py::none());
        py::object sql = (!command.is_none() && truthy(command)) ? command : py::object(py::str(""));
        py::object names = state("dw_extract_column_names_from_SQL")(sql);
        if (truthy(names))
            for (py::handle c : names) columns.append(py::str(c));
    }
    columns = deduplicate_names(columns);
    py::list out_rows;
    for (py::handle row : rows) {
        py::list values;
        // Plain tuples (the rows of a DB-API cursor) carry no mapping: no attribute look-up for them.
        if (PyTuple_CheckExact(row.ptr()) && py::len(columns) >= static_cast<size_t>(PyTuple_GET_SIZE(row.ptr()))) {
            py::dict d;
            const Py_ssize_t nv = PyTuple_GET_SIZE(row.ptr());
            Py_ssize_t i = 0;
            for (py::handle column : columns) {
                PyObject* value = i < nv ? PyTuple_GET_ITEM(row.ptr(), i) : Py_None;
                if (PyDict_SetItem(d.ptr(), column.ptr(), value) < 0) throw py::error_already_set();
                ++i;
            }
            out_rows.append(d);
            continue;
        }
        if (py::hasattr(row, KS("_mapping"))) {
            py::object mapping = row.attr(KS("_mapping"));
            py::list keys(mapping.attr(KS("keys"))());
            values = py::list(mapping.attr(KS("values"))());
            if (py::len(columns) == 0) {
                py::list names;
                for (py::handle k : keys) names.append(py::str(k));
                columns = deduplicate_names(names);
            }
        } else if (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr())) {
            values = py::list(py::reinterpret_borrow<py::object>(row));
            if (py::len(columns) == 0)
                for (size_t i = 1; i <= py::len(values); ++i) columns.append(py::str("col_" + std::to_string(i)));
        } else {
            values.append(row);
            if (py::len(columns) == 0) columns.append(py::str("value"));
        }
        for (size_t k = py::len(columns) + 1; k <= py::len(values); ++k) {
            py::str name("col_" + std::to_string(k));
            columns.append(name);
        }
        py::dict d;
        size_t nv = py::len(values), i = 0;
        for (py::handle column : columns) {
            d[column] = i < nv ? py::object(values[i]) : py::object(py::none());
            ++i;
        }
        out_rows.append(d);
    }
    return py::make_tuple(columns, out_rows);
}

py::list split_select_columns(const std::string& clause) {
    py::list pieces;
    std::string buffer;
    long depth = 0;
    for (char c : clause) {
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == ',' && depth == 0) {
            pieces.append(to_py(buffer));
            buffer.clear();
            continue;
        }
        buffer += c;
    }
    if (!buffer.empty()) pieces.append(to_py(buffer));
    return pieces;
}

namespace {

struct LabelPatterns {
    py::object as_alias, base_name;
};

const LabelPatterns& label_patterns() {
    static LabelPatterns* p = [] {
        auto* q = new LabelPatterns();
        q->as_alias = re_compile(R"re((?i)\bAS\s+(\w+)\s*$)re", 0);
        q->base_name = re_compile(R"re((?:[\w]+\.)?(\w+)\s*$)re", 0);
        return q;
    }();
    return *p;
}

// The first match of the alias pattern (a word AS, case aside, then spaces, one word and only spaces
// to the end) in ASCII text: where it starts and its word.
bool ascii_alias(std::string_view text, std::size_t& start, std::string_view& word) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (i > 0 && text::is_ascii_word(text[i - 1])) continue;
        if ((text[i] != 'a' && text[i] != 'A') || (text[i + 1] != 's' && text[i + 1] != 'S')) continue;
        std::size_t j = i + 2;
        if (!text::is_ascii_space(text[j])) continue;
        while (j < n && text::is_ascii_space(text[j])) ++j;
        std::size_t k = j;
        while (k < n && text::is_ascii_word(text[k])) ++k;
        if (k == j || !text::only_ascii_spaces(text.substr(k))) continue;
        start = i;
        word = text.substr(j, k - j);
        return true;
    }
    return false;
}

// The first match of the base-name pattern (an optional word and a dot, then one word and only spaces
// to the end) in ASCII text: its last word.
bool ascii_base_name(std::string_view text, std::string_view& name) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = i;
        while (j < n && text::is_ascii_word(text[j])) ++j;
        if (j > i && j < n && text[j] == '.') {
            std::size_t k = j + 1, m = j + 1;
            while (m < n && text::is_ascii_word(text[m])) ++m;
            if (m > k && text::only_ascii_spaces(text.substr(m))) {
                name = text.substr(k, m - k);
                return true;
            }
        }
        if (j > i && text::only_ascii_spaces(text.substr(j))) {
            name = text.substr(i, j - i);
            return true;
        }
    }
    return false;
}

}  // namespace

py::list derive_display_column_names(py::object sql_statement, py::object alias_columns, SelectList& select_list) {
    py::list aliases = alias_columns.is_none() ? py::list() : py::list(alias_columns);
    if (sql_statement.is_none() || !truthy(sql_statement) || py::len(aliases) == 0) return aliases;
    const SelectList& list = read_select_list(str_utf8(sql_statement), select_list);
    if (!list.select) return aliases;
    py::dict alias_to_base;
    const bool direct = kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()),
                                                   KS("_ascii_alias_scan").ptr(), true);
    for (const py::object& piece_obj : list.pieces) {
        py::str piece = py::reinterpret_borrow<py::str>(piece_obj);
        if (direct && PyUnicode_IS_ASCII(piece.ptr())) {
            const std::string_view text(static_cast<const char*>(PyUnicode_DATA(piece.ptr())),
                                        static_cast<std::size_t>(PyUnicode_GET_LENGTH(piece.ptr())));
            std::size_t start = 0;
            std::string_view word;
            if (!ascii_alias(text, start, word)) continue;
            const std::string_view expr = text::ascii_strip(text.substr(0, start));
            if (expr.find('(') != std::string_view::npos) continue;
            std::string_view name;
            if (!ascii_base_name(expr, name)) continue;
            std::string base = text::ascii_lower(name);
            if (base.rfind("cw_", 0) == 0) base.erase(0, 3);
            alias_to_base[to_py(text::ascii_lower(word))] = to_py(base);
            continue;
        }
        py::object am = label_patterns().as_alias.attr(KS("search"))(piece);
        if (am.is_none()) continue;
        py::object alias = am.attr(KS("group"))(1).attr(KS("lower"))();
        py::str expr = piece[py::slice(py::int_(0), am.attr(KS("start"))(), py::none())].attr(KS("strip"))();
        if (utf8(expr).find('(') != std::string::npos) continue;
        py::object bm = label_patterns().base_name.attr(KS("search"))(expr);
        if (bm.is_none()) continue;
        std::string base = utf8(bm.attr(KS("group"))(1).attr(KS("lower"))());
        if (base.rfind("cw_", 0) == 0) base.erase(0, 3);
        alias_to_base[alias] = to_py(base);
    }
    py::dict counts;
    for (auto item : alias_to_base) {
        py::object base = py::reinterpret_borrow<py::object>(item.second);
        counts[base] = (counts.contains(base) ? counts[base].cast<long>() : 0) + 1;
    }
    py::list labels;
    for (py::handle entry : aliases) {
        py::object key = py::str(entry).attr(KS("lower"))();
        if (alias_to_base.contains(key)) {
            py::object base = alias_to_base[key];
            if (counts[base].cast<long>() == 1) {
                labels.append(base);
                continue;
            }
        }
        labels.append(entry);
    }
    return labels;
}

py::list derive_display_column_names(py::object sql_statement, py::object alias_columns) {
    SelectList select_list;
    return derive_display_column_names(std::move(sql_statement), std::move(alias_columns), select_list);
}

void bind_rows(py::module_& m) {
    label_patterns();
    // False: a statement's SELECT list found and each of its items read through the select, alias and
    // base-name regexes, where ASCII text is scanned directly.
    m.attr(KS("_ascii_alias_scan")) = true;
    m.def("resolve_dashboard_view_type", [](py::object raw) { return to_py(resolve_view_type(raw)); },
          py::arg("raw"), "The canonical view type of a requested name, a custom identifier as written, or \"table\".");
    m.def("serialize_query_rset_rows", &serialize_query_rset_rows, py::arg("sql_rset"),
          "(columns, rows) of a result set: column names made unique, rows as dicts in column order.");
    m.def("_split_select_columns", [](py::object clause) { return split_select_columns(str_utf8(clause)); },
          py::arg("select_clause"), "The top-level comma-separated pieces of a SELECT list, unstripped.");
    m.def("_derive_display_column_names", py::overload_cast<py::object, py::object>(&derive_display_column_names), py::arg("sql_statement"),
          py::arg("alias_columns"), "Header labels: the bare field name behind each alias when it is unique.");
}

}  // namespace kestrum::dremont
