// The registry as agents and prompts see it: finding it in a tool list, the prompt block, a
// plan's own detail level, and the schema-first dataset query tool.
//
// The tool's filter expression comes from an LLM and reaches pandas' query(), which follows
// attributes and calls methods (an attribute chain reaches module globals). It is checked first
// against a small grammar: comparisons, and/or/not, &, |, ~, arithmetic, `in` over literal lists,
// column names (backticked too), literals, and str.contains/startswith/endswith, isna and notna
// with literal arguments. A power takes a small number literal as its exponent over a base without
// powers (9**9**9 alone would hold the worker for good). str.contains searches for its text as it is
// unless the expression asks for a pattern (regex=True): an LLM's literal is no regular expression.
// The filter then runs in a child process of its own, stopped when it outlasts the time limit.
#include "jaspel.hpp"
#include "kestrum/native/interned_text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace kestrum::jaspel {

namespace {

py::object extract_registry_from_agent_tools(py::object agent_tools) {
    if (agent_tools.is_none() || !truthy(agent_tools)) return py::none();
    py::object getattr = py::module_::import("builtins").attr(KS("getattr"));
    for (py::handle tool : agent_tools) {
        py::object registry = getattr(tool, "LLM_VuvedEdizIrid", py::none());
        if (is_registry(registry)) return registry;
    }
    return py::none();
}

py::str build_registry_summary_for_prompt(py::object agent_tools, py::object detail_override) {
    try {
        py::object config = state("dw_obtain_config")();
        if (!truthy(config.attr(KS("getboolean"))("nlp", "jaspel_enabled", py::arg("fallback") = true))) return py::str("");
        py::object registry = state("extract_registry_from_agent_tools")(agent_tools);
        if (registry.is_none() || py::len(registry) == 0 || py::len(registry.attr(KS("names"))()) == 0) return py::str("");
        py::object detail = (!detail_override.is_none() && truthy(detail_override))
                                ? detail_override
                                : py::object(config.attr(KS("get"))("nlp", "data_lake_context_detail",
                                                                py::arg("fallback") = "compact"));
        py::object max_rows = config.attr(KS("getint"))("nlp", "named_dataset_max_rows", py::arg("fallback") = 500);
        py::object threshold =
            config.attr(KS("getint"))("nlp", "named_dataset_summarize_row_threshold", py::arg("fallback") = 50);
        py::object text = registry.attr(KS("summary"))(py::arg("detail") = detail, py::arg("max_rows") = max_rows,
                                                   py::arg("summarize_row_threshold") = threshold);
        if (!truthy(text)) return py::str("");
        return py::str(text_of(text) + "\n" +
                       text_of(tr("The datasets above were published by earlier sentences/answering methods in this "
                                  "same conversation. Use the `query_dataset` tool (when available) to inspect their "
                                  "schema for free and fetch specific rows only when you actually need them.")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        try {
            log_line(1, "Could not build dataset registry summary for a prompt: " + error_text(e));
        } catch (py::error_already_set&) {
        }
        return py::str("");
    }
}

py::object get_plan_data_lake_context_detail_override(py::object plan_registry, py::object plan_name) {
    try {
        py::object plans = (plan_registry.is_none() || !truthy(plan_registry)) ? py::object(py::dict()) : plan_registry;
        py::object plan = plans.attr(KS("get"))(plan_name);
        if (plan.is_none()) plan = py::dict();
        return plan.attr(KS("get"))("data_lake_context_detail");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// ---------------------------------------------------------------------------------------------
// The filter grammar.

// The largest exponent a power may take.
constexpr double kMaxExponent = 10;

// Where the checked text of a query stands in the query itself: each run of characters copied as
// they are (a backticked name is replaced by a placeholder), by their byte offsets.
struct CopiedRun {
    std::size_t source_begin, query_begin, length;
};

struct QueryCheck {
    py::object columns;                  // the DataFrame's column index
    std::set<std::string> placeholders;  // names standing for backticked columns
    std::string problem;                 // the first construct refused ("" when the expression is fine)
    std::vector<std::size_t> literal_searches;  // checked-text offsets where regex=False is to be added
    std::vector<std::size_t> line_starts;       // byte offsets of the checked text's lines
};

std::string node_kind(py::handle node) { return py::str(py::type::handle_of(node).attr(KS("__name__"))).cast<std::string>(); }

bool refuse(QueryCheck& check, const std::string& what) {
    if (check.problem.empty()) check.problem = what;
    return false;
}

bool is_literal(py::handle node) {
    if (node_kind(node) != "Constant") return false;
    py::handle value = node.attr(KS("value"));
    return value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
           PyUnicode_Check(value.ptr());
}

bool is_literal_list(py::handle node) {
    std::string kind = node_kind(node);
    if (kind != "List" && kind != "Tuple" && kind != "Set") return false;
    for (py::handle element : node.attr(KS("elts"))) {
        if (!is_literal(element)) return false;
    }
    return true;
}

bool is_column_name(QueryCheck& check, py::handle node) {
    if (node_kind(node) != "Name") return false;
    py::object id = node.attr(KS("id"));
    std::string text = text_of(id);
    if (check.placeholders.count(text)) return true;
    return PySequence_Contains(check.columns.ptr(), id.ptr()) == 1;
}

bool allowed(QueryCheck& check, py::handle node);

// A number literal, or one under a unary sign, as a double (nullopt for anything else).
std::optional<double> number_literal(py::handle node) {
    std::string kind = node_kind(node);
    if (kind == "UnaryOp") {
        std::string op = node_kind(node.attr(KS("op")));
        if (op != "USub" && op != "UAdd") return std::nullopt;
        std::optional<double> inner = number_literal(node.attr(KS("operand")));
        if (!inner) return std::nullopt;
        return op == "USub" ? -*inner : *inner;
    }
    if (kind != "Constant") return std::nullopt;
    py::handle value = node.attr(KS("value"));
    if (PyBool_Check(value.ptr())) return std::nullopt;
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0) return HUGE_VAL;
        return static_cast<double>(n);
    }
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    return std::nullopt;
}

bool holds_power(py::handle node) {
    if (node_kind(node) == "BinOp" && node_kind(node.attr(KS("op"))) == "Pow") return true;
    py::object children = py::module_::import("ast").attr(KS("iter_child_nodes"))(node);
    for (py::handle child : children) {
        if (holds_power(child)) return true;
    }
    return false;
}

// The byte offset in the checked text of a node's end (its end line and column).
std::size_t end_offset(const QueryCheck& check, py::handle node) {
    std::size_t line = py::cast<std::size_t>(node.attr(KS("end_lineno")));
    std::size_t col = py::cast<std::size_t>(node.attr(KS("end_col_offset")));
    return check.line_starts.at(line - 1) + col;
}

bool allowed_call(QueryCheck& check, py::handle node) {
    py::handle func = node.attr(KS("func"));
    if (node_kind(func) != "Attribute") return refuse(check, "call of " + text_of(py::module_::import("ast").attr(KS("unparse"))(func)));
    std::string method = text_of(func.attr(KS("attr")));
    py::handle target = func.attr(KS("value"));
    bool ok = false;
    if (method == "isna" || method == "notna") {
        ok = is_column_name(check, target) && py::len(node.attr(KS("args"))) == 0 && py::len(node.attr(KS("keywords"))) == 0;
    } else if (method == "contains" || method == "startswith" || method == "endswith") {
        ok = node_kind(target) == "Attribute" && text_of(target.attr(KS("attr"))) == "str" &&
             is_column_name(check, target.attr(KS("value")));
        bool pattern_chosen = false;
        std::size_t last_end = end_offset(check, node) - 1;  // before the closing parenthesis
        bool any_argument = false;
        for (py::handle arg : node.attr(KS("args"))) {
            ok = ok && is_literal(arg);
            if (ok) {
                last_end = any_argument ? std::max(last_end, end_offset(check, arg)) : end_offset(check, arg);
                any_argument = true;
            }
        }
        for (py::handle keyword : node.attr(KS("keywords"))) {
            ok = ok && !keyword.attr(KS("arg")).is_none() && is_literal(keyword.attr(KS("value")));
            if (!ok) break;
            if (text_of(keyword.attr(KS("arg"))) == "regex") pattern_chosen = true;
            last_end = any_argument ? std::max(last_end, end_offset(check, keyword)) : end_offset(check, keyword);
            any_argument = true;
        }
        if (ok && method == "contains" && !pattern_chosen) {
            // Marked by the offset and whether an argument comes before it.
            check.literal_searches.push_back(last_end * 2 + (any_argument ? 1 : 0));
        }
    }
    if (!ok) return refuse(check, "call of " + text_of(py::module_::import("ast").attr(KS("unparse"))(func)));
    return true;
}

bool allowed(QueryCheck& check, py::handle node) {
    std::string kind = node_kind(node);
    if (kind == "Expression") return allowed(check, node.attr(KS("body")));
    if (kind == "Constant") return is_literal(node) || refuse(check, "literal " + text_of(py::repr(node.attr(KS("value")))));
    if (kind == "Name") return is_column_name(check, node) || refuse(check, "name '" + text_of(node.attr(KS("id"))) + "' (not a column)");
    if (kind == "BoolOp") {
        for (py::handle value : node.attr(KS("values"))) {
            if (!allowed(check, value)) return false;
        }
        return true;
    }
    if (kind == "UnaryOp") {
        std::string op = node_kind(node.attr(KS("op")));
        if (op != "Not" && op != "Invert" && op != "USub" && op != "UAdd") return refuse(check, "operator " + op);
        return allowed(check, node.attr(KS("operand")));
    }
    if (kind == "BinOp") {
        static const std::set<std::string> ops{"Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "BitAnd", "BitOr"};
        std::string op = node_kind(node.attr(KS("op")));
        if (!ops.count(op)) return refuse(check, "operator " + op);
        if (op == "Pow") {
            std::optional<double> exponent = number_literal(node.attr(KS("right")));
            if (!exponent || !(std::fabs(*exponent) <= kMaxExponent))
                return refuse(check, "a power whose exponent is not a number between -10 and 10");
            if (holds_power(node.attr(KS("left")))) return refuse(check, "a power of a power");
        }
        return allowed(check, node.attr(KS("left"))) && allowed(check, node.attr(KS("right")));
    }
    if (kind == "Compare") {
        static const std::set<std::string> ops{"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "In", "NotIn"};
        py::list operators = node.attr(KS("ops"));
        py::list comparators = node.attr(KS("comparators"));
        if (!allowed(check, node.attr(KS("left")))) return false;
        for (std::size_t i = 0; i < operators.size(); ++i) {
            std::string op = node_kind(operators[i]);
            if (!ops.count(op)) return refuse(check, "comparison " + op);
            py::handle right = comparators[i];
            if (op == "In" || op == "NotIn") {
                if (!is_literal_list(right)) return refuse(check, "'in' over something other than a literal list");
            } else if (!is_literal_list(right) && !allowed(check, right)) {
                return false;
            }
        }
        return true;
    }
    if (kind == "Call") return allowed_call(check, node);
    if (kind == "Attribute") return refuse(check, "attribute '" + text_of(node.attr(KS("attr"))) + "'");
    if (kind == "List" || kind == "Tuple" || kind == "Set") {
        return is_literal_list(node) || refuse(check, "a list of something other than literals");
    }
    return refuse(check, "expression element " + kind);
}

// The byte offsets where the lines of `text` begin, lines ending as Python's tokenizer ends them
// (\r\n, \r or \n).
std::vector<std::size_t> line_starts_of(const std::string& text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        if (text[i] == '\n' || text[i] == '\r') starts.push_back(i + 1);
    }
    return starts;
}

struct CheckedQuery {
    std::string problem;  // the construct the grammar refuses, or "" when the expression is allowed
    std::string query;    // the query to run: the given one with regex=False added where it searches text
};

// The query checked against the grammar, and as it is to run.
CheckedQuery checked_query(const std::string& query, const py::object& columns) {
    QueryCheck check{columns, {}, "", {}, {}};
    // Backticked column names become placeholders (pandas cleans them the same way).
    std::string source;
    std::vector<CopiedRun> runs;
    auto copy_char = [&](std::size_t at) {
        if (runs.empty() || runs.back().query_begin + runs.back().length != at ||
            runs.back().source_begin + runs.back().length != source.size())
            runs.push_back({source.size(), at, 0});
        ++runs.back().length;
        source += query[at];
    };
    std::size_t i = 0;
    int n = 0;
    while (i < query.size()) {
        if (query[i] == '`') {
            std::size_t end = query.find('`', i + 1);
            if (end == std::string::npos) return {"an unclosed backtick", query};
            py::str inner(query.substr(i + 1, end - i - 1));
            if (PySequence_Contains(columns.ptr(), inner.ptr()) != 1)
                return {"name `" + std::string(inner) + "` (not a column)", query};
            std::string placeholder = "__kestrum_column_" + std::to_string(n++) + "__";
            check.placeholders.insert(placeholder);
            source += " " + placeholder + " ";
            i = end + 1;
        } else {
            if (query[i] == '@') return {"a variable reference (@)", query};
            copy_char(i++);
        }
    }
    py::str whole(source);
    py::str stripped = whole.attr(KS("strip"))();
    const std::size_t lead = source.size() - py::cast<std::string>(whole.attr(KS("lstrip"))()).size();
    check.line_starts = line_starts_of(py::cast<std::string>(stripped));
    py::object tree;
    try {
        tree = py::module_::import("ast").attr(KS("parse"))(stripped, py::arg("mode") = "eval");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        return {"invalid syntax", query};
    }
    allowed(check, tree);
    if (!check.problem.empty()) return {check.problem, query};

    // Each insertion falls after a literal argument or before a closing parenthesis: characters
    // copied as they are, so the run holding it gives its place in the query.
    std::vector<std::pair<std::size_t, bool>> inserts;
    for (std::size_t mark : check.literal_searches) {
        const std::size_t at = lead + mark / 2;
        for (const CopiedRun& run : runs) {
            if (at >= run.source_begin && at <= run.source_begin + run.length) {
                inserts.emplace_back(run.query_begin + (at - run.source_begin), mark % 2 == 1);
                break;
            }
        }
    }
    std::sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string run_query = query;
    for (const auto& [at, after_argument] : inserts) run_query.insert(at, after_argument ? ", regex=False" : "regex=False");
    return {"", run_query};
}

// The filter applied to `df` in a child process, waited for at most `limit` seconds. Gives the rows,
// or nothing when the time ran out (the child is then stopped). Errors of the filter come back as the
// child raised them.
std::optional<py::object> filtered_in_time(const py::object& df, const std::string& query, double limit) {
    py::module_ mp = py::module_::import("multiprocessing");
    py::object context = mp.attr(KS("get_context"))("forkserver");
    static bool preloaded = false;
    if (!preloaded) {
        // The children start from a server process that has pandas loaded already.
        py::list modules;
        modules.append("pandas");
        context.attr(KS("set_forkserver_preload"))(modules);
        preloaded = true;
    }
    py::object filter = py::module_::import("operator").attr(KS("methodcaller"))("query", query);
    py::object pool = context.attr(KS("Pool"))(1);
    std::optional<py::object> rows;
    try {
        py::object pending = pool.attr(KS("apply_async"))(filter, py::make_tuple(df));
        try {
            rows = pending.attr(KS("get"))(limit);
        } catch (py::error_already_set& e) {
            if (!e.matches(mp.attr(KS("TimeoutError")))) throw;
        }
    } catch (...) {
        pool.attr(KS("terminate"))();
        throw;
    }
    pool.attr(KS("terminate"))();
    return rows;
}

// The time a dataset query may take, in seconds (setting dataset_query_time_limit_seconds, 10 by
// default; a value that is not a positive number gives the default).
double query_time_limit() {
    constexpr double kDefault = 10.0;
    try {
        py::object config = state("dw_obtain_config")();
        double value = py::cast<double>(config.attr(KS("getfloat"))("nlp", "dataset_query_time_limit_seconds",
                                                                    py::arg("fallback") = kDefault));
        return std::isfinite(value) && value > 0 ? value : kDefault;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kDefault;
    }
}

py::object fill(const char* message, const py::dict& values) {
    PyObject* r = PyNumber_Remainder(tr(message).ptr(), values.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object query_named_dataset(py::object registry, py::object name, py::object query, py::object max_rows) {
    if (!is_registry(registry) || py::len(registry.attr(KS("names"))()) == 0) {
        return tr("No datasets have been published yet in this conversation.");
    }
    py::object dataset = registry.attr(KS("get"))(name);
    if (dataset.is_none()) {
        py::dict values;
        values["name"] = name;
        values["names"] = py::str(", ").attr(KS("join"))(registry.attr(KS("names"))());
        return fill("Dataset '%(name)s' not found. Available datasets: %(names)s.", values);
    }
    py::object df = dataset.attr(KS("df"));
    py::list labels;
    for (py::handle c : df.attr(KS("columns"))) labels.append(py::str(c));
    py::str columns_text = py::str(", ").attr(KS("join"))(labels);
    if (query.is_none() || !truthy(query)) {
        py::object source = dataset.attr(KS("source_method"));
        std::string source_text = (source.is_none() || !truthy(source)) ? text_of(tr("unknown")) : text_of(source);
        return py::str(text_of(tr("Dataset")) + " '" + text_of(dataset.attr(KS("name"))) + "': " +
                       std::to_string(py::len(df)) + " " + text_of(tr("rows")) + ", " + text_of(tr("columns")) + " [" +
                       text_of(columns_text) + "] (" + text_of(tr("source")) + ": " + source_text + ").");
    }
    auto bad_query = [&](const std::string& error) {
        py::dict values;
        values["query"] = query;
        values["name"] = name;
        values["error"] = error;
        values["columns"] = columns_text;
        return fill("Could not apply query '%(query)s' to dataset '%(name)s': %(error)s. Available columns: %(columns)s.",
                    values);
    };
    py::object result;
    try {
        CheckedQuery checked = checked_query(text_of(query), df.attr(KS("columns")));
        if (!checked.problem.empty()) return bad_query("not allowed in a dataset query: " + checked.problem);
        const double limit = query_time_limit();
        std::optional<py::object> rows = filtered_in_time(df, checked.query, limit);
        if (!rows) {
            py::dict seconds;
            seconds["seconds"] = py::float_(limit);
            return bad_query(text_of(fill("it took longer than %(seconds)s seconds and was stopped", seconds)));
        }
        result = *rows;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return bad_query(error_text(e));
    }
    std::size_t total = py::len(result);
    py::object capped = max_rows.is_none() ? result : py::object(result.attr(KS("head"))(max_rows));
    std::string note;
    if (!max_rows.is_none() && truthy(py::reinterpret_steal<py::object>(
                                   PyObject_RichCompare(py::int_(total).ptr(), max_rows.ptr(), Py_GT)))) {
        py::dict values;
        values["max_rows"] = max_rows;
        values["total"] = total;
        note = text_of(fill(" (showing first %(max_rows)s of %(total)s matching rows)", values));
    }
    return py::str(std::to_string(total) + " " + text_of(tr("rows matched")) + note + ":\n" +
                   text_of(capped.attr(KS("to_csv"))(py::arg("index") = false)));
}

}  // namespace

void bind_access(py::module_& m) {
    m.def("extract_registry_from_agent_tools", &extract_registry_from_agent_tools, py::arg("agent_tools"),
          "The first NamedDatasetRegistry that a tool of the list carries in LLM_VuvedEdizIrid, or None.");
    m.def("build_registry_summary_for_prompt", &build_registry_summary_for_prompt, py::arg("agent_tools"),
          py::arg("detail_override") = py::none(), "The registry-summary block of an agent or plan prompt ('' for none).");
    m.def("get_plan_data_lake_context_detail_override", &get_plan_data_lake_context_detail_override,
          py::arg("plan_registry"), py::arg("plan_name"), "A plan's own data_lake_context_detail, or None.");
    m.def("query_named_dataset", &query_named_dataset, py::arg("registry"), py::arg("name"), py::arg("query") = "",
          py::arg("max_rows") = py::none(), "A dataset's schema line, or the rows its filter expression matches, as text.");
}

}  // namespace kestrum::jaspel
