// Query text section parsing: clauses at one bracket level, the section table of a command, comma
// splitting within levels, variable segments. The word and level work is the C++ core of
// kestrum/native/sql_text; this file converts arguments and results and releases the GIL around it.
#include "query_text.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl {

namespace st = native::sql_text;

// Returns text as a UTF-8 copy. For other values it calls `first_method`, so the caller sees
// Python's own failure: None with "strip" raises AttributeError. An object whose method returns a
// str is accepted and that str is used; another result raises TypeError naming the type of
// `value`.
std::string text_argument(const py::handle& value, const char* first_method, const py::tuple& method_args) {
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    // Not text: fail as the text method would.
    py::object result = value.attr(first_method)(*method_args);
    if (PyUnicode_Check(result.ptr())) return result.cast<std::string>();
    throw py::type_error(std::string("expected str, got ") + Py_TYPE(value.ptr())->tp_name);
}

// Fills in the upper-case form of the words listed in `unicode_words`, using str.upper, which
// knows Unicode and may change the length ("ß" becomes "SS"). It calls the interpreter, so the GIL
// must be held.
void fill_unicode_upper(st::Words& words) {
    for (std::size_t i : words.unicode_words)
        words.upper[i] = py::str(words.words[i]).attr(KS("upper"))().cast<std::string>();
}

// Splits without the GIL, which is possible because `text` is a C++ string and no Python object is
// touched. The upper-case forms are completed only after the inner scope ends and the GIL is back,
// so callers get words that are ready for comparison.
st::Words clause_words_of(const std::string& text) {
    st::Words words;
    {
        py::gil_scoped_release release;
        words = st::clause_words(text);
    }
    fill_unicode_upper(words);
    return words;
}

// Items that are not text are skipped silently, but a value that cannot be iterated, such as None,
// raises TypeError. A plain str is iterated by character, so ",;" gives "," and ";".
std::vector<std::string> text_items(const py::handle& iterable) {
    std::vector<std::string> out;
    for (py::handle item : iterable)
        if (PyUnicode_Check(item.ptr())) out.push_back(item.cast<std::string>());
    return out;
}

namespace {

// Message of the ValueError raised before any parsing starts.
constexpr const char* kKeywordIsDelimiter =
    "Do not include the section_keyword in the section_delimiter_keywords list, or it would get an empty result.";

py::object re_module() { return py::module_::import("re"); }

// Python truthiness; what __bool__ or __len__ raise passes to the caller.
bool text_truthy(const py::handle& value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Keeps the levels that equal an integer, as Python's equality would: 2 and 2.0 both give 2, True
// gives 1, while 1.5 and text are dropped.
std::vector<long long> level_items(const py::handle& levels) {
    std::vector<long long> out;
    for (py::handle item : levels) {
        if (PyLong_Check(item.ptr())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
            // An int beyond 64 bits is dropped rather than raised; the overflow flag reports it
            // without setting a Python error.
            if (!overflow) out.push_back(v);
        } else if (PyFloat_Check(item.ptr())) {
            const double d = PyFloat_AsDouble(item.ptr());
            if (d == static_cast<double>(static_cast<long long>(d))) out.push_back(static_cast<long long>(d));
        }
    }
    return out;
}

// The list is created at full size with empty slots, and the loop fills each one before the list
// is handed out.
py::list str_list(const std::vector<std::string>& items) {
    py::list out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
    return out;
}

// Checks the arguments in Python terms first, then copies them into a ClauseQuery so that the
// clause search can run without the GIL, and finally turns each clause into a dict.
py::list obtain_query_within_level_clauses(py::object rql_string, py::object section_keyword, long long base_query_level,
                                           long long base_query_level_offset, py::object section_delimiter_keywords,
                                           py::object obtain_section_keyword_modifiers_separately,
                                           py::object split_characters, py::object level_start_characters,
                                           py::object level_end_characters) {
    const std::string text = text_argument(rql_string, "strip");
    const bool keyword_is_text = PyUnicode_Check(section_keyword.ptr());
    const std::string keyword = keyword_is_text ? section_keyword.cast<std::string>() : std::string();

    py::object delimiters = section_delimiter_keywords;
    // None and an empty collection both count as "not given" and select the default delimiters of
    // the keyword. If there are no defaults, the value stays as passed, and None then fails with
    // TypeError in the membership test below.
    if (!text_truthy(delimiters) && keyword_is_text) {
        if (auto defaults = st::default_delimiters(keyword)) delimiters = str_list(*defaults);
    }
    // Tested with Python equality, and before the return for keywords that are not text: a keyword
    // of 5 with delimiters [5] raises ValueError, while with ["WHERE"] it gives an empty list.
    const int listed = PySequence_Contains(delimiters.ptr(), section_keyword.ptr());
    if (listed < 0) throw py::error_already_set();
    if (listed == 1) throw py::value_error(kKeywordIsDelimiter);
    if (!keyword_is_text) return py::list();  // no word can equal it

    st::ClauseQuery query;
    query.keyword = keyword;
    query.base_level = base_query_level;
    query.level_offset = base_query_level_offset;
    query.delimiters = text_items(delimiters);
    query.modifiers_separately = text_truthy(obtain_section_keyword_modifiers_separately);
    query.split_chars = text_items(split_characters);
    query.start_chars = text_items(level_start_characters);
    query.end_chars = text_items(level_end_characters);

    const st::Words words = clause_words_of(text);
    std::vector<st::Clause> clauses;
    {
        py::gil_scoped_release release;
        clauses = st::obtain_clauses(words, query);
    }
    py::list result;
    for (const st::Clause& c : clauses) {
        py::dict record;
        // The caller's own keyword object goes into each record, not a copy rebuilt from UTF-8.
        record["section_keyword"] = section_keyword;
        record["section_keyword_modifiers_list"] = str_list(c.modifiers);
        record["section_keyword_with_modifiers"] = py::str(c.keyword_with_modifiers);
        record["query_clause_text"] = py::str(c.text);
        record["query_clause_words"] = str_list(c.words);
        result.append(record);
    }
    return result;
}

// Works in three steps: split and classify without the GIL, correct the codes of non-ASCII words
// with it, then parse without it.
py::dict parse_query_sections(py::object rql_string) {
    const std::string text = text_argument(rql_string, "strip");
    // The words are classified once, without the GIL; only words with non-ASCII characters take
    // their upper-case form from the interpreter.
    st::SectionTokens tokens;
    st::Sections sections;
    {
        py::gil_scoped_release release;
        tokens = st::section_tokens(text);
    }
    // These codes must be replaced before parse_sections runs, since it works from the tokens and
    // their codes.
    for (std::size_t i : tokens.unicode_words) {
        const std::string_view word = tokens.words[i];
        py::str upper = py::str(word.data(), word.size()).attr(KS("upper"))();
        tokens.codes[i] = st::section_code(upper.cast<std::string>());
    }
    {
        py::gil_scoped_release release;
        sections = st::parse_sections(tokens);
    }
    py::dict out;
    const auto& table = st::section_table();
    // `sections` runs parallel to the table, so index i names the same section in both. Every
    // keyword of the table becomes a key, and callers can look one up without testing for its
    // presence.
    for (std::size_t i = 0; i < table.size(); ++i)
        out[py::str(table[i].keyword)] = sections[i] ? py::object(py::str(*sections[i])) : py::object(py::none());
    return out;
}

py::list dw_split_text_within_levels(py::object text, py::object levels_to_split, py::object split_characters,
                                     py::object level_start_characters, py::object level_end_characters) {
    const std::vector<std::string> split = text_items(split_characters);
    const std::vector<std::string> start = text_items(level_start_characters);
    const std::vector<std::string> end = text_items(level_end_characters);
    const std::vector<long long> levels = level_items(levels_to_split);
    std::string value;
    if (PyUnicode_Check(text.ptr())) {
        value = text.cast<std::string>();
    } else {
        // For a value that is not text, picks the method call that should fail: replace with the
        // first split, start or end character, in that order, or split when all three lists are
        // empty. With "," the call is replace(",", " , "); if it returns text, that text is what
        // gets split.
        const std::string* first = !split.empty() ? &split[0] : !start.empty() ? &start[0] : !end.empty() ? &end[0] : nullptr;
        value = first ? text_argument(text, "replace", py::make_tuple(*first, " " + *first + " "))
                      : text_argument(text, "split");
    }
    std::vector<std::string> segments;
    {
        py::gil_scoped_release release;
        segments = st::split_within_levels(value, levels, split, start, end);
    }
    return str_list(segments);
}

// The match is anchored at the start only, so "MAX(X.price) AS p" gives ("X.price", "MAX"). Spaces
// inside the brackets prevent a match, and "COUNT( X )" comes back whole with None.
py::tuple dw_extract_variable_and_function(py::object select_segment) {
    py::object match = re_module().attr(KS("match"))(R"((\w+)\(([\w\.]+)\))", select_segment);
    if (match.is_none()) return py::make_tuple(select_segment, py::none());
    return py::make_tuple(match.attr(KS("group"))(2), match.attr(KS("group"))(1));
}

bool dw_is_a_variable_name(py::object word) {
    if (PyUnicode_Check(word.ptr())) return st::is_variable_name(word.cast<std::string>());
    // Anything else fails (or matches) as the regular expression does.
    return !re_module().attr(KS("match"))("^[a-zA-Z_][a-zA-Z0-9_]*$", word).is_none();
}

// Searches the output list for each item, so unhashable items work, at a cost that grows with the
// square of the length. Equal values of different types merge into the first: [1, True, 2.0, 2]
// gives [1, 2.0].
py::list dw_unique_list_of_objects(py::object list_of_objects) {
    py::list out;
    for (py::handle item : list_of_objects) {
        const int present = PySequence_Contains(out.ptr(), item.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) out.append(item);
    }
    return out;
}

}  // namespace

// For "Any X, MAX(Y.p) WHERE Z" the section is "Any X, MAX(Y.p)", and the records are X with
// function None and Y.p with function MAX.
py::list variable_segments(const py::object& sql) {
    py::object re = re_module();
    py::object flags = re.attr(KS("IGNORECASE")) | re.attr(KS("DOTALL"));
    // The lazy `.*?` ends the section at the nearest closing keyword or at the end of the text,
    // and the lookahead leaves that keyword out. DOTALL lets a section span several lines.
    py::object match = re.attr(KS("search"))(
        R"(((\bAny\b|\bWITH\b|\bSET\b|\bINSERT\b|\bGROUPBY\b|\bORDERBY\b)\s+.*?)(?=(\bGROUPBY\b|\bORDERBY\b|\bLIMIT\b|\bWHERE\b|\bWITH\b|\bBEING\b|\bHAVING\b|\bUNION\b|$)))",
        sql, flags);
    py::list out;
    if (match.is_none()) return out;
    py::object section = match.attr(KS("group"))(1).attr(KS("strip"))();
    // The captured section still begins with its opening keyword, which would otherwise stick to
    // the first variable. The word boundaries keep names such as SETTING whole, and each spelling
    // is removed once at most.
    for (const char* word : {"Any", "ANY", "SET", "INSERT", "GROUPBY", "ORDERBY", "WITH"})
        section = re.attr(KS("sub"))(std::string(R"(\b)") + word + R"(\b)", "", section, py::arg("count") = 1);
    for (py::handle piece : section.attr(KS("split"))(",")) {
        py::tuple vf = dw_extract_variable_and_function(piece.attr(KS("strip"))());
        py::dict record;
        record["variable_name"] = vf[0];
        record["function"] = vf[1];
        out.append(record);
    }
    return out;
}

void bind_query_text(pybind11::module_& m) {
    // The default tuples are created once, at binding, and shared by all calls; the function only
    // reads them. None as the delimiter default leads to the keyword's own delimiters.
    m.def("obtain_query_within_level_clauses", &obtain_query_within_level_clauses, py::arg("rql_string"),
          py::arg("section_keyword"), py::arg("base_query_level") = 0, py::arg("base_query_level_offset") = 0,
          py::arg("section_delimiter_keywords") = py::none(),
          py::arg("obtain_section_keyword_modifiers_separately") = true,
          py::arg("split_characters") = py::make_tuple(","), py::arg("level_start_characters") = py::make_tuple("("),
          py::arg("level_end_characters") = py::make_tuple(")"),
          "The clauses that follow a section keyword at one bracket level, as records.");
    m.def("parse_query_sections", &parse_query_sections, py::arg("rql_string"),
          "The text of each section of a command (None when absent), keyed by the 14 section keywords.");
    // Splits at level 1 by default, whereas the clause function above starts from level 0.
    m.def("dw_split_text_within_levels", &dw_split_text_within_levels, py::arg("text"),
          py::arg("levels_to_split") = py::make_tuple(1), py::arg("split_characters") = py::make_tuple(","),
          py::arg("level_start_characters") = py::make_tuple("("), py::arg("level_end_characters") = py::make_tuple(")"),
          "Split a text at the split characters found at the given bracket levels.");
    m.def("dw_extract_variable_and_function", &dw_extract_variable_and_function, py::arg("select_segment"),
          "(variable, function) of a select segment such as MAX(X.price); (segment, None) otherwise.");
    m.def("dw_is_a_variable_name", &dw_is_a_variable_name, py::arg("word"), "Whether a word is a variable name.");
    m.def("dw_extract_variable_segments_from_query_section", &variable_segments, py::arg("sql"),
          "The variable segments of the first select-like section of a command.");
    m.def("dw_unique_list_of_objects", &dw_unique_list_of_objects, py::arg("list_of_objects"),
          "A new list of the items, first occurrences in order (membership by equality).");
}

}  // namespace kestrum::tamberl
