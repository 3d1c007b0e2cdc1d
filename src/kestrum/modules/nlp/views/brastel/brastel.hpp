#pragma once
// brastel: the RQL conversion. The text core (namespace core) is plain C++ over UTF-8 strings: the
// WHERE triplets, the variable map, the sub-clauses, the SQL text of the direct syntax conversion, its
// write statements and the sentence wording. Everything it needs to know about the host schema it asks
// a Resolver, which the Python glue answers from the matchers and model look-ups (memoised per run)
// and the table tests answer from plain tables.
#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::brastel {

namespace py = pybind11;

namespace core {

// A conversion the text core refuses (it reaches Python as ValueError).
struct ConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One row of the variable map.
struct MapRow {
    std::string subject_variable_name;
    std::string variable_name;
    std::string entity_type_or_attribute_name;
    std::string variable_type;
    std::string context;
};
using VarMap = std::vector<MapRow>;

// The lookup of a variable: its first row, or the name itself and three empty texts.
struct Lookup {
    std::string name, type, subject, context;
};
Lookup lookup(std::string_view variable, const VarMap& map);

struct Triplet {
    std::string subject, relation, object, modifiers;
    bool subject_is_optional = false, object_is_optional = false;
};

struct SvoNames {
    std::string modifiers, subject_name, object_name, relation, subject_type, object_type;
};

// One relation row of the schema's relation table, read once.
struct RelationRow {
    std::string name, subject, object, db_name;
};

struct RelationSearch {
    bool found = false;
    std::vector<std::pair<std::string, std::string>> rows;  // (subject type, object type) of the candidates
};

// What the text core asks of the host schema.
class Resolver {
public:
    virtual ~Resolver() = default;
    // str.upper() and str.capitalize() of a text with non-ASCII characters.
    virtual std::string unicode_upper(std::string_view text) = 0;
    virtual std::string unicode_capitalize(std::string_view text) = 0;
    // The entity type a subject name matches, or nothing.
    virtual std::optional<std::string> subject_entity_type(const std::string& name) = 0;
    virtual RelationSearch relation(const std::string& subject, const std::string& verb, const std::string& object) = 0;
    // The schema name of the (last) attribute of the entity type with exactly that name, or nothing.
    virtual std::optional<std::string> attribute(const std::string& entity_type, const std::string& name) = 0;
    virtual bool has_model(const std::string& name) = 0;
    virtual std::string table_name(const std::string& model) = 0;
    virtual std::optional<std::string> primary_key(const std::string& model) = 0;
    // The database column of a model's attribute, or nothing.
    virtual std::optional<std::string> column(const std::string& model, const std::string& attribute) = 0;
    // A value as the SQL literal of that column, for the host's dialect (a ValueError passes through).
    virtual std::string format_value(const std::string& model, const std::string& attribute,
                                     const std::string& value) = 0;
    virtual const std::vector<RelationRow>& relation_rows() = 0;
    // Whether a log line at relevance 1 would be printed; log() hands one entry of parts over.
    virtual bool log_enabled() = 0;
    virtual void log(const std::vector<std::string>& parts) = 0;
};

inline constexpr int kMaxNesting = 32;
// The deepest level whose queries convert their sub-queries a first time, for the log only.
inline constexpr int kLoggedFirstCutLevel = 2;

// ---- Python-compatible text rules ----
// The word characters of the `regex` package beyond ASCII, as sorted inclusive ranges (read once from
// the package itself by the glue, before the first conversion).
void set_word_ranges(std::vector<std::pair<char32_t, char32_t>> ranges);
bool word_ranges_ready();
// A word character of the `regex` package (Unicode \w).
bool is_regex_word(char32_t c);
bool is_word_boundary(std::string_view text, std::size_t pos);
// The end of the run of word characters that starts at `pos` (`pos` itself when there is none).
std::size_t word_run_end(std::string_view text, std::size_t pos);
// Case-insensitive comparison of a text with an ASCII word as the regular-expression engines make
// it (the ASCII letters plus the four non-ASCII letters that fold onto them).
bool ascii_word_equal_ci(std::string_view text, std::string_view ascii_word);
// Every whole-word occurrence of `word` in `text` replaced (case-sensitive, as the conversion's
// substitutions are).
std::string replace_whole_word(std::string_view text, std::string_view word, std::string_view replacement);
// Whether `word` occurs as a whole word, ignoring case.
bool contains_whole_word_ci(std::string_view text, std::string_view ascii_word);
std::string capitalize(std::string_view text, Resolver& resolver);
std::string py_lower(std::string_view text, Resolver& resolver);

// ---- conversion steps ----
struct Segment {
    std::string variable_name;
    std::optional<std::string> function;
};
// The variable segments of the first select-like section. With `blanks_in_brackets` false a call is
// read exactly as the data utilities read it (no blanks inside its brackets).
std::vector<Segment> variable_segments(std::string_view section, bool blanks_in_brackets = true);

struct Token;

struct SubClause {
    std::string clause_type, original, content, complete, sql;
};

class Converter {
public:
    explicit Converter(Resolver& resolver, std::string locale = "en") : r_(resolver), locale_(std::move(locale)) {}

    std::vector<std::optional<std::string>> sections(std::string_view rql);
    std::vector<Triplet> where_triplets(const std::optional<std::string>& where);
    SvoNames svo_names(Triplet& triplet, const VarMap& map);
    VarMap map_variables(const std::vector<Triplet>& triplets, const std::vector<std::optional<std::string>>& sections,
                         VarMap map);
    std::string replace_variables(std::string_view text, const VarMap& map);
    std::vector<SubClause> identify_sub_clauses(std::string_view rql, int level);
    std::pair<std::string, std::string> extract_sub_queries(std::string_view rql, std::string without, int level,
                                                            const VarMap& map);
    std::string convert(std::string_view rql, const VarMap* outer, int level, bool returning);
    std::string sentence(std::string_view rql);

    const std::string& locale() const { return locale_; }

private:
    std::vector<SubClause> find_sub_clauses(std::string_view rql);
    void log_sub_clauses(const std::vector<SubClause>& clauses, int level);
    std::pair<std::string, std::string> extract_found(std::vector<SubClause> clauses, std::string without, int level,
                                                      const VarMap& map, bool log_only = false);
    void check_variables(const std::vector<std::optional<std::string>>& sections, const std::vector<Triplet>& triplets);
    std::vector<std::string> clause_texts(std::string_view text, std::string_view keyword, long long offset,
                                          std::vector<std::string>* keywords_with_modifiers = nullptr);
    std::string comparison(const Triplet& t, const SvoNames& n, const VarMap& map);
    std::string value_literal(const std::string& model, const std::string& attribute, const Token& token,
                              const VarMap& map);
    std::string column_of_attribute_variable(const std::string& variable, const VarMap& map);

    Resolver& r_;
    std::string locale_;
};

}  // namespace core

// Reads the `regex` package's word characters into the text core, once per process.
void ensure_word_ranges();

// Feature bindings of the module.
void bind_model_helpers(py::module_& m);
void bind_text_core(py::module_& m);
void bind_conversion(py::module_& m);
void bind_route(py::module_& m);
void bind_orm(py::module_& m);

// The module object, set when it loads (the glue reads its bound names at each call).
void set_module(py::module_ m);
py::module_ self_module();

inline constexpr const char* kCreated = "Create query string using description";

inline constexpr const char* kNotYetCreated = "Query string not yet created";

}  // namespace kestrum::brastel
