// Colloquial-term definitions from the synonyms table, the quick word-prefix pre-check that needs no
// language pipeline, and the normalised form of entity type names.
#include "lurrow.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

#include <cmath>

namespace kestrum::lurrow {

namespace {

bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

// str.split() of a code-point string.
std::vector<std::u32string> split_words(const std::u32string& text) {
    std::vector<std::u32string> words;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < n && !is_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool has_column(const py::object& table, const char* name) {
    int found = PySequence_Contains(table.attr(KS("columns")).ptr(), py::str(name).ptr());
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    return found == 1;
}

// A cell as stripped text; a missing cell (None, NaN, pandas' NA) is the empty text.
py::str cell_text(const py::handle& value) {
    if (value.is_none()) return py::str("");
    if (PyUnicode_Check(value.ptr())) return strip(value);
    if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) return py::str("");
    try {
        py::object missing = py::module_::import("pandas").attr(KS("isna"))(value);
        if (PyBool_Check(missing.ptr()) && missing.ptr() == Py_True) return py::str("");
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    return strip(py::str(value));
}

bool may_contain(const py::object& sentence_text, const py::object& definitions) {
    if (definitions.is_none()) return false;
    std::u32string lowered = sentence_text.is_none() ? std::u32string() : to_u32(lower(sentence_text));
    for (py::handle definition : definitions) {
        py::object synonym = py::reinterpret_borrow<py::object>(definition)[py::str("synonym")];
        std::vector<std::u32string> words = split_words(to_u32(lower(synonym)));
        if (words.empty()) continue;
        bool present = true;
        for (const std::u32string& word : words) {
            long length = static_cast<long>(word.size());
            std::size_t prefix = static_cast<std::size_t>(std::max(length - 2, 3L));
            if (lowered.find(word.substr(0, std::min(prefix, word.size()))) == std::u32string::npos) {
                present = false;
                break;
            }
        }
        if (present) return true;
    }
    return false;
}

py::list read_colloquial_term_rows(const py::object& synonyms_df);

// grellin's file-backed synonyms tables (the values of its `_synonyms_cache`) are never changed in place: a
// changed file gives a new table. While grellin keeps such a table, its definitions are kept for the
// process with the keyword type they were read for; each call gets new dicts in a new list. The store
// holds the tables (no other table takes their address while an entry lives), is bounded and emptied
// when full, and is read and changed with the GIL held.
struct KeptRows {
    py::object table, wanted;
    std::vector<std::vector<std::pair<py::object, py::object>>> definitions;
};

std::vector<KeptRows>& kept_rows() {
    static auto* kept = new std::vector<KeptRows>();  // never destroyed: it holds Python objects
    return *kept;
}

constexpr std::size_t kKeptTables = 8;

py::list copied(const KeptRows& kept) {
    py::list out;
    for (const auto& definition : kept.definitions) {
        py::dict d;
        for (const auto& [key, value] : definition) d[key] = value;
        out.append(d);
    }
    return out;
}

}  // namespace

py::list colloquial_term_rows(const py::object& synonyms_df) {
    if (synonyms_df.is_none() ||
        PyObject_IsTrue(self_module().attr(KS("__dict__")).attr(KS("get"))("_keep_file_table_rows", true).ptr()) != 1 ||
        !native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.grellin", "_synonyms_cache", synonyms_df))
        return read_colloquial_term_rows(synonyms_df);
    py::object wanted = state("COLLOQUIAL_TERM_KEYWORD_TYPE");
    for (const KeptRows& kept : kept_rows())
        if (kept.table.ptr() == synonyms_df.ptr() && kept.wanted.ptr() == wanted.ptr()) return copied(kept);
    py::list read = read_colloquial_term_rows(synonyms_df);
    KeptRows kept{synonyms_df, wanted, {}};
    for (py::handle definition : read) {
        std::vector<std::pair<py::object, py::object>> items;
        for (auto item : py::reinterpret_borrow<py::dict>(definition))
            items.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                               py::reinterpret_borrow<py::object>(item.second));
        kept.definitions.push_back(std::move(items));
    }
    if (kept_rows().size() >= kKeptTables) {
        // Emptied in one step: the old entries are let go of after the store no longer holds them.
        std::vector<KeptRows> old;
        old.swap(kept_rows());
        kept_rows().push_back(std::move(kept));
        return read;
    }
    kept_rows().push_back(std::move(kept));
    return read;
}

namespace {

// The definitions read from the table's columns now.
py::list read_colloquial_term_rows(const py::object& synonyms_df) {
    py::list definitions;
    if (synonyms_df.is_none() || !py::hasattr(synonyms_df, KS("columns"))) return definitions;
    for (const char* column : {"keyword_type", "interpretation", "term", "synonym"})
        if (!has_column(synonyms_df, column)) return definitions;
    if (py::len(synonyms_df) == 0) return definitions;

    auto column = [&](const char* name) { return py::list(synonyms_df[py::str(name)].attr(KS("tolist"))()); };
    // The other columns are read at the first colloquial row: most tables have none.
    py::list keyword_types = column("keyword_type"), terms, synonyms, interpretations;
    bool read = false;
    py::str wanted = state("COLLOQUIAL_TERM_KEYWORD_TYPE");
    std::size_t rows = py::len(keyword_types);
    for (std::size_t i = 0; i < rows; ++i) {
        int equal = PyObject_RichCompareBool(keyword_types[i].ptr(), wanted.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (!equal) continue;
        if (!read) {
            terms = column("term");
            synonyms = column("synonym");
            interpretations = column("interpretation");
            read = true;
        }
        py::str term = cell_text(terms[i]), synonym = cell_text(synonyms[i]),
                interpretation = cell_text(interpretations[i]);
        if (py::len(term) == 0 || py::len(synonym) == 0 || py::len(interpretation) == 0) continue;
        py::dict definition;
        definition["term"] = term;
        definition["synonym"] = synonym;
        definition["interpretation"] = interpretation;
        definitions.append(definition);
    }
    return definitions;
}

}  // namespace

py::str normalized_name(const py::handle& name) {
    if (name.is_none()) return py::str("");
    std::u32string text = to_u32(lower(PyUnicode_Check(name.ptr()) ? py::reinterpret_borrow<py::str>(name)
                                                                   : py::str(name)));
    std::size_t from = 0;
    if (text.compare(0, 3, U"cw_") == 0) from = 3;
    if (text.compare(from, 3, U"dw_") == 0) from += 3;
    std::u32string out;
    out.reserve(text.size() - from);
    for (std::size_t i = from; i < text.size(); ++i)
        if (text[i] != U'_' && !is_space(text[i])) out.push_back(text[i]);
    return from_u32(out);
}

void bind_rows(py::module_& m) {
    // False reads the definitions of every table from its columns (the kept ones are checked against it).
    m.attr(KS("_keep_file_table_rows")) = true;
    m.def("colloquial_term_rows", &colloquial_term_rows, py::arg("synonyms_df"),
          "The colloquial-term definitions ({term, synonym, interpretation}) of a synonyms table, "
          "in row order.");
    m.def("may_contain_lurrow", &may_contain, py::arg("sentence_text"), py::arg("definitions"),
          "Whether the text can hold one of the defined terms (word prefixes only, no pipeline).");
    m.def("_normalized_name", &normalized_name, py::arg("name"),
          "An entity type name lower-cased, without one leading cw_ and dw_, spaces and underscores.");
}

}  // namespace kestrum::lurrow
