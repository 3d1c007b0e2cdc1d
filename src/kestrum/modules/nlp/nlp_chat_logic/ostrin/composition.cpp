// One SRO sentence schema becomes one query command: the clause builders are called in a fixed
// order and their bodies assembled by the command's dialect.
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "compose_helpers.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::ostrin::steps {

using namespace compose;

// The attribute an entity type is ordered "by" among its modifiers ("" when none; the ORDER BY builder's).
std::string ordered_by_attribute(QueryParser& p, py::handle entity_name, py::handle modifiers);

namespace {

// " LIMIT n" for a positive 64-bit row limit (an integer, not a bool, or a text of decimal digits).
std::string limit_piece(py::handle value) {
    if (value.is_none() || PyBool_Check(value.ptr())) return "";
    long long v = 0;
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow) return "";
    } else if (PyUnicode_Check(value.ptr())) {
        py::object stripped = py::reinterpret_borrow<py::object>(value);
        if (!py::bool_(stripped.attr(KS("isdecimal"))())) return "";
        py::object as_int = py::module_::import("builtins").attr(KS("int"))(stripped);
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow) return "";
    } else {
        py::object numbers = py::module_::import("numbers");
        if (!py::isinstance(value, numbers.attr(KS("Integral")))) return "";
        py::object as_int = py::module_::import("builtins").attr(KS("int"))(value);
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow) return "";
    }
    if (v <= 0) return "";
    return " LIMIT " + std::to_string(v);
}


// The relation elements that join the entity types of a SQL command which its own relations leave
// apart: for each entity type not yet reached, the shortest path of the schema's relations from the
// ones already joined (at most `kMaxJoinPath` relations), one element per relation of the path, read
// as stored. A command over several tables without them would ask for their cross product.
constexpr std::size_t kMaxJoinPath = 5;

struct RelationRow {
    py::object subject, subject_label, relation, relation_label, object, object_label;
};

py::list joining_relations(QueryParser& p, const py::list& entity_entries, const py::object& relation_entries) {
    py::list made;
    py::object table = p.schema_relations;
    if (table.is_none() || !py::hasattr(table, KS("columns"))) return made;
    // The entity types of the command, in order, and what its relations already join.
    std::vector<std::string> names;
    auto add_name = [&](const std::string& n) {
        for (const auto& m : names)
            if (m == n) return;
        names.push_back(n);
    };
    for (py::handle entry : entity_entries)
        for (py::handle e : entry) {
            if (kind_of(e) != Kind::Entity) continue;
            py::object n = e.attr(KS("schema_entity_type_name"));
            if (!PyUnicode_Check(n.ptr()) || is_blank_text(n) || is_blank_text(e.attr(KS("schema_entity_type_var_name"))))
                continue;
            add_name(text(n));
        }
    std::map<std::string, std::string> parent;
    std::function<std::string(const std::string&)> find = [&](const std::string& x) -> std::string {
        auto it = parent.find(x);
        if (it == parent.end() || it->second == x) return x;
        return it->second = find(it->second);
    };
    auto unite = [&](const std::string& a, const std::string& b) { parent[find(a)] = find(b); };
    for (const auto& n : names) parent.emplace(n, n);
    for (py::handle entry : relation_entries)
        for (py::handle e : entry) {
            py::object a = e.attr(KS("schema_relation_subject_name")), b = e.attr(KS("schema_relation_object_name"));
            if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr()) || is_blank_text(a) || is_blank_text(b)) continue;
            parent.emplace(text(a), text(a));
            parent.emplace(text(b), text(b));
            unite(text(a), text(b));
        }
    if (names.size() < 2) return made;
    // The schema's relations as an undirected graph, each edge remembering its first stored row.
    std::vector<RelationRow> rows;
    {
        py::list s = column(table, "SUBJECT_ENTITY_TYPE_NAME"), r = column(table, "ENTITY_RELATION_NAME"),
                 o = column(table, "OBJECT_ENTITY_TYPE_NAME");
        py::object columns = table.attr(KS("columns"));
        auto labels = [&](const char* c) {
            return py::bool_(columns.attr(KS("__contains__"))(c)) ? column(table, c) : py::list();
        };
        py::list sl = labels("SUBJECT_ENTITY_TYPE_NAME_LOCALE"), rl = labels("ENTITY_RELATION_NAME_LOCALE"),
                 ol = labels("OBJECT_ENTITY_TYPE_NAME_LOCALE");
        for (std::size_t i = 0; i < s.size(); ++i) {
            py::object a = s[i], rel = r[i], b = o[i];
            if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(rel.ptr()) || !PyUnicode_Check(b.ptr())) continue;
            if (is_blank_text(a) || is_blank_text(rel) || is_blank_text(b) || text(rel) == "identity") continue;
            auto label = [&](const py::list& l, const py::object& fallback) {
                if (i >= l.size() || is_missing(l[i]) || !PyUnicode_Check(py::handle(l[i]).ptr())) return fallback;
                return py::reinterpret_borrow<py::object>(l[i]);
            };
            rows.push_back({a, label(sl, a), rel, label(rl, rel), b, label(ol, b)});
        }
    }
    std::map<std::string, std::vector<std::pair<std::string, std::size_t>>> adjacent;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string a = text(rows[i].subject), b = text(rows[i].object);
        if (a == b) continue;
        adjacent[a].push_back({b, i});
        adjacent[b].push_back({a, i});
    }
    std::set<std::size_t> used;
    for (std::size_t k = 1; k < names.size(); ++k) {
        const std::string target = names[k];
        std::string joined_root = find(names[0]);
        if (find(target) == joined_root) continue;
        // Breadth first from the target to any entity type already joined to the first one.
        std::map<std::string, std::pair<std::string, std::size_t>> came_from;
        std::map<std::string, std::size_t> depth;
        std::deque<std::string> queue{target};
        depth[target] = 0;
        std::string reached;
        while (!queue.empty() && reached.empty()) {
            std::string at = queue.front();
            queue.pop_front();
            if (depth[at] >= kMaxJoinPath) continue;
            for (const auto& [next, row] : adjacent[at]) {
                if (depth.count(next)) continue;
                depth[next] = depth[at] + 1;
                came_from[next] = {at, row};
                if (parent.count(next) && find(next) == joined_root) {
                    reached = next;
                    break;
                }
                queue.push_back(next);
            }
        }
        if (reached.empty()) continue;
        for (std::string at = reached; at != target;) {
            auto [previous, row] = came_from[at];
            parent.emplace(at, at);
            parent.emplace(previous, previous);
            unite(at, previous);
            if (used.insert(row).second) {
                const RelationRow& r = rows[row];
                py::dict f;
                f["schema_relation_subject_name"] = py::str(r.subject);
                f["schema_relation_subject_var_name"] = py::str(r.subject).attr(KS("upper"))();
                f["schema_relation_subject_label"] = py::str(r.subject_label);
                f["schema_relation_name"] = py::str(r.relation);
                f["schema_relation_label"] = py::str(r.relation_label);
                f["schema_relation_object_name"] = py::str(r.object);
                f["schema_relation_object_var_name"] = py::str(r.object).attr(KS("upper"))();
                f["schema_relation_object_label"] = py::str(r.object_label);
                made.append(name("schema_relation_class")(**f));
            }
            at = previous;
        }
    }
    return made;
}

}  // namespace

py::tuple compose_executable_query_command(QueryParser& p, O schema) {
    Logger log;
    py::object type = schema.attr(KS("sentence_executable_command_type"));
    py::object subjects = schema.attr(KS("sentence_schema_subjects")), objects = schema.attr(KS("sentence_schema_objects")),
               relations = schema.attr(KS("sentence_schema_relations")),
               attributes_list = schema.attr(KS("sentence_schema_attributes")),
               orders = schema.attr(KS("sentence_schema_orders")), groups = schema.attr(KS("sentence_schema_groups"));
    py::object types = p.schema_entity_types, attrs = p.schema_entity_attributes;

    py::object any_clause = py::str(""), any_count = py::int_(0);
    py::list any_added, any_labels;
    py::object row_limit = py::none();
    py::dict aggregated;
    py::list all_elements;
    for (const py::object& l : {attributes_list, subjects, objects})
        for (py::handle e : l) all_elements.append(e);
    auto select = [&](const py::object& list, const char* element_type) {
        for (py::handle entry : list) {
            py::tuple r = add_schema_element_to_any_clause(p, type, any_clause, py::reinterpret_borrow<py::object>(entry),
                                                           any_count, any_added, any_labels, types, attrs,
                                                           py::str(element_type), groups, all_elements, true, aggregated);
            any_clause = r[0], any_count = r[1];
            if (py::bool_(r[4])) row_limit = r[4];
        }
    };
    select(subjects, "entity_type");
    select(objects, "entity_type");
    select(relations, "relation_type");
    select(attributes_list, "attribute_type");
    // An entity type ordered by one of its attributes shows that attribute too.
    if (is_sql(type)) {
        py::list shown;
        for (py::handle entry : orders)
            for (py::handle element : entry) {
                if (kind_of(element) != Kind::Entity) continue;
                py::object owner = element.attr(KS("schema_entity_type_name"));
                std::string by = ordered_by_attribute(p, owner, element.attr(KS("schema_entity_type_modifiers")));
                if (by.empty()) continue;
                bool listed = false;
                for (py::handle e : all_elements)
                    listed = listed || (kind_of(e) == Kind::Attribute && py::object(e.attr(KS("schema_attribute_subject_name"))).equal(owner) &&
                                        text(e.attr(KS("schema_attribute_name"))) == by);
                if (listed) continue;
                py::object owner_var = py::str(owner).attr(KS("upper"))();
                py::str attribute(by);
                shown.append(name("schema_attribute_class")(
                    py::arg("schema_attribute_name") = attribute,
                    py::arg("schema_attribute_var_name") = owner_var + py::str("_") + attribute.attr(KS("upper"))(),
                    py::arg("schema_attribute_label") = attribute, py::arg("schema_attribute_subject_name") = owner,
                    py::arg("schema_attribute_subject_var_name") = owner_var, py::arg("schema_attribute_modifiers") = py::list(),
                    py::arg("match_probability") = 0, py::arg("svo_name") = attribute));
            }
        if (shown.size() > 0) {
            py::list one;
            one.append(shown);
            select(one, "attribute_type");
        }
    }

    py::object order_body = py::str(""), order_count = py::int_(0);
    py::list order_added;
    // An entity type ordered with no attribute of its own named ("sort the products by price") is
    // ordered by the attribute of it that is ordered too, not by its key first.
    py::list ordered_owners;
    for (py::handle entry : orders)
        for (py::handle element : entry)
            if (kind_of(element) == Kind::Attribute) ordered_owners.append(element.attr(KS("schema_attribute_subject_name")));
    py::list order_entries;
    for (py::handle entry : orders) {
        py::list kept;
        for (py::handle element : entry) {
            if (kind_of(element) == Kind::Entity && is_sql(type) &&
                in_list(ordered_owners, element.attr(KS("schema_entity_type_name"))) &&
                ordered_by_attribute(p, element.attr(KS("schema_entity_type_name")),
                                     element.attr(KS("schema_entity_type_modifiers"))).empty())
                continue;
            kept.append(element);
        }
        order_entries.append(kept);
    }
    for (py::handle entry : order_entries) {
        py::tuple r = add_schema_element_to_order_by_clause(p, type, order_body, py::reinterpret_borrow<py::object>(entry),
                                                            order_count, order_added, types, aggregated);
        order_body = r[0], order_count = r[1];
    }
    py::object group_body = py::str(""), group_count = py::int_(0);
    py::list group_added;
    for (py::handle entry : groups) {
        py::tuple r = add_schema_element_to_group_by_clause(p, type, group_body, py::reinterpret_borrow<py::object>(entry),
                                                            group_count, group_added, types);
        group_body = r[0], group_count = r[1];
    }
    log(1.5, "sentence_executable_command_any_clause_labels :", any_labels);

    py::object from_body = py::str(""), from_count = py::int_(0);
    py::list from_added;
    auto from = [&](const py::object& list, const char* element_type) {
        for (py::handle entry : list) {
            py::tuple r = add_schema_element_to_from_clause(p, type, from_body, py::reinterpret_borrow<py::object>(entry),
                                                            from_count, from_added, py::str(element_type));
            from_body = r[0], from_count = r[1];
        }
    };
    // The joins the sentence's own relations do not give.
    py::object join_relations = relations;
    if (is_sql(type)) {
        py::list entity_entries;
        for (const py::object& l : {subjects, objects})
            for (py::handle e : l) entity_entries.append(e);
        py::list joins = joining_relations(p, entity_entries, relations);
        if (joins.size() > 0) {
            log(1.5, "relations joining the command's entity types:", joins);
            py::list extended;
            for (py::handle e : relations) extended.append(e);
            extended.append(joins);
            join_relations = extended;
        }
    }
    from(subjects, "entity_type");
    from(objects, "entity_type");
    from(join_relations, "relation_type");

    py::object where_body = py::str(""), where_count = py::int_(0);
    py::list where_added;
    // The WHERE builder reads no attributes table for relation entries: none is made for them.
    const py::object no_attributes = py::none();
    auto where = [&](const py::object& list, const char* element_type, const py::object& table, bool trace) {
        for (py::handle entry : list) {
            if (trace) log(1.5, "", p.sentence_schema_attributes);
            py::tuple r = add_schema_element_to_where_clause(p, type, where_body, py::reinterpret_borrow<py::object>(entry),
                                                             where_count, where_added, py::str(element_type), table);
            where_body = r[0], where_count = r[1];
        }
    };
    where(join_relations, "relation_type", no_attributes, false);
    where(subjects, "entity_type", attrs, false);
    where(objects, "entity_type", attrs, false);
    where(attributes_list, "attribute_type", attrs, true);

    std::string select_body = text(any_clause), order_text = text(order_body), group_text = text(group_body),
                from_text = text(from_body), where_text = text(where_body);
    std::string limit;
    if (!p.entity.is_none()) {
        py::object entity_limit = py::getattr(p.entity, KS("row_limit"), py::none());
        if (py::bool_(entity_limit)) limit = limit_piece(entity_limit);
    }
    if (py::bool_(row_limit)) {
        std::string detected = limit_piece(row_limit);
        if (!detected.empty()) limit = detected;
    }
    std::string command;
    std::string where_piece = where_text.empty() ? "" : " WHERE \n" + where_text;
    if (is_rql(type)) {
        std::string order_piece, group_piece;
        if (!group_text.empty()) {
            order_piece = " ORDERBY " + group_text;
            group_piece = " GROUPBY " + group_text;
        } else if (!order_text.empty()) {
            order_piece = " ORDERBY " + order_text;
        }
        command = select_body.empty() ? " "
                                      : "Any " + select_body + "\n\n" + group_piece + "\n\n" + order_piece + "\n\n" +
                                            limit + "\n\n" + where_piece + "\n\n";
    } else if (is_sql(type)) {
        std::string select_piece = select_body.empty() ? "SELECT * " : "SELECT " + select_body;
        std::string from_piece = from_text.empty() ? "" : " FROM " + from_text;
        std::string order_piece = order_text.empty() ? "" : " ORDER BY " + order_text;
        std::string group_piece = group_text.empty() ? "" : " GROUP BY " + group_text;
        command = from_piece.empty() ? " "
                                     : select_piece + "\n\n" + from_piece + "\n\n" + where_piece + "\n\n" +
                                           group_piece + "\n\n" + order_piece + "\n\n" + limit + "\n\n";
    }
    return py::make_tuple(py::str(command), any_labels);
}

namespace {

// text.replace("\r\n", "\n").replace("\r", "\n") with re.sub(r"\n[ \t]*(?:\n[ \t]*){2,}", "\n\n", ...) after
// it: a run of line breaks, spaces and tabs that starts with a line break and holds three or more is one
// blank line (the expression matches at a line break exactly when the longest such run from there holds
// three, and then takes all of it). Over UTF-8 bytes: the characters involved are ASCII, never a byte of
// another character.
std::string collapsed_blank_lines(std::string_view text) {
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            lines += text[i];
        } else {
            lines += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    std::string out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size();) {
        if (lines[i] != '\n') {
            out += lines[i++];
            continue;
        }
        std::size_t end = i, breaks = 0;
        while (end < lines.size() && (lines[end] == '\n' || lines[end] == ' ' || lines[end] == '\t'))
            breaks += lines[end++] == '\n';
        if (breaks >= 3) out += "\n\n";
        else out.append(lines, i, end - i);
        i = end;
    }
    return out;
}

}  // namespace

O create_SRO_sentence_schema(QueryParser& p, O schema, bool create_executable_commands) {
    Logger log;
    if (create_executable_commands) {
        py::tuple r = compose_executable_query_command(p, schema);
        py::object command = r[0];
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_CheckExact(command.ptr()) ? PyUnicode_AsUTF8AndSize(command.ptr(), &size) : nullptr;
        if (PyUnicode_CheckExact(command.ptr()) && !utf8) PyErr_Clear();  // not UTF-8 (a lone surrogate): below
        if (utf8) {
            command = py::str(collapsed_blank_lines(std::string_view(utf8, std::size_t(size))));
        } else if (PyUnicode_Check(command.ptr())) {
            command = command.attr(KS("replace"))("\r\n", "\n").attr(KS("replace"))("\r", "\n");
            static PyObject* pattern = [] {
                PyObject* c = py::module_::import("re").attr(KS("compile"))(R"(\n[ \t]*(?:\n[ \t]*){2,})").ptr();
                Py_INCREF(c);
                return c;
            }();
            command = py::reinterpret_borrow<py::object>(pattern).attr(KS("sub"))("\n\n", command);
        }
        schema.attr(KS("sentence_executable_command")) = command;
        schema.attr(KS("sentence_executable_command_any_clause_labels")) = r[1];
    }
    std::string rule(64, '-');
    if (log.enabled(2)) {
        log(2, py::str(rule));
        log(2, "RQL executable_command_for_one_sentence_list created: ", schema);
        log(2, "SVO_sub_sentences_structures_in_a_sentence:", p.SVO_sub_sentences_structures_in_a_sentence);
        log(2, "sentence_schema_subjects:", p.sentence_schema_subjects, "sentence_schema_relations:",
            p.sentence_schema_relations, "sentence_schema_objects:", p.sentence_schema_objects,
            "sentence_schema_attributes:", p.sentence_schema_attributes);
        log(2, py::str(rule));
    }
    return schema;
}

}  // namespace kestrum::ostrin::steps
