// Chain building (every required input resolved depth first, from the sentence or from a provider's
// output field, dependencies first) and its assembly into a plan of the registry's shape.
#include <algorithm>

#include "kestrum/native/interned_text.hpp"
#include "merrit.hpp"

namespace kestrum::merrit {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Assignment goes through the object's own item protocol, so a dict subclass or another mutable
// mapping works as a target too. A failed assignment is passed on as the pending Python exception.
void set_key(const py::object& mapping, const py::handle& key, const py::handle& value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The items come back as a list, not as a live view, so callers can change the mapping while they
// walk them. Only an exact dict takes the direct route; a subclass may override items(), so it is
// asked through that method.
py::list items_of(const py::object& mapping) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* items = PyDict_Items(mapping.ptr());
        if (!items) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(items);
    }
    return py::list(mapping.attr(KS("items"))());
}

// An item's key and value (a pair tuple read in place).
std::pair<py::object, py::object> key_value(py::handle item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
    return {item[py::int_(0)], item[py::int_(1)]};
}

}  // namespace

// Works by recursion: each required parameter is looked for first among the literals bound from
// the sentence, then among other tools' output fields, and a provider found that way is built
// before this tool is appended. If A needs a field of B and B needs one of C, chain_out ends as C,
// B, A. The output containers are written along the way and are not rolled back on false, so after
// false they may hold part of a chain.
bool build_chain(ChainBuild& b, int tool_index, const std::vector<std::string>& active_stack, int depth) {
    const std::string name(b.pool.tools[tool_index].name);
    // The order of the two tests matters: a tool already placed counts as supplied even beyond the
    // depth limit, while one still on the stack would end up depending on itself. The limit is
    // inclusive: with max_depth 2, depths 0, 1 and 2 are tried and depth 3 fails.
    if (contains(b.in_chain, name)) return true;
    if (contains(active_stack, name) || depth > b.max_depth) return false;
    // The path is a copy for each call, so sibling providers see only their own ancestors and not
    // each other.
    std::vector<std::string> path = active_stack;
    path.push_back(name);

    const std::vector<std::string> required = b.pool.required_of(tool_index);
    py::object literal = bind_literals(b.attributes_values, b.pool.required_list_of(tool_index));
    py::list literal_items = items_of(literal);
    // Every bound literal goes to literal_out, even under a key this tool does not require. A
    // later tool that binds the same key overwrites the entry, which is why takes keeps each
    // tool's own value for variable_clash to compare.
    for (py::handle item : literal_items) {
        auto [key, value] = key_value(item);
        set_key(b.literal_out, key, value);
    }

    // The entries bound to parameters this tool declares, with the value the walk will read for them.
    std::vector<std::pair<py::object, py::object>> declared;  // key, value recorded as used
    std::vector<std::string> literal_keys;
    for (py::handle item : literal_items) {
        py::object key = key_value(item).first;
        std::string k = text_of(key);
        literal_keys.push_back(k);
        if (contains(required, k)) {
            py::object value = key_value(item).second;
            declared.emplace_back(key, value);
            b.takes.push_back({name, k, value});
        }
    }

    // The free-text search parameter takes the sentence values no declared parameter took.
    const std::string search = b.pool.search_of(tool_index);
    // With the sentence values "Paris" and "cheap", and a declared parameter that took "Paris",
    // the search parameter gets "cheap". A literal already bound to the search parameter itself is
    // left as it is.
    if (!search.empty() && !contains(literal_keys, search)) {
        std::vector<std::string> already;
        for (const auto& [k, v] : declared) already.push_back(text_of(v));
        // The texts are made from attributes_values alone, so one reading serves the whole build.
        // The flag marks the reading because an empty list is a valid result.
        if (!b.texts_read) {
            b.texts = sentence_value_texts(b.attributes_values);
            b.texts_read = true;
        }
        py::list leftover;
        for (const py::object& t : b.texts)
            if (!contains(already, text_of(t))) leftover.append(t);
        if (py::len(leftover) > 0) {
            py::object joined = py::str(" ").attr(KS("join"))(leftover);
            py::str key = text(search);
            // Marks the parameter as supplied, so the provider loop below skips it when it is also
            // a required one.
            literal_keys.push_back(search);
            set_key(b.literal_out, key, joined);
            // used_out will receive the separate values as a list, while literal_out and takes
            // hold the joined text.
            declared.emplace_back(key, leftover);
            b.takes.push_back({name, search, joined});
        }
    }
    if (!b.used_out.is_none())
        for (const auto& [k, v] : declared) set_key(b.used_out, k, v);

    for (size_t p = 0; p < required.size(); ++p) {
        const std::string& param = required[p];
        if (contains(literal_keys, param)) continue;
        auto found = find_provider(b.pool, param, name, path, b.provider_confidence, b.provider_margin,
                                   b.attributes_values);
        // One unsupplied parameter fails the whole build: the false travels up through each
        // waiting call, and none of them tries another provider.
        if (!found) {
            log_lazy(
                1,
                [&] {
                    return "⚠️ Deterministic Tool-Chaining: no provider found for '" + name + "' parameter '" + param +
                           "' -- aborting chain build.";
                },
                "YELLOW");
            return false;
        }
        const ToolRecord& provider = b.pool.tools[found->tool];
        const std::string field(b.pool.fields[found->field].text);
        // Only a field named differently from the parameter needs a rename. For a tool "book"
        // whose parameter "user_id" is fed by the field "id", renames_out becomes {"book":
        // {"user_id": "id"}}: the consumer is the outer key, the parameter the inner one.
        if (field != param) {
            py::str consumer_key = text(name);
            py::object inner = get(b.renames_out, name.c_str());
            if (inner.is_none()) {
                inner = py::dict();
                set_key(b.renames_out, consumer_key, inner);
            }
            // required_list_of holds the original name objects in the same order as required, so
            // index p picks the object behind param.
            set_key(inner, py::object(b.pool.required_list_of(tool_index)[p]), b.pool.fields[found->field].obj);
        }
        b.edges.push_back({name, param, std::string(provider.name), field});
        if (!build_chain(b, found->tool, path, depth + 1)) return false;
    }
    b.chain_out.append(b.pool.tools[tool_index].tool);
    // Membership goes by name, so another tool with the same name counts as present from here on.
    b.in_chain.push_back(name);
    return true;
}

// Makes a linear plan: one node per tool, with each node's default transition leading to the next.
// The chain must hold at least one tool, because first_name and last_tool are set inside the loop
// and read after it; plan_ask checks the length before calling.
py::dict assemble_plan(const py::list& chain, const py::object& renames) {
    py::dict nodes;
    py::object previous;  // the previous node
    std::string previous_id;
    py::object first_name, last_tool;
    size_t n = 0;
    for (py::handle t : chain) {
        ++n;
        py::object tool = py::reinterpret_borrow<py::object>(t);
        py::object name = required_attr(tool, "name");
        std::string name_text = text_of(name);
        if (n == 1) first_name = name;
        last_tool = tool;
        // The number keeps ids distinct: a chain of "find" and "book" gives step_1_find and
        // step_2_book. start_node below repeats this pattern and has to change together with it.
        std::string step_id = "step_" + std::to_string(n) + "_" + name_text;
        py::dict transitions;
        // Each node starts out as the last one. The next pass of the loop replaces this default
        // with its own step id, so "__end__" stays only on the final node.
        set_key(transitions, KS("default"), KS("__end__"));
        set_key(transitions, KS("paths"), py::list());
        py::dict node;
        py::str step = text(step_id);
        set_key(node, KS("id"), step);
        set_key(node, KS("tool"), name);
        set_key(node, KS("purpose"), text("Execute " + name_text));
        set_key(node, KS("transitions"), transitions);
        set_key(nodes, step, node);
        if (previous) {
            // previous refers to the dict already stored in nodes, so changing its transitions
            // here changes the plan.
            py::object prev_transitions = get(previous, "transitions");
            set_key(prev_transitions, KS("default"), step);
            // Renames are keyed by the consuming tool, yet their mappings go on the node before
            // it, with the transition that leads into the consumer.
            py::object entry = get(renames, name_text.c_str());
            if (truthy(entry)) {
                py::list mappings;
                py::str from_step = text(previous_id);
                for (py::handle item : items_of(entry)) {
                    // The rename entry runs from parameter to field and the mapping from field to
                    // parameter: {"user_id": "id"} becomes from_param "id" and to_param "user_id".
                    auto [param, field] = key_value(item);
                    py::dict mapping;
                    set_key(mapping, KS("from_param"), field);
                    set_key(mapping, KS("to_param"), param);
                    set_key(mapping, KS("from_step"), from_step);
                    mappings.append(mapping);
                }
                set_key(prev_transitions, KS("default_param_mappings"), mappings);
            }
        }
        previous = node;
        previous_id = step_id;
    }
    py::dict plan;
    // An empty description counts as absent and is replaced by the generated sentence.
    py::object description = optional_attr(last_tool, "description");
    set_key(plan, KS("description"),
            truthy(description) ? description
                                : py::object(text("Auto-chained plan ending in " + text_of(required_attr(last_tool, "name")))));
    set_key(plan, KS("start_node"), text("step_1_" + text_of(first_name)));
    set_key(plan, KS("nodes"), nodes);
    return plan;
}

// Goal and score are filled in before the chain is tried, so a caller can tell an ask with no goal
// from one whose goal was found but could not be supplied: the second has a goal while chained is
// not set.
AskPlan plan_ask(const py::object& query, ChainBuild& b, double goal_confidence, double goal_margin) {
    AskPlan out;
    auto [goal, score] = select_goal(query, b.pool, goal_confidence, goal_margin);
    out.goal = goal;
    out.score = score;
    if (!goal) return out;
    if (!build_chain(b, *goal, {}, 0) || py::len(b.chain_out) == 0) return out;
    out.chained = true;
    out.plan = assemble_plan(b.chain_out, b.renames_out);
    return out;
}

// Looks for a name that would hold another value than intended when a tool reads it, treating
// outputs and sentence values as sharing one set of names. It walks the chain in running order and
// returns the first clash as (tool, name), or nothing. It relies on the takes and edges that
// build_chain recorded in b.
std::optional<std::pair<std::string, std::string>> variable_clash(const ChainBuild& b,
                                                                  const py::object& literal_inputs) {
    // The chain's order, and each tool's declared output fields.
    std::vector<std::string> order;
    std::vector<int> records;
    for (py::handle t : b.chain_out) {
        for (size_t i = 0; i < b.pool.tools.size(); ++i)
            if (b.pool.tools[i].tool.ptr() == t.ptr()) {
                // with_fields makes sure the tool's field range has been read, which declares
                // depends on. order and records grow together, so one position means the same tool
                // in both.
                const ToolRecord& r = b.pool.with_fields(static_cast<int>(i));
                order.emplace_back(r.name);
                records.push_back(static_cast<int>(i));
                break;
            }
    }
    // A name not in the chain gives order.size(), which leaves the loop over the tools in between
    // empty.
    auto position = [&](const std::string& name) -> size_t {
        return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
    };
    auto declares = [&](size_t k, const std::string& field) {
        const ToolRecord& r = b.pool.tools[records[k]];
        for (int f = r.field_begin; f < r.field_end; ++f)
            if (b.pool.fields[f].text == field) return true;
        return false;
    };
    for (size_t at = 0; at < order.size(); ++at) {
        const std::string& tool = order[at];
        // A sentence value the tool takes: replaced by an earlier tool's output of that name, or by another
        // tool's different value under the same key.
        for (const LiteralTake& take : b.takes) {
            if (take.tool != tool) continue;
            for (size_t k = 0; k < at; ++k)
                if (declares(k, take.key)) return std::make_pair(tool, take.key);
            // If one tool took date "Monday" and a later one bound date "Friday", the build's
            // literals hold "Friday"; the first tool's take no longer equals that, so the pair
            // (first tool, date) is returned.
            py::object held = get(literal_inputs, take.key.c_str());
            if (!equal(held, take.value)) return std::make_pair(tool, take.key);
        }
        // A provider's field: declared again by a tool that runs between the provider and the consumer.
        for (const ChainEdge& edge : b.edges) {
            if (edge.consumer != tool) continue;
            size_t from = position(edge.provider);
            // Provider and consumer are both left out: with the provider at position 0 and the
            // consumer at 3, positions 1 and 2 are checked.
            for (size_t k = from + 1; k < at; ++k)
                if (declares(k, edge.field)) return std::make_pair(tool, edge.field);
        }
    }
    return std::nullopt;
}

namespace {

bool build_chain_py(const py::object& tool, const py::object& pool, const py::object& active_stack,
                    const py::object& attributes_values, int depth, int max_depth, double provider_confidence,
                    double provider_margin, const py::list& chain_out, const py::object& literal_inputs_out,
                    const py::object& renames_out, const py::object& used_inputs_out) {
    Pool records = read_pool(pool, false);
    // A tool that is not in the pool is added to records here, so build_chain can address it by
    // index like the others.
    int index = records.index_of(tool);
    ChainBuild b{records, attributes_values, max_depth, provider_confidence, provider_margin, chain_out,
                 literal_inputs_out, renames_out, used_inputs_out, {}, {}, {}, false, {}};
    // Tools already in the caller's chain count as placed, so repeated calls with the same
    // chain_out do not append them twice.
    for (py::handle t : chain_out) b.in_chain.push_back(text_of(required_attr(t, "name")));
    std::vector<std::string> stack;
    for (py::handle n : active_stack) stack.push_back(text_of(n));
    return build_chain(b, index, stack, depth);
}

py::tuple plan_of_ask_py(const py::object& query_text, const py::object& pool, const py::object& attributes_values,
                         double goal_confidence, double goal_margin, int max_depth, double provider_confidence,
                         double provider_margin) {
    Pool records = read_pool(pool, true);
    ChainBuild b{records, attributes_values, max_depth, provider_confidence, provider_margin, py::list(),
                 py::dict(), py::dict(), py::dict(), {}, {}, {}, false, {}};
    AskPlan planned = plan_ask(query_text, b, goal_confidence, goal_margin);
    py::object goal = planned.goal ? records.tools[*planned.goal].tool : py::none();
    // Without a chain, the chain and plan slots are None, but the literals, renames and used
    // inputs still carry whatever the build wrote before it stopped.
    if (!planned.chained)
        return py::make_tuple(goal, planned.score, py::none(), b.literal_out, b.renames_out, b.used_out, py::none());
    return py::make_tuple(goal, planned.score, b.chain_out, b.literal_out, b.renames_out, b.used_out, planned.plan);
}

}  // namespace

void bind_chain(py::module_& m) {
    // Leaving used_inputs_out as None turns off the recording of used inputs in build_chain.
    m.def("_build_chain", &build_chain_py, py::arg("tool"), py::arg("pool"), py::arg("active_stack"),
          py::arg("attributes_values"), py::arg("depth"), py::arg("max_depth"), py::arg("provider_confidence"),
          py::arg("provider_margin"), py::arg("chain_out"), py::arg("literal_inputs_out"), py::arg("renames_out"),
          py::arg("used_inputs_out") = py::none(),
          "Resolves every required input of the tool, recursively, appending the tools needed to chain_out "
          "(dependencies first); False when an input cannot be supplied.");
    m.def("_plan_of_ask", &plan_of_ask_py, py::arg("query_text"), py::arg("pool"), py::arg("attributes_values"),
          py::arg("goal_confidence"), py::arg("goal_margin"), py::arg("max_depth"), py::arg("provider_confidence"),
          py::arg("provider_margin"),
          "The goal tool, chain and plan of one ask as the answering entry makes them, the pool read once: "
          "(goal tool or None, goal score, chain or None, literal inputs, renames, used inputs, plan or None).");
    m.def("_assemble_plan_dict", &assemble_plan, py::arg("chain"), py::arg("renames"),
          "The plan of a tool chain, in the plan registry's shape.");
}

}  // namespace kestrum::merrit
