// The native-syntax sentence shape for prompts, the locale's synonyms table and the block of words the
// parser recognises for each grammatical concept.
#include <map>
#include <set>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "synonyms.hpp"

namespace kestrum::kelvane {

namespace {

// 2,283 characters, nine lines, no line break at the end.
constexpr const char* kReference = R"KV(Native answering method sentence shape (phrase sentences this way so the deterministic SVO/SRO parser can answer them WITHOUT an LLM -- but ONLY using the exact recognized vocabulary words listed separately below, never invented words even if they are perfectly correct language otherwise):
- Shape: '<action verb> <object/model>', optionally 'having <field> <operator> <value>', 'delimited to <related model> having <field> <operator> <value>', '<ordering keyword> the <field>', and '<row-limit keyword> <n>' for row limits.
- Use the target schema's own model and field names exactly (its real field name, not a casual paraphrase of it).
- Chain multiple DISTINCT actions (e.g. a query followed by a separate chart/summarize action) in one sentence with '. Then '.
- NEVER put a period between a sentence's main action and its own filtering, ordering, grouping, or first/last-N-rows modifiers -- a period always starts a completely new, independent sentence for the native parser, so anything after it is answered with NO memory of what came before and the modifier is silently dropped. Keep all of these in the SAME sentence as the action they modify, joined by a comma.
  Incorrect: 'List all projects and their tasks. Order them by start date.'
  Correct: 'List all projects and their tasks, ordering the start date.'
- NEVER refer to a record as 'this record', 'the current record', or similar page-context language -- a suggested sentence becomes a brand new, standalone question with no memory of which page it was suggested from, so the native parser has nothing to resolve 'this' against and the request silently fails. Always state the model and its primary key value explicitly instead, e.g. 'Find the sales record, which has the eid 1.' or 'Find the product with the ID 3.' or 'Find the product and its ID 7.' -- always spell a primary key field literally named 'id' in UPPERCASE ('ID') even mid-sentence; the parser's tokenizer splits the lowercase word 'id' into two separate letters and can never match it as a field name, but 'ID' and other PK field names like 'eid' tokenize correctly as-is.
Example (English): 'Find the task that have the highest work hours, which have their project, which project's name is similar to website redesign, ordering the team member.')KV";

// Produces the grammar text for prompts and turns synonyms tables into C++ rows. For the
// vocabulary block, a locale's table is loaded, read out by read_synonyms and printed under this
// header, one line per keyword type. Read-outs are cached by the identity of the Python table in a
// process-wide list, which relies on the GIL for its protection. A table that is absent, empty or
// failed to load ends as an empty string, not as an error.
constexpr const char* kVocabularyHeader = "Recognized native-syntax vocabulary for this language (the parser ONLY recognizes these exact words for each concept below -- always use one of the bracketed words verbatim, never a different word or phrase for that concept, even a synonymous or grammatically correct one):";

// The order here is the order of the lines in the prompt; rows of a keyword type not listed here
// are left out of it.
constexpr const char* kPromptKeywordTypes[] = {
    "action_to_execute",  "limit_operand", "comparison_operand",           "order_type",
    "conjunction_operand", "group_type",   "attribute_aggregate_modifier", "special_date_operand",
};

// The Python string is made on the first call and stored as a module attribute; later calls return
// that same object for as long as the attribute is not None.
py::object native_syntax_reference_snippet() {
    py::object kept = own("_NATIVE_SYNTAX_REFERENCE");
    if (!kept.is_none()) return kept;
    py::str text(kReference);
    set_own("_NATIVE_SYNTAX_REFERENCE", text);
    return std::move(text);
}

// A load that raises an Exception and a table without rows both come back as None, so callers have
// a single case to test.
py::object load_synonyms_df(const py::object& locale) {
    py::object table;
    try {
        py::object initialize = native::import_name(kGrellin, "initialize_synonyms");
        table = initialize(locale, py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = error_text(e);
        // Both texts are made before logging, so the lambda holds plain C++ strings and no Python
        // object.
        std::string name = text_of(locale);
        log1([name, message] { return "kelvane: could not load synonyms for locale " + name + ": " + message; });
        return py::none();
    }
    // None has to be tested first, since len(None) raises a TypeError.
    if (table.is_none() || py::len(table) == 0) return py::none();
    return table;
}

// The rows (show, display) and (show, list) of type action_to_execute give the line "-
// action_to_execute: show = [display, list]". Further terms follow on the same line after "; ".
py::str load_synonym_vocabulary(const py::object& locale) {
    py::object table = own("_load_synonyms_df")(locale);
    if (table.is_none()) return py::str("");
    // The shared pointer keeps the rows alive through the loops below, even if the cache drops
    // this table meanwhile.
    std::shared_ptr<const SynonymTable> read = read_synonyms(table);
    const SynonymTable& synonyms = *read;
    std::string out;
    int lines = 0;
    for (const char* type : kPromptKeywordTypes) {
        // The ordered map and set sort terms and words and remove duplicates, so the prompt text
        // does not change when the same rows come in another order.
        std::map<std::string, std::set<std::string>> terms;
        for (const SynonymRow& row : synonyms.rows) {
            if (row.kind == type) terms[row.term].insert(row.synonym);
        }
        if (terms.empty()) continue;
        std::string line = std::string("- ") + type + ": ";
        bool first_term = true;
        for (const auto& [term, words] : terms) {
            if (!first_term) line += "; ";
            line += term + " = [";
            bool first_word = true;
            for (const std::string& word : words) {
                if (!first_word) line += ", ";
                line += word;
                first_word = false;
            }
            line += "]";
            first_term = false;
        }
        // The break goes before each line, so the header can be joined directly and the text has
        // no line break at its end.
        out += "\n" + line;
        ++lines;
    }
    // A header with no words below it would tell the model to choose from nothing, so the whole
    // block is dropped.
    if (lines == 0) return py::str("");
    return py::str(std::string(kVocabularyHeader) + out);
}

}  // namespace

namespace {

// Copies the table in one go, so that later lookups need no Python calls. None gives empty
// containers with present left false, while a table with no rows has present set to true.
std::shared_ptr<SynonymTable> read_out(const py::object& table) {
    auto out = std::make_shared<SynonymTable>();
    if (table.is_none()) return out;
    out->present = true;
    auto column = [&](const char* name) {
        std::vector<std::string> values;
        // One tolist call fetches the whole column, which avoids a pandas lookup for each cell.
        py::list items = py::object(table[py::str(name)]).attr("tolist")();
        values.reserve(py::len(items));
        for (py::handle item : items) {
            // Cells that are not str, such as numbers or NaN, are turned into text instead of
            // failing the cast.
            values.push_back(PyUnicode_Check(item.ptr()) ? item.cast<std::string>() : text_of(item));
        }
        return values;
    };
    std::vector<std::string> terms = column("term"), synonyms = column("synonym"), kinds = column("keyword_type");
    out->rows.reserve(terms.size());
    std::unordered_map<std::string, bool> seen;
    // The loop takes its length from terms and indexes all three vectors with it, which holds
    // because columns of one table have equal length.
    for (size_t i = 0; i < terms.size(); ++i) {
        out->rows.push_back({terms[i], synonyms[i], kinds[i]});
        // The separator keeps pairs apart: without it "ab" + "c" and "a" + "bc" would share the
        // key "abc".
        out->synonyms[terms[i] + '\x1f' + kinds[i]].push_back(synonyms[i]);
        // emplace reports true for the first sighting of a type and term pair. Two rows for "show"
        // of one type therefore add "show" to terms once, but leave two entries in synonyms.
        if (seen.emplace(kinds[i] + '\x1f' + terms[i], true).second) out->terms[kinds[i]].push_back(terms[i]);
    }
    return out;
}

// The read-out is a snapshot matched by object identity, so a table must not be changed in place
// once it has been read: the old rows would still be returned.
struct KeptReadOut {
    py::object table;
    std::shared_ptr<const SynonymTable> read;
};

}  // namespace

// Returns the kept read-out for a known table object, otherwise reads and keeps it. A hit does not
// move its entry, so eviction goes by age of insertion, not by last use.
std::shared_ptr<const SynonymTable> read_synonyms(const py::object& table) {
    // Reached with the GIL held; never freed (it may hold tables at interpreter exit).
    static auto* kept = new std::vector<KeptReadOut>();
    if (table.is_none()) {
        // Calls with None share one empty read-out and take up no place in the list.
        static auto* none = new std::shared_ptr<const SynonymTable>(std::make_shared<SynonymTable>());
        return *none;
    }
    for (const KeptReadOut& entry : *kept) {
        // Identity is the right test here: comparing two DataFrames with == gives a frame of cell
        // results, not a single truth value.
        if (entry.table.is(table)) return entry.read;
    }
    // The reading comes before the list is altered, so an exception here leaves the cache as it
    // was.
    std::shared_ptr<const SynonymTable> read = read_out(table);
    // At most four tables are kept; a fifth pushes out the first one. Callers that still hold the
    // dropped read-out can go on using it.
    if (kept->size() >= 4) kept->erase(kept->begin());
    kept->push_back({table, read});
    return read;
}

void bind_vocabulary(py::module_& m) {
    m.def("native_syntax_reference_snippet", &native_syntax_reference_snippet);
    m.def("_load_synonyms_df", &load_synonyms_df, py::arg("locale"));
    m.def("_load_synonym_vocabulary", &load_synonym_vocabulary, py::arg("locale"));
}

}  // namespace kestrum::kelvane
