// The ORM query specification of an RQL text: the variable map, the schema resolutions, the clause
// specifications and the assembly of the whole specification. Plain C++; the host is asked for the
// section texts, the schema tables and the models.
#include <algorithm>
#include <cstdio>

#include "kestrum/native/sql_text.hpp"
#include "orm_core.hpp"

namespace kestrum::brastel::orm {

namespace st = native::sql_text;

namespace {

// Bound on the recursion of convert: a call at depth 32 still runs and one at depth 33 throws.
// Sub-queries and UNION parts both use up a level.
constexpr int kMaxSubqueryDepth = 32;

// The two directions between the UTF-8 strings of the maps and host calls and the code-point Text
// that the parsing works on.
std::string u8(TextView t) { return to_utf8(t); }
Text tx(std::string_view s) { return to_text(s); }

// Type names are compared without case, because the RQL text and the schema may spell the same
// type differently.
bool same_lower(const std::string& a, const std::string& b) { return lower(tx(a)) == lower(tx(b)); }

}  // namespace

// ---- the variable map ----

std::pair<Text, bool> strip_optional(TextView name) {
    // A trailing question mark marks an optional variable: "X?" gives {"X", true} and "X" gives
    // {"X", false}. One mark at most is removed, and an empty name comes back empty.
    if (!name.empty() && name.back() == '?') return {Text(name.substr(0, name.size() - 1)), true};
    return {Text(name), false};
}

// Adds a row unless the variable already has one, and tells whether it did. The first row for a
// variable wins, so callers may offer a type again without checking, and a later guess cannot
// replace an earlier one.
bool add_var_map(VarMap& map, const std::string& subject, const std::string& variable, const std::string& name,
                 const std::string& type, const std::string& context) {
    for (const MapRow& r : map)
        if (r.variable_name == variable) return false;
    map.push_back({subject, variable, name, type, context});
    return true;
}

// A variable without a row gives a default Lookup, so callers test for an empty name or compare
// the type instead of catching an error.
Lookup lookup_var(const VarMap& map, std::string_view variable) {
    for (const MapRow& r : map)
        if (r.variable_name == variable)
            return {r.entity_type_or_attribute_name, r.variable_type, r.subject_variable_name, r.context};
    return {};
}

// ---- the schema ----

std::pair<std::string, std::string> find_attribute_owner(const std::string& attribute,
                                                         const std::vector<AttributeRow>& attributes,
                                                         const std::string& hint) {
    // The hint is a preference, not a filter. With hint Person and an attribute that only Book
    // has, the second loop still returns Book, so a caller that needs the attribute on one given
    // model must compare the returned owner itself.
    const Text wanted = lower(tx(attribute));
    if (!hint.empty()) {
        const Text hint_lower = lower(tx(hint));
        for (const AttributeRow& r : attributes)
            if (r.type_is_text && r.attribute_is_text && r.type_lower == hint_lower && r.attribute_lower == wanted)
                return {r.type, r.attribute};
    }
    for (const AttributeRow& r : attributes)
        if (r.attribute_is_text && r.attribute_lower == wanted) return {r.type, r.attribute};
    return {};
}

// Returns indexes into the relation table in table order; one relation name may have several rows,
// and convert reads its end types from the first.
std::vector<std::size_t> find_relation_rows(const std::string& relation, const std::vector<RelationRow>& relations) {
    const Text wanted = lower(tx(relation));
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < relations.size(); ++i)
        if (relations[i].name_is_text && relations[i].name_lower == wanted) out.push_back(i);
    return out;
}

// Picks the relationship of the subject's model that best fits a relation name and returns its key
// and target, or two empty strings. The scores are summed per relationship, and the hint is the
// expected target type, possibly empty.
std::pair<std::string, std::string> resolve_relationship_on_model(Host& host, const std::string& subject_type,
                                                                  const std::string& token,
                                                                  const std::string& hint) {
    // The model must exist before its relationships are requested, and a model that could not be
    // inspected counts as having none.
    if (token.empty() || !host.has_model(subject_type)) return {};
    const ModelRelationships& model = host.relationships(subject_type);
    if (!model.inspected) return {};
    const Text token_lower = lower(tx(token));
    const Text hint_lower = lower(tx(hint));
    const Text linked = token_lower + U"_relation";
    std::string best_key, best_target;
    int best = -1;
    for (const Relationship& r : model.relationships) {
        // A key equal to the token scores 100, more than everything else together (30 + 10 + 20 =
        // 60), so an exact name wins. For token works_for, a secondary table works_for_relation
        // scores 30 + 10 = 40, and a matching target lifts it to 60. A matching target alone is
        // enough, with 20.
        int score = 0;
        if (lower(tx(r.key)) == token_lower) score += 100;
        if (!r.secondary.empty()) {
            const Text table = lower(tx(r.secondary));
            if (table.find(token_lower) != Text::npos) score += 30;
            if (table == linked) score += 10;
        }
        if (!hint_lower.empty() && lower(tx(r.target)) == hint_lower) score += 20;
        // The strict comparison keeps the earlier relationship on a tie, so the order of the
        // model's list decides between equals.
        if (score > best) {
            best = score;
            best_key = r.key;
            best_target = r.target;
        }
    }
    // A best score of 0 means that nothing matched, and -1 that the model has no relationships at
    // all.
    if (best <= 0) return {};
    return {best_key, best_target};
}

// ---- the conversion ----

std::string Conversion::key_column(const std::string& entity_type) {
    // The column that stands for a whole entity in aggregates, grouping and ordering. It falls
    // back to "eid" when the host has no such model or reports no primary key.
    if (!host_.has_model(entity_type)) return "eid";
    auto key = host_.primary_key(entity_type);
    return key ? *key : std::string("eid");
}

// Turns one HAVING atom into ["agg", function, model, column, operator, value]. With X mapped to
// Person and the key column eid, COUNT(X) > 5 becomes count, Person, eid, > and the parsed 5. What
// cannot be resolved keeps its source text under "raw".
J Conversion::build_having_condition(const Node& atom, const VarMap& map) {
    if (atom.kind != "having_func") {
        const Text& raw = atom.get("raw");
        if (raw.empty()) return J::null();
        return J::object().set("raw", J::text(raw));
    }
    // Fallback shared by an aggregate outside the five accepted ones and by a variable that has no
    // model, so the condition stays in the specification as text.
    auto raw_form = [&] { return J::object().set("raw", J::text(atom.get("raw"))); };
    const std::string function = u8(lower(atom.get("func")));
    if (function != "count" && function != "sum" && function != "avg" && function != "min" && function != "max")
        return raw_form();
    const std::string op = u8(lower(atom.get("op")));
    const std::string variable = u8(strip_optional(variable_and_function(atom.get("arg")).first).first);
    const Lookup found = lookup_var(map, variable);
    if (found.type == "entity_type") {
        return J::array({J::text("agg"), J::text(function), J::text(found.name), J::text(key_column(found.name)),
                         J::text(op), parse_rql_value(atom.get("value"))});
    }
    // An attribute variable's row holds the attribute name and its subject variable, so a second
    // lookup, on that subject, is needed to find the model.
    if (found.type == "entity_attribute") {
        const std::string owner = lookup_var(map, found.subject).name;
        if (!owner.empty())
            return J::array({J::text("agg"), J::text(function), J::text(owner), J::text(found.name), J::text(op),
                             parse_rql_value(atom.get("value"))});
    }
    return raw_form();
}

// Walks the boolean tree and returns its specification, where null means that the subtree has no
// condition of its own, as for a join atom. The variable map must be complete beforehand, since
// atoms are resolved against it and it is handed on to sub-queries.
J Conversion::build_clause_spec(const Node* tree, bool having, const VarMap& map,
                                const std::vector<AttributeRow>& attributes, const SubConvert& sub) {
    if (tree == nullptr) return J::null();
    if (tree->t == Node::T::And || tree->t == Node::T::Or) {
        J list = J::array();
        for (const NodePtr& k : tree->kids) {
            J part = build_clause_spec(k.get(), having, map, attributes, sub);
            // Parts without a condition are left out, so a conjunction of a join and one attribute
            // condition becomes an "and" list with a single entry. If nothing remains, the whole
            // node becomes null instead of an empty list.
            if (!part.is_null()) list.items.push_back(std::move(part));
        }
        if (list.items.empty()) return J::null();
        return J::object().set(tree->t == Node::T::And ? "and" : "or", std::move(list));
    }
    if (tree->t == Node::T::Not) {
        J inner = build_clause_spec(tree->kids.empty() ? nullptr : tree->kids[0].get(), having, map, attributes, sub);
        if (inner.is_null()) return J::null();
        return J::object().set("not", std::move(inner));
    }
    const Node& atom = *tree;
    if (atom.kind == "exists" || atom.kind == "not_exists") {
        // The sub-query receives the current map as its outer scope, which lets its conditions
        // resolve variables typed by the enclosing query.
        J spec = sub(atom.get("query"), map);
        return J::object().set(atom.kind, std::move(spec));
    }
    if (atom.kind == "raw") return J::object().set("raw", J::text(atom.get("raw")));
    // Sub-query and raw atoms are handled the same way in both clauses and have returned by now;
    // every other HAVING atom goes to the aggregate builder.
    if (having) return build_having_condition(atom, map);
    if (atom.kind == "attr_condition") {
        const std::string subject = u8(strip_optional(atom.get("subject")).first);
        const std::string attribute = u8(atom.get("attribute"));
        const std::string op = u8(lower(atom.get("op")));
        std::string model = lookup_var(map, subject).name;
        std::string spelled;
        if (model.empty()) {
            std::tie(model, spelled) = find_attribute_owner(attribute, attributes, "");
            // Dropped, the condition would widen the query to every row.
            if (model.empty())
                throw OrmError("The condition on variable " + subject + " names " + attribute +
                               ", which is no attribute of any entity type");
        } else {
            // The attribute as the schema spells it on the condition's own model.
            auto [owner, name] = find_attribute_owner(attribute, attributes, model);
            // The lookup falls back to another type that has the attribute, so a non-empty owner
            // is not enough. If X is a Person and only Book has the attribute, the owner is Book
            // and the condition is refused instead of being applied to the wrong model.
            if (owner.empty() || !same_lower(owner, model))
                throw OrmError("The condition on variable " + subject + " names " + attribute +
                               ", which is no attribute of " + model);
            spelled = name;
        }
        // The operator was lowered above, so IN in any case takes the list parser; other operators
        // take a single value.
        J value = op == "in" ? parse_in_list(atom.get("value")) : parse_rql_value(atom.get("value"));
        return J::array({J::text(model), J::text(spelled), J::text(op), std::move(value)});
    }
    if (atom.kind == "relation_or_attr") {
        const std::string subject = u8(strip_optional(atom.get("subject")).first);
        const std::string token = u8(atom.get("relation_or_attr"));
        const Text& object = atom.get("object");
        const Text object_name = strip_optional(object).first;
        std::string subject_type = lookup_var(map, subject).name;
        auto [owner, spelled] = find_attribute_owner(token, attributes, subject_type);
        // A variable object makes the atom a relation (a join) or an attribute binding.
        if (is_identifier(object_name)) return J::null();
        if (owner.empty()) {
            // A relation to a value has no condition of its own; a token that is neither a relation
            // nor an attribute is a misspelling, and dropping it would widen the query to every row.
            if (!find_relation_rows(token, host_.tables().relations).empty() ||
                !resolve_relationship_on_model(host_, subject_type, token, "").first.empty())
                return J::null();
            throw OrmError("The condition on variable " + subject + " names " + token +
                           ", which is neither a relation nor an attribute of any entity type");
        }
        // An untyped subject takes the type that owns the attribute. A typed one must match it,
        // for the same fallback reason as in the attribute conditions above.
        if (subject_type.empty()) {
            subject_type = owner;
        } else if (!same_lower(owner, subject_type)) {
            throw OrmError("The condition on variable " + subject + " names " + token + ", which is no attribute of " +
                           subject_type);
        }
        // An attribute followed directly by a value means equality: for X of type Person, X name
        // "Bob" gives Person, name, = and the parsed value. The object is parsed as written, not
        // in its form without the optional mark.
        return J::array({J::text(subject_type), J::text(spelled), J::text("="), parse_rql_value(object)});
    }
    return J::null();
}

namespace {

// A section text without its leading keyword, stripped (nothing for an absent section).
std::optional<Text> section_body(const std::optional<std::string>& text, std::string_view keyword) {
    if (!text) return std::nullopt;
    const Text full = tx(*text);
    Text t(strip(full));
    if (t.size() >= keyword.size()) {
        bool same = true;
        // Compares without case by raising ASCII letters of the text, so the keyword itself must
        // be passed in capitals.
        for (std::size_t i = 0; i < keyword.size() && same; ++i) {
            char32_t c = t[i];
            if (c >= 'a' && c <= 'z') c -= 32;
            same = c == static_cast<char32_t>(keyword[i]);
        }
        // The keyword must end at a word boundary: "ANY X" loses its keyword, while a text
        // starting with "ANYX" is kept whole. A bare keyword leaves an empty text, which differs
        // from an absent section.
        if (same && (t.size() == keyword.size() || !core::is_regex_word(t[keyword.size()])))
            t = Text(strip(TextView(t).substr(keyword.size())));
    }
    return t;
}

// Returns a reference into the given sections, so these must outlive the result. The static empty
// value gives the absent case, an unknown keyword or a short list, something lasting to refer to.
const std::optional<std::string>& section_of(const Host::Sections& s, std::string_view keyword) {
    static const std::optional<std::string> none;
    const int i = st::section_index(keyword);
    if (i < 0 || static_cast<std::size_t>(i) >= s.texts.size()) return none;
    return s.texts[static_cast<std::size_t>(i)];
}

// Treats an absent section and a bare keyword alike, so the clause builders skip both.
bool non_empty(const std::optional<Text>& t) { return t && !t->empty(); }

// The pieces of a GROUPBY or ORDERBY text at its top-level commas, as written (a call such as COUNT(X)
// keeps its form, so that its variable and function are read).
std::vector<Text> comma_pieces(const Text& section) { return split_top_level(section, {U","}); }

}  // namespace

// Builds the specification of one query, calling itself for UNION parts and sub-queries. The order
// matters: the atoms first fill the variable map and the joins, then the map is checked for two
// variables of one model, and only then are the clauses resolved against it. The outer map is null
// when there is no enclosing query. Queries that cannot be expressed faithfully throw OrmError.
J Conversion::convert(TextView rql, const VarMap* outer, int depth) {
    if (depth > kMaxSubqueryDepth) throw OrmError("The RQL query nests its sub-queries too deeply");
    const Text text(strip(rql));

    // Top-level UNION parts: the first part's specification carries the others'.
    const std::vector<Text> parts = split_union_queries(text);
    if (parts.size() > 1) {
        // Each part is converted on its own with the same outer scope, so variables of one part
        // are not visible in another. For three parts, the first specification gets a "union" list
        // of two.
        J first = convert(parts[0], outer, depth + 1);
        J others = J::array();
        for (std::size_t i = 1; i < parts.size(); ++i) others.items.push_back(convert(parts[i], outer, depth + 1));
        first.set("union", std::move(others));
        return first;
    }

    const Host::Sections sections = host_.sections(u8(text));
    const std::optional<Text> any = section_body(section_of(sections, "ANY"), "ANY");
    const std::optional<Text> where = section_body(section_of(sections, "WHERE"), "WHERE");
    const std::optional<Text> having_text = section_body(section_of(sections, "HAVING"), "HAVING");
    const std::optional<Text> groupby = section_body(section_of(sections, "GROUPBY"), "GROUPBY");
    const std::optional<Text> orderby = section_body(section_of(sections, "ORDERBY"), "ORDERBY");
    const std::optional<Text> limit_text = section_body(section_of(sections, "LIMIT"), "LIMIT");
    std::optional<Text> with_text;
    if (sections.with_text) with_text = Text(strip(tx(*sections.with_text)));
    // Only the presence of the section counts; its text is not read.
    const bool distinct = section_of(sections, "DISTINCT").has_value();

    // Starts from a copy of the enclosing scope: outer variables keep their types here, because
    // the first row wins, and rows added by this query do not leak back to the caller.
    VarMap map = outer ? *outer : VarMap{};

    // An absent section is parsed as empty text, and the resulting tree may be null, which the
    // code below allows for.
    NodePtr where_tree = parse_boolean(where ? *where : Text(), false);
    NodePtr having_tree = parse_boolean(having_text ? *having_text : Text(), true);

    // Sub-queries of the WITH section become "exists" atoms joined to the WHERE tree, so they
    // follow the same path as an EXISTS written there.
    const std::vector<WithSubquery> subs = parse_with_subqueries(with_text);
    if (!subs.empty()) {
        std::vector<NodePtr> atoms;
        for (const WithSubquery& s : subs) {
            NodePtr a = Node::atom("exists");
            a->with("query", s.query);
            atoms.push_back(a);
        }
        if (!where_tree && atoms.size() == 1) {
            where_tree = atoms[0];
        } else {
            // The existing tree becomes one child of a new conjunction, so an OR at its top stays
            // grouped: "A OR B" with one sub-query means (A OR B) AND EXISTS. Without a WHERE, two
            // or more sub-queries form the conjunction alone.
            auto node = std::make_shared<Node>();
            node->t = Node::T::And;
            if (where_tree) node->kids.push_back(where_tree);
            for (auto& a : atoms) node->kids.push_back(a);
            where_tree = node;
        }
    }

    const SchemaTables& tables = host_.tables();
    // These are plain pointers into the two trees, which must therefore stay alive and unchanged
    // during the pass below. WHERE atoms come before HAVING atoms, so they are first to type a
    // variable.
    std::vector<const Node*> atoms;
    collect_atoms(where_tree.get(), atoms);
    collect_atoms(having_tree.get(), atoms);

    // Variables and joins.
    J joins = J::array();
    // Reads the map by reference, so it sees rows added by earlier atoms of the same pass. For an
    // attribute variable it returns the attribute name, since it does not look at the row's type.
    auto type_of = [&](const std::string& v) { return lookup_var(map, v).name; };
    for (const Node* atom : atoms) {
        // X is Person maps X to Person, unless an earlier atom or the enclosing query has already
        // typed X.
        if (atom->kind == "type") {
            const std::string s = u8(strip_optional(atom->get("subject")).first);
            const std::string t = u8(strip_optional(atom->get("object")).first);
            add_var_map(map, s, s, t, "entity_type");
        } else if (atom->kind == "relation_or_attr") {
            const auto [s_name, s_optional] = strip_optional(atom->get("subject"));
            const auto [o_name, o_optional] = strip_optional(atom->get("object"));
            const std::string s = u8(s_name), o = u8(o_name);
            const std::string r = u8(atom->get("relation_or_attr"));
            // An optional mark on either end makes the join an outer one.
            const char* join_type = (s_optional || o_optional) ? "outer" : "inner";
            const bool object_is_variable = is_identifier(o_name);
            const std::vector<std::size_t> rows = find_relation_rows(r, tables.relations);
            auto join = [&](const std::string& left, const std::string& rel) {
                // A sub-query's join runs as a join of its own statement, which is not tied to the
                // enclosing query's row: a relation to an enclosing variable would match any row.
                for (const std::string& v : {s, o}) {
                    if (!outer) break;
                    for (std::size_t i = 0; i < outer->size(); ++i)
                        if ((*outer)[i].variable_name == v && (*outer)[i].variable_type == "entity_type")
                            throw OrmError("The sub-query relates the enclosing query's variable " + v + " through " +
                                           r + ": an ORM query specification cannot tie a sub-query to its "
                                           "enclosing query through a relation");
                }
                // "rel" is the name to follow on the left model, while "source_rel" keeps the
                // relation as the RQL text names it; the two can differ when the match came
                // through the secondary table or the target.
                joins.items.push_back(J::object()
                                          .set("left", J::text(left))
                                          .set("rel", J::text(rel))
                                          .set("source_rel", J::text(r))
                                          .set("type", J::text(std::string(join_type))));
            };
            bool done = false;
            // First attempt: the subject's known type and its model's own relationships. The
            // object's type, if known, serves as the hint; if not, the object variable takes the
            // relationship's target.
            if (object_is_variable) {
                const std::string st_ = type_of(s), ot = type_of(o);
                auto [rel, target] = resolve_relationship_on_model(host_, st_, r, ot);
                if (!st_.empty() && !rel.empty()) {
                    add_var_map(map, s, s, st_, "entity_type");
                    if (!target.empty()) add_var_map(map, s, o, target, "entity_type");
                    join(st_, rel);
                    done = true;
                }
            }
            // Second attempt, through the schema's relation table, for a subject that is untyped
            // or whose model gave no match. For an untyped X works_for Y and a first row Person,
            // works_for, Company, X becomes Person and Y becomes Company.
            if (!done && !rows.empty() && object_is_variable) {
                std::string st_ = type_of(s), ot = type_of(o);
                const RelationRow& row = tables.relations[rows[0]];
                if (st_.empty()) st_ = row.subject;
                if (ot.empty()) ot = row.object;
                // Asked again because the row may just have supplied the subject type or the hint
                // that the first attempt lacked.
                auto [rel, target] = resolve_relationship_on_model(host_, st_, r, ot);
                if (!target.empty() && ot.empty()) ot = target;
                add_var_map(map, s, s, st_, "entity_type");
                add_var_map(map, s, o, ot, "entity_type");
                // Without a matching relationship on the model, the join keeps the relation's RQL
                // name.
                join(st_, rel.empty() ? r : rel);
                done = true;
            }
            // What is left is read as an attribute, or as a relation to a plain value. In X name
            // N, N becomes an attribute variable with X as its subject, which is how its model is
            // found later; in X name "Bob", only an untyped X gains a type.
            if (!done) {
                const std::string st_ = type_of(s);
                auto [owner, attribute] = find_attribute_owner(r, tables.attributes, st_);
                if (!owner.empty() && st_.empty()) add_var_map(map, s, s, owner, "entity_type");
                if (!owner.empty() && object_is_variable) add_var_map(map, s, o, attribute, "entity_attribute");
            }
        } else if (atom->kind == "attr_condition") {
            const std::string s = u8(strip_optional(atom->get("subject")).first);
            const std::string st_ = type_of(s);
            const std::string owner = find_attribute_owner(u8(atom->get("attribute")), tables.attributes, st_).first;
            // A comparison can also type its subject: an untyped X takes the first schema type
            // that has the attribute, and the clause builder then finds that type in the map.
            if (!owner.empty() && st_.empty()) add_var_map(map, s, s, owner, "entity_type");
        }
    }

    // Conditions and joins name models, not variables: two entity variables of one model cannot be
    // told apart in the query specification.
    for (std::size_t i = 0; i < map.size(); ++i) {
        // Every pair is checked once, including rows copied from the enclosing query, so a
        // sub-query with its own Person variable is refused when the outer query already has one.
        // Rows with an empty type name are passed over.
        if (map[i].variable_type != "entity_type" || map[i].entity_type_or_attribute_name.empty()) continue;
        for (std::size_t j = i + 1; j < map.size(); ++j) {
            if (map[j].variable_type != "entity_type") continue;
            if (!same_lower(map[i].entity_type_or_attribute_name, map[j].entity_type_or_attribute_name)) continue;
            throw OrmError("Variables " + map[i].variable_name + " and " + map[j].variable_name +
                           " are both of entity type " + map[i].entity_type_or_attribute_name +
                           ": an ORM query specification names models, not variables, so it cannot keep them apart");
        }
    }

    // Carries the depth along, so that each nested sub-query counts towards the limit. The scope
    // is passed by address only for the duration of the call, and convert copies it.
    const SubConvert sub = [this, depth](TextView query, const VarMap& scope) { return convert(query, &scope, depth + 1); };

    // Selection.
    J select = J::array();
    // The ANY section only decides whether there is a selection; the variables and their functions
    // are read from the whole query text.
    if (non_empty(any)) {
        for (const core::Segment& seg : core::variable_segments(u8(text), false)) {
            const std::string v = u8(strip_optional(tx(seg.variable_name)).first);
            const std::string f = seg.function ? u8(lower(tx(*seg.function))) : std::string();
            const Lookup found = lookup_var(map, v);
            // An entity variable selects its whole model, or, under a function, an aggregate over
            // its key column: COUNT(X) gives agg, count, Person, eid, X when X is a Person with
            // key eid.
            if (found.type == "entity_type") {
                if (!f.empty())
                    select.items.push_back(J::array({J::text("agg"), J::text(f), J::text(found.name),
                                                     J::text(key_column(found.name)), J::text(v)}));
                else
                    select.items.push_back(J::array({J::text("model"), J::text(found.name)}));
            } else if (found.type == "entity_attribute") {
                const std::string owner = type_of(found.subject);
                if (owner.empty()) continue;
                if (!f.empty())
                    select.items.push_back(J::array(
                        {J::text("agg"), J::text(f), J::text(owner), J::text(found.name), J::text(v)}));
                else
                    select.items.push_back(J::array({J::text("col"), J::text(owner), J::text(found.name), J::text(v)}));
            } else {
                // A selected name missing from the map is tried as an attribute name across the
                // schema; one that is found nowhere adds no column.
                auto [owner, attribute] = find_attribute_owner(v, tables.attributes, "");
                if (!owner.empty())
                    select.items.push_back(J::array({J::text("col"), J::text(owner), J::text(attribute), J::text(v)}));
            }
        }
    }

    std::string from;
    if (!select.items.empty()) {
        const J& first = select.items[0];
        const std::string& kind = first.items[0].s;
        // The model's position depends on the entry's kind: an aggregate has its function at index
        // 1 and the model at index 2, while "model" and "col" entries have the model at index 1.
        from = kind == "agg" ? first.items[2].s : first.items[1].s;
    } else {
        // Without a selection, the first entity variable of the map gives the model; with none,
        // "from" stays empty.
        for (const MapRow& r : map)
            if (r.variable_type == "entity_type") {
                from = r.entity_type_or_attribute_name;
                break;
            }
    }

    J where_list = J::array();
    J where_spec = build_clause_spec(where_tree.get(), false, map, tables.attributes, sub);
    // The clause is one tree, so this list has at most one entry, and none when the WHERE consists
    // of joins and type atoms alone.
    if (!where_spec.is_null()) where_list.items.push_back(std::move(where_spec));
    J having_spec = build_clause_spec(having_tree.get(), true, map, tables.attributes, sub);

    J group = J::array();
    if (non_empty(groupby)) {
        // Grouping uses the variable alone and ignores a function around it. An entity is grouped
        // by its key column, and a variable without a known model adds nothing.
        for (const Text& piece : comma_pieces(*groupby)) {
            const std::string v = u8(strip_optional(variable_and_function(piece).first).first);
            const Lookup found = lookup_var(map, v);
            if (found.type == "entity_type") {
                group.items.push_back(J::array({J::text("col"), J::text(found.name), J::text(key_column(found.name))}));
            } else if (found.type == "entity_attribute") {
                const std::string owner = type_of(found.subject);
                if (!owner.empty()) group.items.push_back(J::array({J::text("col"), J::text(owner), J::text(found.name)}));
            }
        }
    }

    J order = J::array();
    if (non_empty(orderby)) {
        for (Text piece : comma_pieces(*orderby)) {
            std::string direction = "asc";
            const std::vector<Text> words = split_ws(piece);
            // At least two words are needed before the last one can be a direction: "COUNT(X)
            // DESC" gives desc and leaves "COUNT(X)", while a lone "DESC" is read as a variable.
            // Without a direction the order is ascending.
            if (words.size() > 1) {
                const Text last = lower(words.back());
                if (last == U"asc" || last == U"desc") {
                    direction = u8(last);
                    Text joined;
                    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
                        if (i) joined += U' ';
                        joined += words[i];
                    }
                    piece = Text(strip(joined));
                }
            }
            const auto [var, function] = variable_and_function(piece);
            const std::string f = function ? u8(lower(*function)) : std::string();
            const std::string v = u8(strip_optional(var).first);
            const Lookup found = lookup_var(map, v);
            if (found.type == "entity_type") {
                const std::string key = key_column(found.name);
                // Ordering entries come in two shapes: five items starting with "agg" under a
                // function, else three, as in Person, eid, asc.
                if (!f.empty())
                    order.items.push_back(J::array(
                        {J::text("agg"), J::text(f), J::text(found.name), J::text(key), J::text(direction)}));
                else
                    order.items.push_back(J::array({J::text(found.name), J::text(key), J::text(direction)}));
            } else if (found.type == "entity_attribute") {
                const std::string owner = type_of(found.subject);
                if (owner.empty()) continue;
                if (!f.empty())
                    order.items.push_back(J::array(
                        {J::text("agg"), J::text(f), J::text(owner), J::text(found.name), J::text(direction)}));
                else
                    order.items.push_back(J::array({J::text(owner), J::text(found.name), J::text(direction)}));
            }
        }
    }

    // LIMIT n [OFFSET m]: the section's first word, else the first top-level LIMIT followed by digits.
    std::optional<std::string> limit, offset;
    if (non_empty(limit_text)) {
        const std::vector<Text> words = split_ws(*limit_text);
        if (!words.empty()) limit = python_int(words[0]);
        // For "10 OFFSET 20" the words give limit 10 and offset 20. The offset is taken from here
        // only when the first word was a valid number.
        if (limit && words.size() >= 3 && upper_for_ascii(words[1]) == U"OFFSET") offset = python_int(words[2]);
    }
    if (!limit) limit = extract_top_level_limit_value(text);
    // Looked up independently of the limit, so an OFFSET without a LIMIT is still recorded.
    if (!offset) offset = top_level_number_after(text, "OFFSET");

    // The six keys from "select" to "order_by" are present even when empty; the remaining ones are
    // set only when the query has them, so a reader must test for those.
    J spec = J::object();
    spec.set("select", std::move(select));
    spec.set("from", J::text(from));
    spec.set("joins", std::move(joins));
    spec.set("where", std::move(where_list));
    spec.set("group_by", std::move(group));
    spec.set("order_by", std::move(order));
    // Wrapped in a list to give it the same shape as "where".
    if (!having_spec.is_null()) spec.set("having", J::array({std::move(having_spec)}));
    if (distinct) spec.set("distinct", J::boolean(true));
    if (limit) spec.set("limit", J::integer(*limit));
    if (offset) spec.set("offset", J::integer(*offset));
    return spec;
}

}  // namespace kestrum::brastel::orm
