// The AI-assisted plan builder: one structured call of the configured LLM proposes new plans,
// rewritten step sequences or extra steps for existing plans, from the administrator's request. The
// answer is a preview in the plan record form; nothing is written. Extra steps are spliced into the
// stored plan here, in code, so that a proposal can only add nodes to it.
#include <pybind11/eval.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat_endpoints.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"
#include "plan_manager.hpp"

namespace kestrum::pelmar::plans {

using namespace pybind11::literals;

// ----------------------------------------------------------------------------------- plain cores

namespace chain {

// The end mark a `default` may hold. `node_view` reads a stored "__end__" and a missing `default`
// alike as Next::end, so the merge treats both as the last node of a chain.
constexpr const char* kEnd = "__end__";

// One node of the stored plan as the merge sees it.
struct Node {
    std::string id;
    bool is_object = true;  // a mapping, which can take a new `default`
    enum class Next { end, node, other } next = Next::end;  // its default: none, a node id, something else
    std::string target;                                     // the id when next == node
    // The merge only reserves these names, so that no new step takes one; it never follows
    // conditional paths when it looks for the end of the chain.
    std::vector<std::string> path_targets;                  // the text targets of its conditional paths
};

// Plain C++ values with no Python object among them, which is what lets `merge` run without the
// GIL.
struct Input {
    std::vector<Node> nodes;           // in their stored order
    std::optional<std::string> start;  // nullopt: missing or no text
    std::vector<std::string> tools;    // the tools of the new steps, in order
    bool at_start = false;
};

// The edits to make rather than the finished nodes: `merge_steps_into_plan` applies them to the
// Python mappings. Without new steps `new_ids` is empty and `relink` stays unset.
struct Result {
    bool emptied = false;               // the stored nodes were dropped (the start node is none of them)
    std::vector<std::string> new_ids;   // chained in this order
    std::string last_default = kEnd;    // the `default` of the last new node
    bool new_first = false;             // the new nodes go ahead of the stored ones
    // Unset when the new nodes go first, and when the chain ends in a place that cannot take a
    // link. In the latter case the new nodes are still added, but no stored `default` points at
    // them.
    std::optional<std::string> relink;  // the stored node whose `default` becomes the first new node
    std::string start;                  // the plan's start node afterwards
};

// The ids of a fresh chain: "step_<n>_<tool>".
std::vector<std::string> fresh_ids(const std::vector<std::string>& tools) {
    std::vector<std::string> ids;
    ids.reserve(tools.size());
    // The position keeps the ids distinct when a tool repeats: two steps of `search` become
    // "step_1_search" and "step_2_search".
    for (std::size_t i = 0; i < tools.size(); ++i) ids.push_back("step_" + std::to_string(i + 1) + "_" + tools[i]);
    return ids;
}

// Works in three stages: decide whether the stored nodes can be kept, choose ids for the new
// steps, then either put the new chain ahead of the old start or walk the default chain to find
// the node to link from. It only reads its input and reports the edits, so stored nodes cannot be
// changed here.
Result merge(const Input& in) {
    Result out;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < in.nodes.size(); ++i) index.emplace(in.nodes[i].id, i);
    // A start node that is missing, not text or not among the stored ids gives the chain no entry
    // point, so the stored nodes are dropped and the new steps make up the whole plan. A plan
    // without nodes takes the same way.
    const bool start_known = in.start && index.count(*in.start) != 0;
    if (!start_known) {
        out.emptied = true;
        // The emptied index is also what sends the code below into the branch that puts new nodes
        // first, whatever position was asked for.
        index.clear();
    }
    out.start = start_known ? *in.start : std::string();

    // Taken: the stored ids and every id a stored transition names (a target that does not exist yet
    // must not come into being as a new step: the stored chain would run into it).
    std::unordered_set<std::string> taken;
    // Once the stored nodes are dropped, their ids and targets no longer matter, and the new steps
    // may use them.
    if (!out.emptied) {
        for (const Node& n : in.nodes) {
            taken.insert(n.id);
            if (n.next == Node::Next::node && n.target != kEnd) taken.insert(n.target);
            for (const std::string& t : n.path_targets) taken.insert(t);
        }
    }
    for (std::size_t i = 0; i < in.tools.size(); ++i) {
        const std::string base = "step_new_" + std::to_string(i + 1) + "_" + in.tools[i];
        std::string id = base;
        // With "step_new_1_search" taken the loop tries "step_new_1_search_2", then
        // "step_new_1_search_3", until one is free. This happens when steps were added to the same
        // plan before.
        for (unsigned long long k = 2; taken.count(id); ++k) id = base + "_" + std::to_string(k);
        taken.insert(id);
        out.new_ids.push_back(std::move(id));
    }
    // Nothing to chain, and `front()` below needs at least one id. The start node stays as it was,
    // or is empty when the stored nodes were dropped.
    if (out.new_ids.empty()) return out;

    if (in.at_start || index.empty()) {
        out.new_first = true;
        // The old start has to be read before the next statement overwrites it. With start `a` and
        // new ids `x`, `y` the plan begins at `x`, `x` leads to `y`, and `y` leads to `a`. With no
        // stored nodes, `y` leads to the end mark.
        out.last_default = index.empty() ? std::string(kEnd) : out.start;
        out.start = out.new_ids.front();
        return out;
    }
    // The end of the default chain: the first node without a next one; a chain that leaves the map
    // ends there unlinked, one that comes back ends at the node it comes back to.
    std::unordered_set<std::string> visited;
    // After the loop `current` names the place where the walk stopped. For `a -> b` with no
    // `default` on `b` that is `b`. For `a -> b -> c -> b` it is also `b`, because `visited` stops
    // the second arrival and keeps the loop finite.
    std::optional<std::string> current = out.start;
    while (current) {
        auto found = index.find(*current);
        if (found == index.end() || visited.count(*current)) break;
        visited.insert(*current);
        const Node& n = in.nodes[found->second];
        if (n.next == Node::Next::end) break;
        // A `default` that is neither text nor empty cannot be followed. Clearing `current` leaves
        // it in place instead of overwriting it with a link to the new steps.
        if (n.next == Node::Next::other) {
            current.reset();
            break;
        }
        current = n.target;
    }
    // A target outside the map leaves `current` set but is not found here, so nothing is relinked.
    // A node that is not a mapping is passed over as well, since it cannot hold `transitions`.
    if (current) {
        auto found = index.find(*current);
        if (found != index.end() && in.nodes[found->second].is_object) out.relink = *current;
    }
    return out;
}

}  // namespace chain

namespace {

// The three marks in braces must stay in this order, because `system_message` searches forward
// only. The words quoted for `action` and `insert_position` must match the Literal types in
// `response_records`; a value named only here would be refused by the record.
constexpr const char* kTemplate = R"(
    You are assisting an admin user of the Deterministic Plan Manager/Builder.
    Produce ordered tool-call plans (deterministic execution plans) from their request.

    AVAILABLE TOOLS:
    {tools_text}

    EXISTING PLAN NAMES: {plan_names}
    {current_plan_block}
    GUIDELINES:
    1. Use ONLY tool names from AVAILABLE TOOLS.
    2. Choose `action` carefully:
       - "create": `plan_name` is NOT in EXISTING PLAN NAMES -- a brand new plan.
       - "add_steps": the user wants to ADD one or more steps to an existing plan
         WITHOUT changing its other steps (e.g. "add a step that...", "also do X
         after/before that"). Set `steps` to ONLY the new step(s) -- do NOT repeat
         the plan's existing steps, they are kept automatically. Set
         `insert_position` to "end" (default, after the last existing step) or
         "start" (before the first existing step).
       - "replace_all_steps": the user explicitly wants to replace/rewrite the
         entire step sequence of an existing plan. Set `steps` to the FULL desired
         step list (existing steps you want kept must be included explicitly).
    3. Steps run in the given order, one tool per step.
    4. Write a short `assistant_message` explaining what you did, for the admin to read.
    )";

// The validator's Python face: pydantic reads a "before" validator's parameters from its signature.
constexpr const char* kValidatorShim = R"PY(
def _make_validator(repair):
    def _fix_tool_typo(cls, value):
        return repair(value)
    return _fix_tool_typo
)PY";

// Null until `bind_plan_ai_assist` has run, so binding must come before the first call of
// `response_records`. Being a plain pointer, it has no destructor to release a Python object at
// process exit, when the interpreter may already be gone.
py::object* g_make_validator = nullptr;  // made at load, kept for the life of the process

std::string text_of(const py::handle& value) { return utf8(py::str(value)); }

// The system message: each mark filled once, in order (a value holding a later mark is not filled).
std::string system_message(const std::string& tools_text, const std::string& plan_names, const std::string& block) {
    std::string text = kTemplate;
    std::size_t at = 0;
    // Each search starts behind the value just inserted, so a tool description that contains
    // "{plan_names}" is left as text. A mark that is missing from the template makes `replace`
    // throw std::out_of_range.
    auto fill = [&](std::string_view mark, const std::string& value) {
        at = text.find(mark, at);
        text.replace(at, mark.size(), value);
        at += value.size();
    };
    fill("{tools_text}", tools_text);
    fill("{plan_names}", plan_names);
    fill("{current_plan_block}", block);
    return text;
}

py::object typing(const char* name) { return py::module_::import("typing").attr(name); }
py::object optional_of(const py::object& type) { return typing("Optional")[type]; }

// The three records of one request; a step's tool is repaired against the request's tool names.
py::object response_records(const py::list& names) {
    py::module_ pydantic = py::module_::import("pydantic");
    py::object create = pydantic.attr("create_model");
    py::object text = py::module_::import("builtins").attr("str");

    // The repair function lives on inside the record class after this call returns, so it shares
    // ownership of the set. The set answers exact names without the slower text match.
    auto known = std::make_shared<std::unordered_set<std::string>>();
    for (py::handle name : names) {
        if (PyUnicode_Check(name.ptr())) known->insert(utf8(name));
    }
    py::list candidates = names;
    py::cpp_function repair([known, candidates](py::object value) -> py::object {
        if (!PyUnicode_Check(value.ptr())) return value;  // the type check that follows refuses it
        if (known->count(utf8(value))) return value;
        // The result is read as a pair: whether a match was found, and the matching name. Without
        // a match the value is kept as the model wrote it, and `ai_assist_plan` later refuses it
        // as an unknown tool.
        py::tuple match = py::tuple(chat::attr("best_text_match")(value, candidates, 65));
        return truthy(match[0]) ? py::object(match[1]) : value;
    });
    py::dict validators;
    validators["_fix_tool_typo"] =
        pydantic.attr("field_validator")("tool", "mode"_a = "before")((*g_make_validator)(repair));

    py::dict step_fields;
    // In `create_model` each field is a (type, default) pair, and an Ellipsis as default makes the
    // field required.
    step_fields["tool"] = py::make_tuple(text, py::ellipsis());
    step_fields["purpose"] = py::make_tuple(optional_of(text), py::none());
    // `create_model` takes this key as its own argument, not as a field. Without it the step
    // record would accept the tool name unrepaired.
    step_fields["__validators__"] = validators;
    py::object step = create("_AIAssistStep", **step_fields);

    py::object literal = typing("Literal");
    py::dict operation_fields;
    operation_fields["action"] =
        py::make_tuple(literal[py::make_tuple("create", "replace_all_steps", "add_steps")], py::ellipsis());
    operation_fields["plan_name"] = py::make_tuple(text, py::ellipsis());
    operation_fields["description"] = py::make_tuple(optional_of(text), py::none());
    // The default makes `status` read "Active" even when the model said nothing, so a caller that
    // needs to know whether it was chosen must look at `model_fields_set`.
    operation_fields["status"] = py::make_tuple(optional_of(text), "Active");
    operation_fields["steps"] = py::make_tuple(typing("List")[step], py::ellipsis());
    operation_fields["insert_position"] = py::make_tuple(optional_of(literal[py::make_tuple("start", "end")]), "end");
    py::object operation = create("_AIAssistOperation", **operation_fields);

    py::dict response_fields;
    response_fields["assistant_message"] = py::make_tuple(text, py::ellipsis());
    response_fields["operations"] = py::make_tuple(typing("List")[operation], py::ellipsis());
    return create("_AIAssistResponse", **response_fields);
}

// A step's member: a record's attribute, or a mapping's entry; None when it has none.
py::object step_member(const py::handle& step, const char* name) {
    // Both forms occur: the AI's answer brings record objects, while `_merge_steps_into_plan` can
    // also be called with plain mappings.
    if (PyDict_Check(step.ptr())) {
        PyObject* v = PyDict_GetItemString(step.ptr(), name);
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return py::getattr(step, name, py::none());
}

py::dict plan_node(const std::string& id, const py::object& tool, const py::object& purpose, const std::string& next) {
    py::dict transitions;
    transitions["default"] = next;
    transitions["paths"] = py::list();
    py::dict node;
    node["id"] = id;
    node["tool"] = tool;
    // A purpose that is None, not text or empty is replaced, so a step of tool `search` without
    // one reads "Execute search".
    node["purpose"] = PyUnicode_Check(purpose.ptr()) && PyUnicode_GET_LENGTH(purpose.ptr()) != 0
                          ? purpose
                          : py::object(py::str("Execute " + text_of(tool)));
    node["transitions"] = transitions;
    return node;
}

// New nodes for `steps` under `ids`, each pointing at the next, the last at `last`.
std::vector<py::dict> chained_nodes(const py::list& steps, const std::vector<std::string>& ids, const std::string& last) {
    // `ids` must not be longer than `steps`, which holds because callers derive the ids from
    // `tool_names` of the same list. With ids `a`, `b` and the end mark as `last`, `a` points at
    // `b` and `b` at the end mark.
    std::vector<py::dict> nodes;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        py::handle step = steps[i];
        nodes.push_back(plan_node(ids[i], step_member(step, "tool"), step_member(step, "purpose"),
                                  i + 1 < ids.size() ? ids[i + 1] : last));
    }
    return nodes;
}

std::vector<std::string> tool_names(const py::list& steps) {
    std::vector<std::string> tools;
    // A step without a tool gives the text "None" rather than being left out, so the names stay
    // aligned with the steps by position.
    for (py::handle step : steps) tools.push_back(text_of(step_member(step, "tool")));
    return tools;
}

// Returns a null object, not None, when the value is no mapping or lacks the key. Callers must
// test it before use; a stored None comes back as a real object and needs its own check.
py::object mapping_member(const py::handle& mapping, const char* key) {
    PyObject* v = PyDict_Check(mapping.ptr()) ? PyDict_GetItemString(mapping.ptr(), key) : nullptr;
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

// Reduces a stored node to what the merge needs. Malformed parts are tolerated: a node without
// usable `transitions` counts as one that ends the chain and names no other ids.
chain::Node node_view(const py::handle& id, const py::handle& node) {
    chain::Node view;
    view.id = utf8(id);
    view.is_object = PyDict_Check(node.ptr());
    py::object transitions = mapping_member(node, "transitions");
    if (!transitions) return view;
    py::object next = mapping_member(transitions, "default");
    // None, an empty text and other false values count as no next node, so new steps can be linked
    // there.
    if (next && truthy(next)) {
        if (PyUnicode_Check(next.ptr())) {
            view.target = utf8(next);
            view.next = view.target == chain::kEnd ? chain::Node::Next::end : chain::Node::Next::node;
        } else {
            view.next = chain::Node::Next::other;
        }
    }
    py::object paths = mapping_member(transitions, "paths");
    if (paths && PyList_Check(paths.ptr())) {
        for (py::handle path : py::reinterpret_borrow<py::list>(paths)) {
            py::object target = mapping_member(path, "target");
            if (target && PyUnicode_Check(target.ptr())) view.path_targets.push_back(utf8(target));
        }
    }
    return view;
}

py::dict merge_steps_into_plan(py::dict existing_plan, py::list new_steps, py::object position) {
    py::module_ json = py::module_::import("json");
    py::object stored = mapping_member(existing_plan, "nodes");
    py::object nodes = py::dict();
    // The round trip through JSON gives nodes that share nothing with the stored plan, so the
    // relinking below cannot reach it. It needs nodes that JSON can hold. Missing or non-mapping
    // `nodes` leave an empty mapping, and the plan then starts afresh.
    if (stored && PyDict_Check(stored.ptr())) nodes = json.attr("loads")(json.attr("dumps")(stored));  // a deep copy
    py::object start = mapping_member(existing_plan, "start_node");

    chain::Input in;
    for (auto item : py::reinterpret_borrow<py::dict>(nodes)) in.nodes.push_back(node_view(item.first, item.second));
    if (start && PyUnicode_Check(start.ptr())) in.start = utf8(start);
    in.tools = tool_names(new_steps);
    // Every value other than the text "start" means the end of the chain.
    in.at_start = PyUnicode_Check(position.ptr()) && PyUnicode_CompareWithASCIIString(position.ptr(), "start") == 0;

    chain::Result r;
    {
        // Only C++ values are touched in this scope. Python objects may be used again once it
        // closes and the GIL is back.
        py::gil_scoped_release unlocked;
        r = chain::merge(in);
    }
    py::dict kept = r.emptied ? py::dict() : py::reinterpret_borrow<py::dict>(nodes);
    py::dict merged;
    std::vector<py::dict> added = chained_nodes(new_steps, r.new_ids, r.last_default);
    auto put_added = [&] {
        for (std::size_t i = 0; i < added.size(); ++i) merged[py::str(r.new_ids[i])] = added[i];
    };
    auto put_kept = [&] {
        for (auto item : kept) merged[item.first] = item.second;
    };
    // A dict keeps insertion order, so the choice here makes the listed order of the nodes agree
    // with where the new steps join.
    if (r.new_first) {
        put_added();
        put_kept();
    } else {
        put_kept();
        put_added();
    }
    if (r.relink) {
        py::object node = merged[py::str(*r.relink)];
        py::object transitions = mapping_member(node, "transitions");
        // Unusable `transitions` are replaced by a new mapping. Usable ones keep their conditional
        // paths, as only `default` is set.
        if (!transitions || !PyDict_Check(transitions.ptr())) {
            transitions = py::dict();
            node[py::str("transitions")] = transitions;
        }
        transitions[py::str("default")] = r.new_ids.front();
    }
    // Only the outer mapping is copied here; `nodes` and `start_node` are then replaced in the
    // copy, so the caller's plan keeps its own. Other members are shared with it.
    py::dict plan = py::reinterpret_steal<py::dict>(PyDict_Copy(existing_plan.ptr()));
    if (!plan) throw py::error_already_set();
    plan["nodes"] = merged;
    plan["start_node"] = r.start;
    return plan;
}

// A fresh plan's node chain from the steps; the first id is the start node.
py::dict fresh_chain(const py::list& steps, std::string& first) {
    const std::vector<std::string> ids = chain::fresh_ids(tool_names(steps));
    py::dict nodes;
    std::vector<py::dict> built = chained_nodes(steps, ids, chain::kEnd);
    for (std::size_t i = 0; i < ids.size(); ++i) nodes[py::str(ids[i])] = built[i];
    first = ids.empty() ? std::string() : ids.front();
    return nodes;
}

[[noreturn]] void assist_failed(const std::string& why) { chat::http_error(502, "AI assist failed: " + why); }

// Gathers tools and plans, asks the model, checks every proposed operation, and only then builds
// the preview records. An error in one operation ends the whole request, so a partial preview is
// never returned.
py::dict ai_assist_plan(py::dict body) {
    py::str prompt = trimmed_member(body, "prompt");
    if (PyUnicode_GET_LENGTH(prompt.ptr()) == 0) chat::http_error(400, "prompt is required");
    py::str plan_key = trimmed_member(body, "plan_key");
    const bool editing = PyUnicode_GET_LENGTH(plan_key.ptr()) != 0;

    py::tuple pair = py::tuple(chat::attr("kelvane").attr("_llm_and_availability")());
    py::object llm = pair[0];
    if (!truthy(pair[1])) chat::http_error(503, "No LLM is configured");

    py::object known = chat::attr("list_arvell")()[py::str("data")];
    py::list valid_names;
    std::string tools_text;
    for (py::handle tool : known) {
        py::object name = tool[py::str("name")];
        py::object description = py::reinterpret_borrow<py::object>(tool).attr("get")("description", "");
        valid_names.append(name);
        if (!tools_text.empty()) tools_text += '\n';
        tools_text += "- " + text_of(name) + ": " + text_of(description);
    }

    py::dict registry;
    {
        // The inner scope ends the hold as soon as the registry is read, so it does not last
        // through the slow LLM call. Everything after this works on the registry as read here.
        FileHold hold(registry_lock(), nullptr);
        registry = load_registry();
    }
    std::string plan_names;
    for (auto item : registry) {
        if (!plan_names.empty()) plan_names += ", ";
        plan_names += text_of(item.first);
    }
    if (plan_names.empty()) plan_names = "(none yet)";
    std::string block;
    if (editing) {
        // An unknown plan is refused before the model is called.
        if (!has_key(registry, plan_key)) chat::http_error(404, "Plan not found");
        py::object steps = plan_to_record(plan_key, registry[plan_key])["steps"];
        block = "\nCURRENT PLAN STEPS (editing '" + utf8(plan_key) + "'): " +
                utf8(py::module_::import("json").attr("dumps")(steps)) + "\n";
    }
    const std::string system = system_message(tools_text, plan_names, block);

    py::object answer;
    try {
        py::object records = chat::attr("_ai_assist_plan_records")(valid_names);
        py::object structured = llm.attr("with_structured_output")(records);
        py::list messages;
        messages.append(py::make_tuple("system", system));
        messages.append(py::make_tuple("human", prompt));
        // A provider that does not answer within the limit is answered as a failed assist.
        answer = chat::timed_llm_invoke(structured, messages);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through; other
        // errors of building the records or calling the model become a 502 with their text.
        if (!e.matches(PyExc_Exception)) throw;
        assist_failed(text_of(e.value()));
    }
    if (answer.is_none()) assist_failed("the model gave no answer");

    py::object merge = chat::attr("_merge_steps_into_plan");
    py::object validate = chat::attr("_validate_plan_conditions");
    std::vector<std::pair<py::str, py::dict>> staged;
    for (py::handle operation : answer.attr("operations")) {
        py::str name = operation.attr("plan_name").attr("strip")();
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
        py::list steps = py::list(operation.attr("steps"));
        for (py::handle step : steps) {
            py::object tool = step.attr("tool");
            // The call gives -1 on a Python error, hence the separate test before the answer is
            // used as yes or no. Close misspellings were already repaired in the record, so a name
            // that fails here had no match.
            const int valid = PySequence_Contains(valid_names.ptr(), tool.ptr());
            if (valid < 0) throw py::error_already_set();
            if (!valid) chat::http_error(400, "Unknown tool '" + text_of(tool) + "' returned by the AI assistant");
        }
        py::object action = operation.attr("action");
        py::object description = operation.attr("description");
        py::object status = operation.attr("status");
        py::dict proposed;
        if (action.equal(py::str("add_steps"))) {
            PyObject* stored = PyDict_GetItemWithError(registry.ptr(), name.ptr());
            // A null result means either a missing key or a failed lookup; only the error
            // indicator tells them apart.
            if (stored == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (stored == nullptr || !PyDict_Check(stored))
                chat::http_error(404, "Cannot add steps to '" + utf8(name) + "': plan not found");
            // This comes after the lookup, so adding no steps to an unknown plan is still a 404,
            // while adding none to a known plan is just skipped.
            if (PyList_GET_SIZE(steps.ptr()) == 0) continue;
            py::object position = operation.attr("insert_position");
            proposed = merge(py::reinterpret_borrow<py::object>(stored), steps,
                             position.is_none() ? py::object(py::str("end")) : position);
            if (truthy(description)) proposed["description"] = description;
            // The stored status stays unless the model chose one.
            py::object fields_set = operation.attr("model_fields_set");
            // `model_fields_set` holds the fields given explicitly. Without this test the record's
            // default "Active" would replace a stored status such as "Draft" whenever steps are
            // added.
            const int status_given = PySequence_Contains(fields_set.ptr(), py::str("status").ptr());
            if (status_given < 0) throw py::error_already_set();
            if (status_given && truthy(status)) proposed["status"] = status;
        } else {
            // Serves "create" and "replace_all_steps" alike: both build the whole node chain from
            // the given steps and take nothing from stored nodes.
            if (PyList_GET_SIZE(steps.ptr()) == 0) continue;
            std::string first;
            py::dict nodes = fresh_chain(steps, first);
            proposed["description"] = truthy(description) ? description : py::object(py::str(""));
            proposed["status"] = truthy(status) ? status : py::object(py::str("Active"));
            proposed["start_node"] = first;
            proposed["nodes"] = nodes;
        }
        validate(proposed["nodes"]);
        staged.emplace_back(name, proposed);
    }

    const TokenNames names = token_names();
    py::list records;
    for (auto& [name, proposed] : staged) {
        PyObject* found = PyDict_GetItemWithError(registry.ptr(), name.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        py::object existing = found && PyDict_Check(found) ? py::reinterpret_borrow<py::object>(found) : py::object();
        // A proposal without a description takes the stored plan's, and failing that a text made
        // from the prompt. This matters mostly for rewritten plans, since added steps start from a
        // copy that already has the stored description.
        py::object own = mapping_member(proposed, "description");
        if (!own || !truthy(own)) {
            py::object theirs = existing ? mapping_member(existing, "description") : py::object();
            proposed["description"] = theirs && truthy(theirs)
                                          ? theirs
                                          : py::object(py::str("Generated by AI assist: " + utf8(prompt)));
        }
        // A rewritten plan is built from nothing, so these members are carried over from the
        // stored one unless the proposal has them.
        if (existing && truthy(existing)) {
            for (const py::object& key : {names.full, names.planner, names.source}) {
                if (has_key(existing, key) && !has_key(proposed, key)) proposed[key] = existing[key];
            }
        }
        py::dict record = record_with(name, proposed, names);
        // Decided by the registry and not by the model's `action`: a "create" that names an
        // existing plan is marked as not new.
        record["is_new_plan"] = py::bool_(!has_key(registry, name));
        records.append(record);
    }
    py::dict out;
    out["assistant_message"] = answer.attr("assistant_message");
    out["proposed"] = records;
    return out;
}

}  // namespace

// Must run after the endpoints are bound and the routes declared: `_register_handler` raises
// KeyError for a handler that has no endpoint object yet.
void bind_plan_ai_assist(py::module_& m) {
    py::dict scope;
    scope["__name__"] = kestrum::native::module_name(m);
    py::exec(kValidatorShim, scope);
    g_make_validator = new py::object(scope["_make_validator"]);
    // `ai_assist_plan` looks up this function and the next by their Python names, so a change of
    // name here has to be made there too.
    m.def("_ai_assist_plan_records", &response_records, py::arg("valid_tool_names"),
          "The structured answer records of one AI-assist request (_AIAssistResponse, its _AIAssistOperation "
          "and _AIAssistStep), whose steps repair a misspelt tool against the given tool names.");
    m.def("_merge_steps_into_plan", &merge_steps_into_plan, py::arg("existing_plan"), py::arg("new_steps"),
          py::arg("position"),
          "A shallow copy of the plan with the new steps added as new nodes: ahead of the start node for "
          "position \"start\" (or an empty plan), else after the last node of the default chain. Stored nodes are "
          "copied, never changed; ids never collide with stored ones or with ids the stored transitions name.");
    // The endpoint object passes keyword arguments on unchanged, so the argument name `body` has
    // to equal the parameter name the route declares.
    m.attr("_register_handler")("ai_assist_deterministic_plan",
                                py::cpp_function(&ai_assist_plan, py::name("ai_assist_deterministic_plan"),
                                                 py::arg("body")));
}

}  // namespace kestrum::pelmar::plans
