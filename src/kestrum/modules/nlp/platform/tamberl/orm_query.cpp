// ORM query specifications: a read query over the ORM models written as plain data (dicts, lists,
// texts, numbers), built here into an SQLAlchemy select statement. Also the ORM session helper and
// the pyformat placeholder rewrite shared by the data-access code.
//
// Safety: every value of a condition or a literal item reaches SQL as a bound parameter; SQL
// functions come from the allow-list ORM_QUERY_FUNCTIONS; textual SQL ("raw" items and clauses)
// and SQL expression objects in place of values are refused unless the caller marks the
// specification as trusted (trusted=True, for specifications written by our own code, never for
// ones composed from outside text).
#include "tamberl.hpp"

#include <string>
#include <vector>

#include "kestrum/native/sql_literals.hpp"
#include "orm_support.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl {

namespace {

using namespace orm_support;

// The context of one specification being built: its alias map and whether it is trusted.
struct Build {
    // Looked up before the host's models. When it is None or empty, names resolve through
    // dw_obtain_model_by_name alone.
    py::object model_map;  // dict alias -> aliased entity, or None
    // Handed on unchanged to nested specifications, while the alias map is built afresh for each
    // of them.
    bool trusted = false;
};

// Shared by raw select items and raw clauses, so both refusals read the same.
const char* kRawRefused =
    "raw SQL in an ORM query specification is refused; pass trusted=True for a specification "
    "written by the application itself";

// `bounded`, when given, is set to whether the statement carries its own ordering, limit or
// offset or is a compound: such a statement joins a compound only through a subquery.
py::object build_statement(const py::object& spec, bool trusted, bool* bounded = nullptr);

// A list-valued key: absent or false counts as empty; any iterable serves.
py::object list_value(const py::object& spec, const char* key) {
    py::object value = spec.attr(KS("get"))(key);
    if (!truthy(value)) return py::list();
    return value;
}

// -- names ------------------------------------------------------------------------------------

py::object resolve_model(const py::object& model_name, const py::object& model_map) {
    // An alias wins over a host model of the same name, so a specification that aliases "Order" as
    // "Order" gets the aliased entity wherever it uses the name.
    if (!model_map.is_none() && truthy(model_map) && model_map.contains(model_name)) {
        return model_map[model_name];
    }
    py::object model = state("dw_obtain_model_by_name")(model_name);
    // A failed lookup is logged and not raised. Callers test the result and leave out the item,
    // condition or join that needed it.
    if (!truthy(model)) log(1, "Model " + text_of(model_name) + " not found");
    return model;
}

py::object resolve_column(const py::object& model_name, const py::object& column_name,
                          const py::object& model_map) {
    // Goes through resolve_model, so the first name may be an alias. The column is then read as an
    // attribute of that entity, which makes column_name the attribute name on the mapped class;
    // the name used in the database may differ.
    py::object entity = resolve_model(model_name, model_map);
    if (!truthy(entity)) return py::none();
    return getattr_or_none(entity, column_name);
}

py::object resolve_value(const py::object& value) {
    if (py::isinstance<py::str>(value)) {
        std::string text = py::cast<std::string>(value);
        // The text ":owner" becomes bindparam("owner"), whose value is supplied at execution. Any
        // text that starts with a colon is therefore read as a parameter name and cannot be
        // compared as itself; other values pass through for SQLAlchemy to bind.
        if (!text.empty() && text[0] == ':') return sa().attr(KS("bindparam"))(text.substr(1));
    }
    return value;
}

py::object resolve_in_value(const py::object& value) {
    if (py::isinstance<py::str>(value)) {
        std::string text = py::cast<std::string>(value);
        if (!text.empty() && text[0] == ':') {
            // An expanding parameter takes a whole list at execution and is rendered as one
            // placeholder per element, which IN needs. A parameter from resolve_value would stand
            // for a single value. A list given directly passes through unchanged, and in_ binds
            // its elements.
            return sa().attr(KS("bindparam"))(text.substr(1), py::arg("expanding") = true);
        }
    }
    return value;
}

// -- safety -----------------------------------------------------------------------------------

bool is_sql_expression(const py::handle& value) {
    // The common plain types are settled without touching SQLAlchemy. Booleans pass here too, as
    // bool is a subclass of int in Python.
    if (value.is_none() || py::isinstance<py::str>(value) || py::isinstance<py::int_>(value) ||
        py::isinstance<py::float_>(value)) {
        return false;
    }
    py::object clause_element = py::module_::import("sqlalchemy.sql").attr(KS("ClauseElement"));
    if (py::isinstance(value, clause_element)) return true;
    // ORM attributes and similar objects are not ClauseElement instances themselves but offer this
    // method, through which SQLAlchemy turns them into expressions. The type test alone would miss
    // them.
    return has_attribute(value, py::str("__clause_element__"));
}

// A value of a condition or literal item must be a plain value (bound as a parameter), not an SQL
// expression object, unless the caller marks the query as trusted.
void check_plain_value(const py::object& value, const Build& build, bool in_list) {
    if (build.trusted) return;
    if (is_sql_expression(value)) {
        raise(PyExc_ValueError,
              "an ORM query specification value must be a plain value, not an SQL expression");
    }
    // The value of an "in" test is itself a list, so looking at the list object alone would let an
    // expression inside it through. Its elements are tested one by one: [1, 2] passes, while [1,
    // <column expression>] raises.
    if (in_list && (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))) {
        for (py::handle element : value) {
            if (is_sql_expression(element)) {
                raise(PyExc_ValueError,
                      "an ORM query specification value must be a plain value, not an SQL expression");
            }
        }
    }
}

// The SQL function `name` applied to `column`; the name must be in the allow-list unless the
// specification is trusted.
py::object apply_function(const py::object& name, const py::object& column, const Build& build) {
    // Tested for trusted specifications as well, because the name is used below as an attribute
    // name, which has to be text.
    if (!py::isinstance<py::str>(name)) {
        raise(PyExc_TypeError, "an SQL function name must be text");
    }
    if (!build.trusted) {
        py::object allowed = state("ORM_QUERY_FUNCTIONS");
        // Matching ignores case, so "COUNT" finds the entry "count". The name goes on to
        // SQLAlchemy as the specification wrote it, not in its lowered form.
        py::object lowered = name.attr(KS("lower"))();
        bool found = false;
        for (py::handle entry : allowed) {
            if (py::isinstance<py::str>(entry) && entry.attr(KS("lower"))().equal(lowered)) {
                found = true;
                break;
            }
        }
        if (!found) {
            raise(PyExc_ValueError, "SQL function " + py::cast<std::string>(py::repr(name)) +
                                        " is not allowed in an ORM query specification");
        }
    }
    // sa().func makes a function out of whatever attribute name it is asked for, known to the
    // database or not, so a wrong name would not fail here. This is why the allow-list test has to
    // come before this line.
    return py::getattr(sa().attr(KS("func")), name)(column);
}

// index is the position just after the fixed parts of an item form. For ["agg", "count", "Order",
// "id", "n"] it is 4, the length 5 is greater, and the expression is labelled "n". Without the
// fifth element, or with an empty one, the expression is returned as it came.
py::object labelled(py::object expression, const py::object& item, py::ssize_t index) {
    if (length(item) > index) {
        py::object label = at(item, index);
        if (truthy(label)) return expression.attr(KS("label"))(label);
    }
    return expression;
}

// -- items and clauses ------------------------------------------------------------------------

py::object build_select_item(const py::object& item, const Build& build) {
    // A result of none means that the item adds nothing to the selection; build_statement skips
    // it. Items that are too short or name something that does not resolve end the same way, while
    // refused values, functions and raw SQL raise.
    if (!truthy(item)) return py::none();
    py::object kind = at(item, 0);
    const py::ssize_t n = length(item);
    if (is_text(kind, "model")) {
        py::object name = n > 1 ? at(item, 1) : py::str("");
        py::object entity = resolve_model(name, build.model_map);
        return truthy(entity) ? entity : py::none();
    }
    if (is_text(kind, "col")) {
        if (n < 3) return py::none();
        py::object column = resolve_column(at(item, 1), at(item, 2), build.model_map);
        if (column.is_none()) return py::none();
        return labelled(column, item, 3);
    }
    if (is_text(kind, "agg")) {
        if (n < 4) return py::none();
        py::object column = resolve_column(at(item, 2), at(item, 3), build.model_map);
        // Has to come before apply_function, which would otherwise wrap None in a function call
        // and yield an expression that no later test for none could catch.
        if (column.is_none()) return py::none();
        return labelled(apply_function(at(item, 1), column, build), item, 4);
    }
    if (is_text(kind, "literal")) {
        if (n < 2) return py::none();
        py::object value = at(item, 1);
        check_plain_value(value, build, false);
        // literal() creates a bound parameter, so the value does not become part of the SQL text.
        return labelled(sa().attr(KS("literal"))(value), item, 2);
    }
    if (is_text(kind, "raw")) {
        py::object sql = n > 1 ? at(item, 1) : py::none();
        // Empty text is dropped before the trust test, so an empty raw item gives none, not an
        // error, in an untrusted specification too.
        if (!truthy(sql)) return py::none();
        if (!build.trusted) raise(PyExc_ValueError, kRawRefused);
        // literal_column() writes its text into the statement verbatim, with no binding or
        // quoting, so this line must stay behind the trust test.
        return labelled(sa().attr(KS("literal_column"))(sql), item, 2);
    }
    return py::none();
}

// The escape character of a like or ilike condition: one character of text, or none for no ESCAPE clause.
py::object escape_character(const py::object& escape) {
    if (escape.is_none()) return escape;
    // py::len counts characters as Python does. A non-ASCII escape character therefore counts as
    // one, although it takes several bytes in UTF-8.
    if (!py::isinstance<py::str>(escape) || py::len(escape) != 1)
        raise(PyExc_ValueError, "the escape element of a like or ilike condition must be one character");
    return escape;
}

// Turns one operator text into the matching SQLAlchemy call on lhs. The text is lowered and
// trimmed at both ends, so " NOT IN " is read as "not in", but inner spaces are kept: "not  in"
// with two spaces matches no branch. The escape argument is used by like and ilike and ignored by
// the other operators.
py::object apply_operator(const py::object& lhs, const py::object& operator_value,
                          const py::object& value, const Build& build,
                          const py::object& escape = py::none()) {
    // Not text: fails here, as str.lower would.
    const std::string op = py::cast<std::string>(operator_value.attr(KS("lower"))().attr(KS("strip"))());
    auto compare = [&](int how) {
        // The check must see the value before it is resolved. The bindparam made from a ":name"
        // text is itself an SQL expression, so checking afterwards would refuse named parameters
        // in untrusted specifications.
        check_plain_value(value, build, false);
        py::object rhs = resolve_value(value);
        // The column overloads its comparison operators to return an expression, and that object
        // is wanted here. pybind11's equal() would reduce it to a C++ bool. The call returns a new
        // reference, which reinterpret_steal takes over without raising the count again.
        PyObject* result = PyObject_RichCompare(lhs.ptr(), rhs.ptr(), how);
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    };
    // The same check and resolve steps as compare, for operators that SQLAlchemy offers as named
    // methods. With "is" and a value of None this gives IS NULL.
    auto method = [&](const char* name) {
        check_plain_value(value, build, false);
        return lhs.attr(name)(resolve_value(value));
    };
    if (op == "=" || op == "==") return compare(Py_EQ);
    if (op == "!=" || op == "<>") return compare(Py_NE);
    if (op == ">") return compare(Py_GT);
    if (op == ">=") return compare(Py_GE);
    if (op == "<") return compare(Py_LT);
    if (op == "<=") return compare(Py_LE);
    if (op == "like" || op == "ilike") {
        py::object character = escape_character(escape);
        if (character.is_none()) return method(op.c_str());
        check_plain_value(value, build, false);
        // Spelled out and not sent through method(), which passes a single argument, so the check
        // is repeated just above.
        return lhs.attr(op.c_str())(resolve_value(value), py::arg("escape") = character);
    }
    if (op == "is") return method("is_");
    if (op == "is not" || op == "is_not") return method("is_not");
    if (op == "in" || op == "not in" || op == "not_in") {
        check_plain_value(value, build, true);
        // Both spellings of the negated test build the plain membership first and negate it
        // afterwards, so the value is checked and resolved in one place.
        py::object membership = lhs.attr(KS("in_"))(resolve_in_value(value));
        if (op == "in") return membership;
        return sa().attr(KS("not_"))(membership);
    }
    // An unknown operator yields none, which the callers treat as no condition.
    return py::none();
}

// Accepts three layouts: ["col", model, column, op, value], ["agg", function, model, column, op,
// value] and the short [model, column, op, value]. ["Order", "total", ">", 5] has length 4 and
// takes the last branch, giving total > 5 with 5 as a bound value.
py::object build_condition(const py::object& condition, const Build& build) {
    if (!truthy(condition)) return py::none();
    py::object first = at(condition, 0);
    const py::ssize_t n = length(condition);
    py::object lhs, op, value;
    // A like or ilike condition may carry one more element, its escape character.
    py::object escape = py::none();
    auto escape_at = [&](py::ssize_t index) {
        // Takes the element just past the layout's fixed parts, so the index differs by branch.
        // Without that element escape stays none and no ESCAPE clause is written.
        if (n > index) escape = at(condition, index);
    };
    // The leading word is tested before it is taken for a model name. A model or alias called
    // "col" or "agg" therefore needs the long layout: ["col", "x", "=", 5] has only 4 elements
    // where this branch wants 5, and gives none.
    if (is_text(first, "col")) {
        if (n < 5) return py::none();
        lhs = resolve_column(at(condition, 1), at(condition, 2), build.model_map);
        op = at(condition, 3);
        value = at(condition, 4);
        escape_at(5);
    } else if (is_text(first, "agg")) {
        if (n < 6) return py::none();
        py::object function = at(condition, 1);
        py::object column = resolve_column(at(condition, 2), at(condition, 3), build.model_map);
        // Tested here and not left to the shared test below, since a function applied to None
        // would be an expression and pass that test.
        if (column.is_none()) return py::none();
        lhs = apply_function(function, column, build);
        op = at(condition, 4);
        value = at(condition, 5);
        escape_at(6);
    } else {
        if (n < 4) return py::none();
        lhs = resolve_column(at(condition, 0), at(condition, 1), build.model_map);
        op = at(condition, 2);
        value = at(condition, 3);
        escape_at(4);
    }
    if (lhs.is_none()) return py::none();
    return apply_operator(lhs, op, value, build, escape);
}

py::object raw_condition(const py::object& sql, const Build& build) {
    // As with raw select items, empty text gives none before trust is looked at. text() then
    // inserts the SQL as written.
    if (!truthy(sql)) return py::none();
    if (!build.trusted) raise(PyExc_ValueError, kRawRefused);
    return sa().attr(KS("text"))(sql);
}

// Walks the clause tree recursively: dicts are junctions, negations, EXISTS tests or raw SQL, and
// lists or tuples are single conditions. The keys are tried in the order and, or, not, exists,
// not_exists, raw, and the first one present decides, so one dict expresses one form; combinations
// are made by nesting.
py::object build_clause(const py::object& clause, const Build& build) {
    if (clause.is_none()) return py::none();
    if (PyDict_Check(clause.ptr())) {
        py::dict dict = py::reinterpret_borrow<py::dict>(clause);
        for (const char* junction : {"and", "or"}) {
            if (!dict.contains(junction)) continue;
            py::list parts;
            for (py::handle part : py::object(dict[junction])) {
                py::object built = build_clause(py::reinterpret_borrow<py::object>(part), build);
                // Results are compared with none and not tested for truth, because SQLAlchemy
                // expressions do not have an ordinary truth value and many raise when asked for
                // one.
                if (!built.is_none()) parts.append(built);
            }
            // Also reached when each part was dropped. Returning none lets the enclosing clause
            // leave out the whole junction, and and_ or or_ is not called without arguments.
            if (parts.empty()) return py::none();
            return sa().attr(std::string(junction) == "and" ? "and_" : "or_")(*parts);
        }
        if (dict.contains("not")) {
            py::object inner = build_clause(dict["not"], build);
            if (inner.is_none()) return py::none();
            return sa().attr(KS("not_"))(inner);
        }
        for (const char* key : {"exists", "not_exists"}) {
            if (!dict.contains(key)) continue;
            py::object nested = dict[key];
            if (!PyDict_Check(nested.ptr())) return py::none();
            // A nested specification sees only its own aliases.
            py::object statement = build_statement(nested, build.trusted);
            if (statement.is_none()) return py::none();
            py::object exists = statement.attr(KS("exists"))();
            if (std::string(key) == "exists") return exists;
            return sa().attr(KS("not_"))(exists);
        }
        if (dict.contains("raw")) return raw_condition(dict["raw"], build);
        return py::none();
    }
    if (PyList_Check(clause.ptr()) || PyTuple_Check(clause.ptr())) {
        // A list starting with "raw" is textual SQL, so it must be recognised before
        // build_condition would read "raw" as a model name.
        if (length(clause) > 0 && is_text(at(clause, 0), "raw")) {
            return raw_condition(length(clause) > 1 ? at(clause, 1) : py::none(), build);
        }
        return build_condition(clause, build);
    }
    return py::none();
}

// -- statements -------------------------------------------------------------------------------

py::object build_statement(const py::object& spec, bool trusted, bool* bounded) {
    // The early returns leave *bounded unwritten, so a caller that passes the pointer has to set
    // it to false beforehand, as the loop over union members does.
    if (!PyDict_Check(spec.ptr())) return py::none();
    py::object base_name = spec.attr(KS("get"))("from");

    Build build;
    build.trusted = trusted;
    py::dict model_map;
    py::object aliases = spec.attr(KS("get"))("aliases");
    if (truthy(aliases)) {
        py::object aliased = py::module_::import("sqlalchemy.orm").attr(KS("aliased"));
        for (py::handle pair : aliases.attr(KS("items"))()) {
            py::object alias = at(pair, 0);
            py::object model = state("dw_obtain_model_by_name")(at(pair, 1));
            // Each call to aliased() creates a separate alias, so the entity is made once and kept
            // in the map. Building it again on each use would put unrelated copies of the table
            // into the statement. An alias whose model is not found is left out of the map.
            if (truthy(model)) model_map[alias] = aliased(model, py::arg("name") = alias);
        }
    }
    build.model_map = model_map;

    if (!truthy(base_name)) return py::none();
    // Resolved after the alias map is filled, so "from" may itself name an alias: with {"from":
    // "o", "aliases": {"o": "Order"}} the base is the aliased Order.
    py::object base = resolve_model(base_name, build.model_map);
    if (!truthy(base)) return py::none();

    py::list selection;
    for (py::handle item : list_value(spec, "select")) {
        py::object built = build_select_item(py::reinterpret_borrow<py::object>(item), build);
        if (!built.is_none()) selection.append(built);
    }
    // With no "select", or when none of its items could be built, the statement returns the whole
    // base entity.
    if (selection.empty()) selection.append(base);

    py::object select = py::module_::import("corvane_framework.orm").attr(KS("select"));
    // select_from fixes the base as the FROM entry even when the selection mentions only other
    // models or literals, from which SQLAlchemy could not infer it.
    py::object statement = select(*selection).attr(KS("select_from"))(base);

    for (py::handle entry : list_value(spec, "joins")) {
        py::object left_name = entry.attr(KS("get"))("left");
        // A join without "left" starts from the base. Naming another model or alias here allows
        // chains, such as Order to its customer and then the customer to its region.
        if (!truthy(left_name)) left_name = base_name;
        py::object relation = entry.attr(KS("get"))("rel");
        py::object left = resolve_model(left_name, build.model_map);
        if (!truthy(left) || !truthy(relation)) continue;
        py::object attribute = getattr_or_none(left, relation);
        if (attribute.is_none()) {
            log(1, "Join relation " + text_of(relation) + " not found on " + text_of(left_name));
            continue;
        }
        py::object join_type = entry.attr(KS("get"))("type");
        if (!truthy(join_type)) join_type = py::str("inner");
        const std::string kind = py::cast<std::string>(join_type.attr(KS("lower"))());
        const bool outer = kind == "left" || kind == "outer" || kind == "leftouter" || kind == "left_outer";
        // Joining on a relationship attribute lets SQLAlchemy derive the target and the ON
        // condition from the mapping. The four spellings above give an outer join; other types
        // give an inner one. Statement methods return a new statement, so the result must be
        // assigned back, here and below.
        statement = statement.attr(outer ? "outerjoin" : "join")(attribute);
    }

    for (py::handle clause : list_value(spec, "where")) {
        py::object built = build_clause(py::reinterpret_borrow<py::object>(clause), build);
        // Repeated where() calls are combined with AND, so the list needs no explicit "and" around
        // it. The same holds for having() below.
        if (!built.is_none()) statement = statement.attr(KS("where"))(built);
    }

    py::list groups;
    for (py::handle item : list_value(spec, "group_by")) {
        if (!truthy(item)) continue;
        // Both ["col", "Order", "status"] and ["Order", "status"] are accepted; the leading word
        // shifts the two names by one position.
        const bool typed = is_text(at(item, 0), "col");
        py::object model_name = at(item, typed ? 1 : 0);
        py::object column_name = at(item, typed ? 2 : 1);
        py::object column = resolve_column(model_name, column_name, build.model_map);
        if (!column.is_none()) groups.append(column);
    }
    if (!groups.empty()) statement = statement.attr(KS("group_by"))(*groups);

    for (py::handle clause : list_value(spec, "having")) {
        py::object built = build_clause(py::reinterpret_borrow<py::object>(clause), build);
        if (!built.is_none()) statement = statement.attr(KS("having"))(built);
    }

    py::list ordering;
    for (py::handle item : list_value(spec, "order_by")) {
        if (!truthy(item)) continue;
        py::object expression, direction;
        if (is_text(at(item, 0), "agg")) {
            py::object function = at(item, 1);
            py::object model_name = at(item, 2);
            py::object column_name = at(item, 3);
            direction = at(item, 4);
            py::object column = resolve_column(model_name, column_name, build.model_map);
            // Same reason as in the select items: the function must not be applied to a missing
            // column.
            if (column.is_none()) continue;
            expression = apply_function(function, column, build);
        } else {
            py::object model_name = at(item, 0);
            py::object column_name = at(item, 1);
            direction = at(item, 2);
            expression = resolve_column(model_name, column_name, build.model_map);
            if (expression.is_none()) continue;
        }
        // A missing or empty direction sorts ascending, and so does text other than "desc" in
        // whatever case.
        if (!truthy(direction)) direction = py::str("asc");
        const bool descending = py::cast<std::string>(direction.attr(KS("lower"))()) == "desc";
        ordering.append(expression.attr(descending ? "desc" : "asc")());
    }
    if (!ordering.empty()) statement = statement.attr(KS("order_by"))(*ordering);

    py::object limit = spec.attr(KS("get"))("limit");
    // Compared with none and not tested for truth, because a limit of 0 is a real limit that
    // returns no rows.
    if (!limit.is_none()) statement = statement.attr(KS("limit"))(python_int(limit));
    py::object offset = spec.attr(KS("get"))("offset");
    if (!offset.is_none()) statement = statement.attr(KS("offset"))(python_int(offset));

    // Calling this after limit() does not change the meaning. SQLAlchemy puts DISTINCT in its own
    // place in the SELECT, and SQL removes duplicates before it applies the limit.
    if (truthy(spec.attr(KS("get"))("distinct"))) statement = statement.attr(KS("distinct"))();

    // Members of one kind join the statement in one compound (a UNION b UNION c): the same rows
    // as combining them one at a time. A member that is itself a compound, or that carries its
    // own ordering or limit, is read through a subquery, which every dialect accepts (SQLite
    // cannot parse a parenthesised compound member).
    bool has_own_bounds = !ordering.empty() || !limit.is_none() || !offset.is_none();
    for (const char* key : {"union", "union_all"}) {
        py::list members;
        for (py::handle member : list_value(spec, key)) {
            bool member_bounded = false;
            py::object built = build_statement(py::reinterpret_borrow<py::object>(member), trusted, &member_bounded);
            if (built.is_none()) continue;
            // Selecting from the subquery keeps the member's ordering and limit inside it. Put
            // directly into the compound, they could be taken as applying to the combined rows.
            if (member_bounded) built = select(built.attr(KS("subquery"))());
            members.append(built);
        }
        if (members.empty()) continue;
        // The statement built so far needs the same treatment as its members. With a base of limit
        // 5 and one union member, the five rows are picked first and the union is made from them.
        if (has_own_bounds) statement = select(statement.attr(KS("subquery"))());
        statement = sa().attr(key)(statement, *members);
        // Matters when both keys are present. For base a, "union" [b] and "union_all" [c], the
        // first pass builds a UNION b; the second then wraps that in a subquery before adding c,
        // so the duplicates are removed from a and b alone.
        has_own_bounds = true;  // a compound, from here on
    }
    if (bounded != nullptr) *bounded = has_own_bounds;
    return statement;
}

// -- sessions and placeholders ----------------------------------------------------------------

py::tuple get_session(const py::object& session) {
    // The flag tells the caller who owns the session. A given session is returned before the
    // engine is asked for, so this path does not need the host database.
    if (!session.is_none()) return py::make_tuple(session, false);
    py::object engine = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
    py::object session_class = py::module_::import("corvane_framework.orm").attr(KS("Session"));
    // With expire_on_commit off, loaded objects keep their attribute values after a commit, so
    // they can still be read once the session is closed. Otherwise the next access would try to
    // reload them.
    py::object created = session_class(engine, py::arg("expire_on_commit") = false);
    return py::make_tuple(created, true);
}

py::object normalize_sql_query(const py::object& sql, const py::object& params) {
    // With no parameters there is nothing to rewrite, and sql comes back as the same object,
    // whatever its type; the text test below applies only when there are parameters.
    if (!truthy(params)) return sql;
    if (!py::isinstance<py::str>(sql)) {
        raise(PyExc_AttributeError,
              "'" + py::cast<std::string>(py::type::handle_of(sql).attr(KS("__name__"))) +
                  "' object has no attribute 'replace'");
    }
    std::vector<std::string> keys;
    // Iterating a dict yields its keys. They are copied into C++ strings, as is the SQL text,
    // because the rewrite runs without the GIL and must not touch Python objects.
    for (py::handle key : params) keys.push_back(text_of(key));
    std::string text = py::cast<std::string>(sql);
    std::string rewritten;
    {
        py::gil_scoped_release nogil;
        // For params {"id": 7}, "id = %(id)s" becomes "id = :id", the named style that
        // SQLAlchemy's text() understands. The value 7 is not used here.
        rewritten = native::pyformat_to_named(text, keys);
    }
    return py::str(rewritten);
}

}  // namespace

void bind_orm_query(pybind11::module_& m) {
    // apply_function looks the list up by this name on each call for an untrusted specification. A
    // name added here becomes available to specifications composed from outside text.
    m.attr(KS("ORM_QUERY_FUNCTIONS")) =
        py::make_tuple("count", "sum", "avg", "min", "max", "date", "year", "month", "day");

    // The lambda keeps the internal bounded pointer out of the Python signature. trusted is
    // keyword-only, so a stray positional argument cannot switch it on.
    m.def(
        "dw_build_orm_query_from_spec",
        [](const py::object& spec, bool trusted) { return build_statement(spec, trusted); },
        py::arg("spec"), py::kw_only(), py::arg("trusted") = false,
        R"doc(Builds an ORM query specification (a dict of names, lists, texts and numbers) into a select
statement over the ORM models: "from", "aliases", "select", "joins", "where", "group_by",
"having", "order_by", "limit", "offset", "distinct", "union" and "union_all".

Returns the statement, or None when spec is not a dict or its "from" is missing or does not
resolve to a model.

Values in conditions and "literal" items are always bound parameters (":name" is a named
parameter filled at execution). A "like" or "ilike" condition may end with one more element, its
escape character (one character: an ESCAPE clause), so that "%" and "_" can be matched as
themselves. SQL functions ("agg" forms) must be listed in
ORM_QUERY_FUNCTIONS. Textual SQL ("raw" select items and clauses) and SQL expression objects in
place of values raise ValueError unless trusted=True: pass it only for specifications the
application writes itself, never for ones composed from outside text. Nested specifications
(EXISTS tests, union members) inherit the flag.)doc");

    // This helper and the two after it build a single piece outside a full statement. The caller
    // passes the alias map that build_statement would otherwise make, and without one the names
    // resolve to the host's models.
    m.def(
        "_build_orm_select_item",
        [](const py::object& item, const py::object& model_map, bool trusted) {
            return build_select_item(item, Build{model_map, trusted});
        },
        py::arg("select_item"), py::arg("model_map") = py::none(), py::kw_only(),
        py::arg("trusted") = false, "One select item of an ORM query specification, or None.");

    m.def(
        "_build_orm_condition",
        [](const py::object& condition, const py::object& model_map, bool trusted) {
            return build_condition(condition, Build{model_map, trusted});
        },
        py::arg("condition"), py::arg("model_map") = py::none(), py::kw_only(),
        py::arg("trusted") = false, "One condition (list or tuple) as a boolean expression, or None.");

    m.def(
        "_build_orm_clause",
        [](const py::object& clause, const py::object& model_map, bool trusted) {
            return build_clause(clause, Build{model_map, trusted});
        },
        py::arg("clause"), py::arg("model_map") = py::none(), py::kw_only(),
        py::arg("trusted") = false, "One clause (condition, and/or/not, exists, raw) as an expression, or None.");

    m.def("_resolve_orm_model", &resolve_model, py::arg("model_name"), py::arg("model_map") = py::none(),
          "The alias entity or model class of a name, or None (logged).");
    m.def("_resolve_orm_column", &resolve_column, py::arg("model_name"), py::arg("column_name"),
          py::arg("model_map") = py::none(),
          "The attribute column_name of the resolved entity, or None.");
    m.def("_resolve_orm_value", &resolve_value, py::arg("value"),
          "A bind parameter for a \":name\" text, else the value itself.");
    m.def("_get_session", &get_session, py::arg("session") = py::none(),
          "(session, created): the given session and False, or a new session on the host engine "
          "(expire_on_commit off) and True; the caller closes a session it did not pass in.");
    m.def("_normalize_sql_query", &normalize_sql_query, py::arg("sql"), py::arg("params"),
          "sql with the pyformat placeholders %(key)s of the keys of params turned into :key.");
}

}  // namespace kestrum::tamberl
