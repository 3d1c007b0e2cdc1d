#pragma once
// The ORM conversion of brastel: an RQL text becomes the ORM query specification that tamberl's
// dw_build_orm_query_from_spec runs. Plain C++ over code points (std::u32string, so that indexes
// count characters as Python's do): the value and expression text helpers, the boolean clause trees
// and their atoms, the variable map, the schema resolutions and the assembly of the query specification.
// What it needs of the host (section texts, models, primary keys, relationships, the schema tables)
// it asks a Host, which the Python glue answers, memoised for one conversion.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brastel.hpp"

namespace kestrum::brastel::orm {

using Text = std::u32string;
using TextView = std::u32string_view;

// A conversion that cannot give a sound specification (it reaches Python as ValueError).
struct OrmError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Unicode rules (Python's), filled once per process from the interpreter ----
struct CaseTables {
    // Code points whose str.upper() contains ASCII characters or is not one character long, with that
    // upper-case form; every other code point's upper-case form is one non-ASCII character or itself.
    std::vector<std::pair<char32_t, Text>> upper;
    // Unicode decimal digits (category Nd) beyond ASCII, as (first code point, its digit value) runs.
    std::vector<std::pair<char32_t, int>> digits;
    long long int_max_str_digits = 4300;
};
void set_case_tables(CaseTables tables);
bool case_tables_ready();

Text to_text(std::string_view utf8);
std::string to_utf8(TextView text);
bool is_space(char32_t c);   // str.isspace()
TextView strip(TextView s);  // str.strip()
std::vector<Text> split_ws(TextView s);  // str.split()
Text lower(TextView s);      // str.lower()
// str.upper(), exact where the result holds ASCII; other characters keep a non-ASCII stand-in, so the
// result compares with ASCII keywords exactly as Python's upper-case form does.
Text upper_for_ascii(TextView s);
bool is_identifier(TextView s);  // dw_is_a_variable_name

// ---- JSON-shaped values: the query specification and its parts ----
struct J {
    enum class K { Null, Bool, Int, Float, Text, Array, Object };
    K k = K::Null;
    bool b = false;
    std::string s;  // Text: UTF-8; Int: the canonical decimal digits with their sign
    double d = 0.0;
    std::vector<J> items;
    std::vector<std::pair<std::string, J>> fields;

    static J null() { return J{}; }
    static J text(std::string v) {
        J j;
        j.k = K::Text;
        j.s = std::move(v);
        return j;
    }
    static J text(TextView v) { return text(to_utf8(v)); }
    static J integer(std::string digits) {
        J j;
        j.k = K::Int;
        j.s = std::move(digits);
        return j;
    }
    static J number(double v) {
        J j;
        j.k = K::Float;
        j.d = v;
        return j;
    }
    static J boolean(bool v) {
        J j;
        j.k = K::Bool;
        j.b = v;
        return j;
    }
    static J array(std::vector<J> v = {}) {
        J j;
        j.k = K::Array;
        j.items = std::move(v);
        return j;
    }
    static J object() {
        J j;
        j.k = K::Object;
        return j;
    }
    bool is_null() const { return k == K::Null; }
    J& set(std::string key, J value) {
        fields.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    const J* get(std::string_view key) const {
        for (const auto& [name, value] : fields)
            if (name == key) return &value;
        return nullptr;
    }
};

// ---- values and expression text ----
J parse_rql_value(const std::optional<Text>& value);
J parse_in_list(TextView value);
bool outer_parens_wrap(TextView expr);
Text strip_outer_parens(TextView expr);
std::vector<Text> split_top_level(TextView text, const std::vector<Text>& separators);
// (the text inside the group opening at `start`, the index of its closing parenthesis), or ("", -1).
std::pair<Text, long long> extract_parenthesized(TextView text, long long start);
// Python's int() and float() of a text; nothing when it does not read as one.
std::optional<std::string> python_int(TextView s);
std::optional<double> python_float(TextView s);

// ---- boolean clause trees ----
struct Node;
using NodePtr = std::shared_ptr<Node>;
struct Node {
    enum class T { And, Or, Not, Atom } t = T::Atom;
    std::vector<NodePtr> kids;  // And/Or: the members; Not: one child; members may be null
    std::string kind;           // Atom: its kind
    std::vector<std::pair<std::string, Text>> keys;  // Atom: its other keys, in order
    const Text& get(std::string_view key) const;
    static NodePtr atom(std::string kind) {
        auto n = std::make_shared<Node>();
        n->kind = std::move(kind);
        return n;
    }
    Node& with(std::string key, Text value) {
        keys.emplace_back(std::move(key), std::move(value));
        return *this;
    }
};
NodePtr parse_atom(TextView expr, bool having);
NodePtr parse_boolean(TextView expr, bool having);
void collect_atoms(const Node* tree, std::vector<const Node*>& atoms);

// ---- WITH, UNION, LIMIT ----
struct WithSubquery {
    std::vector<Text> vars;
    Text query;
};
std::vector<WithSubquery> parse_with_subqueries(const std::optional<Text>& with_clause);
std::vector<Text> split_union_queries(TextView rql);
// The digits of the first top-level `keyword` (LIMIT, or OFFSET) followed by a number, canonical.
std::optional<std::string> top_level_number_after(TextView rql, std::string_view keyword);
inline std::optional<std::string> extract_top_level_limit_value(TextView rql) {
    return top_level_number_after(rql, "LIMIT");
}
// dw_extract_variable_and_function: (variable, function or nothing).
std::pair<Text, std::optional<Text>> variable_and_function(TextView segment);

// ---- the variable map and the schema ----
using core::MapRow;
using core::VarMap;
std::pair<Text, bool> strip_optional(TextView name);
// Adds the row unless the variable is mapped; whether it was added.
bool add_var_map(VarMap& map, const std::string& subject, const std::string& variable, const std::string& name,
                 const std::string& type, const std::string& context = "inner_scope");
struct Lookup {
    std::string name, type, subject, context;
};
Lookup lookup_var(const VarMap& map, std::string_view variable);

struct AttributeRow {
    std::string type, attribute;             // as the table spells them
    Text type_lower, attribute_lower;        // str.lower() of each
    bool type_is_text = true, attribute_is_text = true;
};
struct RelationRow {
    std::string name, subject, object;
    Text name_lower;
    bool name_is_text = true;
};
struct SchemaTables {
    std::vector<AttributeRow> attributes;
    std::vector<RelationRow> relations;
};

std::pair<std::string, std::string> find_attribute_owner(const std::string& attribute,
                                                         const std::vector<AttributeRow>& attributes,
                                                         const std::string& hint);
std::vector<std::size_t> find_relation_rows(const std::string& relation, const std::vector<RelationRow>& relations);

struct Relationship {
    std::string key, target, secondary;
};
struct ModelRelationships {
    bool model_found = false;
    bool inspected = false;
    std::vector<Relationship> relationships;
};

// What a conversion asks of the host.
class Host {
public:
    virtual ~Host() = default;
    // The section texts of a query as the data utilities give them (keyword first), and the WITH text
    // from the top-level WITH to the next top-level HAVING or UNION (nothing without a WITH).
    struct Sections {
        std::vector<std::optional<std::string>> texts;  // in the order of the section table
        std::optional<std::string> with_text;
    };
    virtual Sections sections(const std::string& rql) = 0;
    virtual const SchemaTables& tables() = 0;
    virtual bool has_model(const std::string& name) = 0;
    virtual std::optional<std::string> primary_key(const std::string& name) = 0;
    // Nothing inspected (model_found false) for an empty relation token is decided by the caller.
    virtual const ModelRelationships& relationships(const std::string& name) = 0;
};

std::pair<std::string, std::string> resolve_relationship_on_model(Host& host, const std::string& subject_type,
                                                                  const std::string& token,
                                                                  const std::string& hint);

// The conversion of one call: the whole-query conversion and the clause converter of each query.
class Conversion {
public:
    explicit Conversion(Host& host) : host_(host) {}

    J convert(TextView rql, const VarMap* outer, int depth = 0);
    // The clause converter of one query: its map and the conversion of its sub-queries.
    using SubConvert = std::function<J(TextView, const VarMap&)>;
    J build_clause_spec(const Node* tree, bool having, const VarMap& map, const std::vector<AttributeRow>& attributes,
                        const SubConvert& sub);
    J build_having_condition(const Node& atom, const VarMap& map);
    std::string key_column(const std::string& entity_type);

private:
    Host& host_;
};

}  // namespace kestrum::brastel::orm
