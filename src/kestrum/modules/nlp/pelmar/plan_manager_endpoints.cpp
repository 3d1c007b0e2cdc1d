// The plan manager's handlers: registered plans listed, read, created, edited (renamed), switched and
// deleted; candidate plans listed, read, deleted and promoted; whether an LLM is there to help.
// Every change is one read-modify-write under the file's lock (and its process lock); a file that
// does not parse is refused (409) by the guarded readers and never written over.
#include <limits>
#include <string>
#include <vector>

#include "chat_endpoints.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "pelmar.hpp"
#include "plan_manager.hpp"

namespace kestrum::pelmar::plans {

namespace {

constexpr const char* kCandidateNotFound = "Potential plan not found";

// Values beyond the range are pinned to the nearer limit: 10**30 gives the largest long long and
// -10**30 the smallest. slice_window then cuts either one to the list, so an oversized bound acts
// as it does in a Python slice. A value that is no integer raises the interpreter's TypeError.
long long clamped(const py::handle& value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is a valid result as well as the error mark, and it also comes back on overflow. Overflow
    // sets no exception, so the error indicator tells a real failure from the other two.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    return v;
}

// A list page over plans: the object entries that pass the search, sliced, as records (only the
// records of the page are built: a record reads nothing the search needs).
py::dict list_page(const py::dict& plans, const py::object& search, const py::object& start, const py::object& end) {
    // None, a value that is no text and "" all mean no search; the keys and descriptions are then
    // not read at all.
    const bool searching = !search.is_none() && PyUnicode_Check(search.ptr()) && PyUnicode_GET_LENGTH(search.ptr()) > 0;
    const Search needle(searching ? utf8(search) : std::string());
    py::str description_key("description");
    std::vector<std::pair<PyObject*, PyObject*>> kept;  // borrowed from `plans`, which nothing changes here
    kept.reserve(std::size_t(PyDict_GET_SIZE(plans.ptr())));
    PyObject *key, *plan;
    Py_ssize_t pos = 0;
    while (PyDict_Next(plans.ptr(), &pos, &key, &plan)) {
        if (!PyDict_Check(plan)) continue;
        if (searching) {
            // A missing description, or one that is no text, is searched as "", so the plan can
            // still be found by its key.
            PyObject* description = PyDict_GetItemWithError(plan, description_key.ptr());
            if (description == nullptr && PyErr_Occurred()) throw py::error_already_set();
            const std::string text = description && PyUnicode_Check(description) ? utf8(description) : std::string();
            if (!needle.matches(utf8(key), text)) continue;
        }
        // The total counts what passed the search, before slicing: with 40 plans of which 30
        // match, the bounds 0 and 25 give 25 records and a total of 30.
        kept.emplace_back(key, plan);
    }
    const Window w = slice_window(clamped(start), clamped(end), kept.size());
    // The four names are read from the savings module once and shared by the whole page; going
    // through plan_to_record would read them again for each record.
    const TokenNames names = token_names();
    py::list data;
    for (std::size_t i = w.begin; i < w.end; ++i) data.append(record_with(kept[i].first, kept[i].second, names));
    py::dict page;
    page["data"] = data;
    page["total"] = kept.size();
    return page;
}

// The hold covers just the read. The dict is parsed anew on each call, so callers use it after the
// lock is gone. The nullptr leaves out the process lock: writers replace the file in one atomic
// step, so a reader meets the old text or the new one, not a mixture.
py::dict registry_now() {
    FileHold hold(registry_lock(), nullptr);
    return load_registry();
}

// Uses the unguarded reader, so a candidates file that does not parse gives an empty list page and
// a 404 for a single plan, while the handlers that change the file answer 409.
py::dict candidates_now() {
    FileHold hold(potential_lock(), nullptr);
    return parse_potential_plans();
}

// ------------------------------------------------------------------------------------- conditions

[[noreturn]] void invalid_condition(PyObject* node, PyObject* path, const py::object& error) {
    // A path without a target is reported as 'None', like one whose target is null. A target of
    // another type is shown through str().
    PyObject* target = member(path, "target");
    py::str target_text = target ? py::str(target) : py::str("None");
    chat::http_error(400, "Invalid condition on step '" + utf8(py::str(node)) + "' \u2192 '" + utf8(target_text) +
                              "': " + utf8(py::str(error)));
}

// Walks node, transitions, paths and condition, passing over whatever does not have the expected
// shape, so a malformed map is not refused for its shape. A condition of 5 on a path from "a" to
// "b" is refused with "Invalid condition on step 'a' → 'b': a condition must be text". Nothing is
// returned on success; create_plan and update_plan call it before the nodes are put into a plan.
void validate_plan_conditions(const py::object& nodes) {
    if (!PyDict_Check(nodes.ptr())) return;
    py::object validate = chat::attr("validate_expression");
    PyObject *key, *node;
    Py_ssize_t pos = 0;
    py::dict copy = py::reinterpret_borrow<py::dict>(nodes);
    while (PyDict_Next(copy.ptr(), &pos, &key, &node)) {
        if (!PyDict_Check(node)) continue;
        PyObject* transitions = member(node, "transitions");
        if (transitions == nullptr || !PyDict_Check(transitions)) continue;
        PyObject* paths = member(transitions, "paths");
        if (paths == nullptr || !PyList_Check(paths)) continue;
        py::list items = py::reinterpret_borrow<py::list>(paths);
        for (py::handle path : items) {
            if (!PyDict_Check(path.ptr())) continue;
            PyObject* condition = member(path, "condition");
            // Null, "", 0, false and an empty list or object count as no condition.
            if (condition == nullptr || !truthy(condition)) continue;
            if (!PyUnicode_Check(condition))
                invalid_condition(key, path.ptr(), py::str("a condition must be text"));
            // A condition of blanks counts as none too. The stripped text serves this test alone;
            // the validator gets the condition as written.
            py::str stripped = py::reinterpret_borrow<py::object>(condition).attr("strip")();
            if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) continue;
            // Tested after the type check on purpose of order: with no validator (None), text
            // passes unchecked, but a condition that is no text has already been refused.
            if (validate.is_none()) continue;
            try {
                validate(py::reinterpret_borrow<py::object>(condition));
            } catch (py::error_already_set& e) {
                py::object kind = chat::attr("ExpressionError");
                // An ExpressionError is the user's mistake and becomes a 400. Another exception
                // from the validator is passed on unchanged, so that a fault in it is not reported
                // as a bad condition.
                if (!PyErr_GivenExceptionMatches(e.type().ptr(), kind.ptr())) throw;
                invalid_condition(key, path.ptr(), e.value());
            }
        }
    }
}

// `what` completes the sentence: creating and renaming pass "plan", promoting passes "registered
// plan". It leaves by exception, so the caller's changed dict is dropped unsaved and its holds are
// released on the way out.
[[noreturn]] void name_taken(const char* what, const py::str& name) {
    chat::http_error(409, std::string("A ") + what + " named '" + utf8(name) + "' already exists");
}

// ------------------------------------------------------------------------------------- registered

py::dict list_plans(py::object search, py::object start, py::object end) {
    return list_page(registry_now(), search, start, end);
}

// `plan` is borrowed from `registry`, which therefore has to stay alive until the record is built.
// An entry that is no object answers 404, just like a missing one.
py::dict get_plan(py::object plan_key) {
    py::dict registry = registry_now();
    PyObject* plan = plan_of(registry, plan_key);
    if (plan == nullptr) chat::http_error(404, kPlanNotFound);
    return plan_to_record(plan_key, plan);
}

// The second item of the returned pair is passed on as it is, without conversion to a bool.
py::dict llm_status() {
    py::tuple pair = py::tuple(chat::attr("kelvane").attr("_llm_and_availability")());
    py::dict out;
    out["llm_available"] = pair[1];
    return out;
}

// The body is checked in full before the lock is taken, so validation does not keep other writers
// waiting. Absent or falsy nodes become {}, whereas a non-empty list is refused with 400.
py::dict create_plan(py::dict body) {
    py::str name = trimmed_member(body, "name");
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) chat::http_error(400, "name is required");
    PyObject* given = member(body, "nodes");
    py::object nodes = given && truthy(given) ? py::reinterpret_borrow<py::object>(given) : py::object(py::dict());
    if (!PyDict_Check(nodes.ptr())) chat::http_error(400, "nodes must be an object");
    validate_plan_conditions(nodes);
    py::dict plan;
    PyObject* v;
    // member gives nullptr for an absent member but None for a null one, so the defaults apply to
    // absent members alone: a body with "status": null stores null, not "Active".
    plan["description"] = (v = member(body, "description")) ? py::reinterpret_borrow<py::object>(v) : py::str("");
    plan["status"] = (v = member(body, "status")) ? py::reinterpret_borrow<py::object>(v) : py::str("Active");
    plan["start_node"] = (v = member(body, "start_node")) ? py::reinterpret_borrow<py::object>(v) : py::str("");
    plan["nodes"] = nodes;
    {
        // The hold is given the address of this string, so it is declared first and destroyed
        // after the hold.
        const std::string path = registry_file();
        FileHold hold(registry_lock(), &path);
        // While the host file does not exist this reads the packaged sample, so the first save
        // writes the sample's plans to the host file along with the new one.
        py::dict registry = load_registry_for_update();
        // has_key rather than plan_of: a name whose entry is no object is taken as well and is not
        // overwritten.
        if (has_key(registry, name)) name_taken("plan", name);
        registry[name] = plan;
        save_registry(registry);
    }
    return plan_to_record(name, plan);
}

// The stored plan is edited in place inside the freshly parsed registry. Nothing reaches the disk
// before save_registry, so a 400 or 409 halfway through leaves the file as it was. Members that
// the body lacks keep their stored values.
py::dict update_plan(py::object plan_key, py::dict body) {
    py::object final_key = plan_key;
    py::object plan;
    {
        const std::string path = registry_file();
        FileHold hold(registry_lock(), &path);
        py::dict registry = load_registry_for_update();
        PyObject* stored = plan_of(registry, plan_key);
        if (stored == nullptr) chat::http_error(404, kPlanNotFound);
        // An owned reference is needed: renaming deletes the registry's entry, which could
        // otherwise free the plan before it is stored under its new name.
        plan = py::reinterpret_borrow<py::object>(stored);
        for (const char* field : {"description", "status", "start_node"}) {
            if (PyObject* v = member(body, field)) plan[field] = py::reinterpret_borrow<py::object>(v);
        }
        PyObject* nodes = member(body, "nodes");
        // An empty object does replace the stored nodes; null or a value of another type leaves
        // them as they are.
        if (nodes != nullptr && PyDict_Check(nodes)) {
            validate_plan_conditions(py::reinterpret_borrow<py::object>(nodes));
            plan["nodes"] = py::reinterpret_borrow<py::object>(nodes);
        }
        py::str name = trimmed_member(body, "name");
        // A blank or absent name means no rename, and so does the current one once trimmed: "
        // daily " for the plan "daily" changes nothing.
        if (PyUnicode_GET_LENGTH(name.ptr()) != 0 && !name.equal(plan_key)) {
            if (has_key(registry, name)) name_taken("plan", name);
            // The new name has been checked by now, so the old entry is not lost to a refusal. A
            // dict keeps insertion order, so the renamed plan moves to the end of the registry and
            // of the lists.
            if (PyDict_DelItem(registry.ptr(), plan_key.ptr()) < 0) throw py::error_already_set();
            registry[name] = plan;
            final_key = name;
        }
        save_registry(registry);
    }
    return plan_to_record(final_key, plan);
}

py::dict delete_plan(py::object plan_key) {
    {
        const std::string path = registry_file();
        FileHold hold(registry_lock(), &path);
        py::dict registry = load_registry_for_update();
        // Tests for the key alone, so an entry that is no object, which get_plan reports as not
        // found, can still be deleted.
        if (!has_key(registry, plan_key)) chat::http_error(404, kPlanNotFound);
        if (PyDict_DelItem(registry.ptr(), plan_key.ptr()) < 0) throw py::error_already_set();
        save_registry(registry);
    }
    py::dict out;
    out["deleted"] = plan_key;
    return out;
}

// The body's "keys" as a list, 400 when it is absent, empty or no array.
py::list required_keys(const py::dict& body) {
    PyObject* keys = member(body, "keys");
    // Null, [] and a plain string all end here. The types of the items are left to the callers,
    // which skip keys that are no strings.
    if (keys == nullptr || !truthy(keys) || !PyList_Check(keys)) chat::http_error(400, "keys list is required");
    return py::list(py::reinterpret_borrow<py::object>(keys));  // a copy: the body is not changed
}

// One read and one save serve all keys, so the changes reach the file together or not at all.
// Unknown keys are skipped without an error; "affected" tells the caller which ones took effect.
py::dict bulk_plans(py::dict body) {
    PyObject* given = member(body, "action");
    py::object action = given ? py::reinterpret_borrow<py::object>(given) : py::object(py::none());
    enum { activate, deactivate, remove } kind;
    if (PyUnicode_Check(action.ptr()) && action.equal(py::str("activate"))) {
        kind = activate;
    } else if (PyUnicode_Check(action.ptr()) && action.equal(py::str("deactivate"))) {
        kind = deactivate;
    } else if (PyUnicode_Check(action.ptr()) && action.equal(py::str("delete"))) {
        kind = remove;
    } else {
        chat::http_error(400, "action must be activate, deactivate, or delete");
    }
    py::list keys = required_keys(body);
    py::list affected;
    {
        const std::string path = registry_file();
        FileHold hold(registry_lock(), &path);
        py::dict registry = load_registry_for_update();
        py::str status("status");
        py::str word(kind == activate ? "Active" : "Inactive");
        for (py::handle key : keys) {
            // Skipped before any lookup, since an unhashable key such as a list would raise from
            // the dict.
            if (!PyUnicode_Check(key.ptr())) continue;
            if (kind == remove) {
                // Once a key is removed, its second mention finds nothing, so deleting ["a", "a"]
                // lists "a" once. The status actions list a key at each mention.
                if (!has_key(registry, key)) continue;
                if (PyDict_DelItem(registry.ptr(), key.ptr()) < 0) throw py::error_already_set();
            } else {
                PyObject* plan = plan_of(registry, key);
                if (plan == nullptr) continue;
                if (PyDict_SetItem(plan, status.ptr(), word.ptr()) < 0) throw py::error_already_set();
            }
            affected.append(key);
        }
        // Runs even when nothing was affected, so the host file is rewritten, or created from the
        // sample, in that case too.
        save_registry(registry);
    }
    py::dict out;
    out["action"] = action;
    out["affected"] = affected;
    out["count"] = PyList_GET_SIZE(affected.ptr());
    return out;
}

// -------------------------------------------------------------------------------------- candidates

py::dict list_candidates(py::object search, py::object start, py::object end) {
    return list_page(candidates_now(), search, start, end);
}

py::dict get_candidate(py::object plan_key) {
    py::dict candidates = candidates_now();
    PyObject* plan = plan_of(candidates, plan_key);
    if (plan == nullptr) chat::http_error(404, kCandidateNotFound);
    return plan_to_record(plan_key, plan);
}

// Removing one candidate rewrites the whole file from what was read. The guarded reader is
// therefore essential: with the other one, a file that does not parse would read as empty and the
// save would wipe out the rest.
py::dict delete_candidate(py::object plan_key) {
    {
        const std::string path = potential_file();
        FileHold hold(potential_lock(), &path);
        py::dict candidates = parse_potential_plans_for_update();
        if (!has_key(candidates, plan_key)) chat::http_error(404, kCandidateNotFound);
        if (PyDict_DelItem(candidates.ptr(), plan_key.ptr()) < 0) throw py::error_already_set();
        save_potential_plans(candidates);
    }
    py::dict out;
    out["deleted"] = plan_key;
    return out;
}

// Unknown keys bring no 404 here, unlike in delete_candidate; "affected" may be shorter than
// "keys", down to an empty list.
py::dict bulk_delete_candidates(py::dict body) {
    py::list keys = required_keys(body);
    py::list affected;
    {
        const std::string path = potential_file();
        FileHold hold(potential_lock(), &path);
        py::dict candidates = parse_potential_plans_for_update();
        for (py::handle key : keys) {
            // A key named twice is removed, and listed, once.
            if (!PyUnicode_Check(key.ptr()) || !has_key(candidates, key)) continue;
            if (PyDict_DelItem(candidates.ptr(), key.ptr()) < 0) throw py::error_already_set();
            affected.append(key);
        }
        save_potential_plans(candidates);
    }
    py::dict out;
    out["action"] = "delete";
    out["affected"] = affected;
    out["count"] = PyList_GET_SIZE(affected.ptr());
    return out;
}

// The candidate's plan as it is registered: a new top-level object, described, "Active", with where
// its agentic baseline came from.
py::dict promoted_plan(PyObject* candidate, const py::str& description, const py::object& nodrin) {
    // A shallow copy: the assignments below do not show in the candidate, but nested values such
    // as the node map are shared by both dicts and must not be edited in place here.
    py::dict plan = py::reinterpret_steal<py::dict>(PyDict_Copy(candidate));
    if (!plan) throw py::error_already_set();
    // The request's trimmed description wins, then the candidate's own, kept even when null, then
    // "".
    if (PyUnicode_GET_LENGTH(description.ptr()) != 0) {
        plan["description"] = description;
    } else {
        PyObject* own = member(plan, "description");
        plan["description"] = own ? py::reinterpret_borrow<py::object>(own) : py::str("");
    }
    plan["status"] = "Active";
    py::object full_key = nodrin.attr("FULL_AGENTIC_TOKENS_KEY");
    py::object source_key = nodrin.attr("BASELINE_SOURCE_KEY");
    PyObject* full = PyDict_GetItemWithError(plan.ptr(), full_key.ptr());
    if (full == nullptr && PyErr_Occurred()) throw py::error_already_set();
    PyObject* source = PyDict_GetItemWithError(plan.ptr(), source_key.ptr());
    if (source == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // A token count of 1200 without a source is marked as promoted. A count that is absent or 0
    // leaves the source alone, and a source that is already set is kept.
    if (full != nullptr && truthy(full) && (source == nullptr || !truthy(source)))
        plan[source_key] = nodrin.attr("BASELINE_SOURCE_PROMOTED");
    return plan;
}

// One fixed order: the candidate-plans file's locks, then the registry's inside them. The name is
// checked and the registry saved before the candidate leaves its file, so a refusal leaves both.
py::dict promote_candidate(py::object plan_key, py::dict body) {
    py::str name = trimmed_member(body, "name");
    py::str description = trimmed_member(body, "description");
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) chat::http_error(400, "name is required");
    py::object nodrin = chat::attr("nodrin");
    py::object registered;
    {
        const std::string candidates_path = potential_file();
        // The other handlers here hold one of the two locks at a time, so none of them nests the
        // locks the other way round, which could deadlock with this one.
        FileHold candidates_hold(potential_lock(), &candidates_path);
        py::dict candidates = parse_potential_plans_for_update();
        PyObject* candidate = plan_of(candidates, plan_key);
        if (candidate == nullptr) chat::http_error(404, kCandidateNotFound);
        {
            const std::string registry_path = registry_file();
            FileHold registry_hold(registry_lock(), &registry_path);
            py::dict registry = load_registry_for_update();
            if (has_key(registry, name)) name_taken("registered plan", name);
            registry[name] = promoted_plan(candidate, description, nodrin);
            // Called with the new plan already in the registry and before the save, so whatever it
            // changes goes out in the same write.
            nodrin.attr("backfill_estimated_baselines")(registry);
            save_registry(registry);
            // Read back after the backfill, so the answer shows the plan as it was saved. The
            // reference keeps the plan alive once the registry dict is gone.
            registered = registry[name];
        }
        // If this last step fails, the plan stands in both files rather than in neither; a retry
        // under the same name then meets the 409 above.
        if (PyDict_DelItem(candidates.ptr(), plan_key.ptr()) < 0) throw py::error_already_set();
        save_potential_plans(candidates);
    }
    return plan_to_record(name, registered);
}

}  // namespace

// The module must already have _register_handler when this runs. The handlers go to that function,
// while the condition check is an ordinary module function. The py::arg names are the keywords
// callers may use, so changing one breaks calls by keyword.
void bind_plan_endpoints(py::module_& m) {
    m.def("_validate_plan_conditions", &validate_plan_conditions, py::arg("nodes"),
          "Checks every conditional transition of a node map with zentar's validate_expression; the first "
          "invalid one is refused with 400 \"Invalid condition on step '<node>' \u2192 '<target>': <error>\".");
    py::object reg = m.attr("_register_handler");
    // Without bounds a list answers with its first 25 matches.
    reg("list_deterministic_plans",
        py::cpp_function(&list_plans, py::name("list_deterministic_plans"), py::arg("search") = py::none(),
                         py::arg("_start") = 0, py::arg("_end") = 25));
    reg("deterministic_plan_llm_status", py::cpp_function(&llm_status, py::name("deterministic_plan_llm_status")));
    reg("get_deterministic_plan", py::cpp_function(&get_plan, py::name("get_deterministic_plan"), py::arg("plan_key")));
    reg("create_deterministic_plan",
        py::cpp_function(&create_plan, py::name("create_deterministic_plan"), py::arg("body")));
    reg("update_deterministic_plan",
        py::cpp_function(&update_plan, py::name("update_deterministic_plan"), py::arg("plan_key"), py::arg("body")));
    reg("delete_deterministic_plan",
        py::cpp_function(&delete_plan, py::name("delete_deterministic_plan"), py::arg("plan_key")));
    reg("bulk_action_deterministic_plans",
        py::cpp_function(&bulk_plans, py::name("bulk_action_deterministic_plans"), py::arg("body")));
    reg("list_potential_plans",
        py::cpp_function(&list_candidates, py::name("list_potential_plans"), py::arg("search") = py::none(),
                         py::arg("_start") = 0, py::arg("_end") = 25));
    reg("get_potential_plan", py::cpp_function(&get_candidate, py::name("get_potential_plan"), py::arg("plan_key")));
    reg("delete_potential_plan",
        py::cpp_function(&delete_candidate, py::name("delete_potential_plan"), py::arg("plan_key")));
    reg("bulk_delete_potential_plans",
        py::cpp_function(&bulk_delete_candidates, py::name("bulk_delete_potential_plans"), py::arg("body")));
    reg("promote_potential_plan",
        py::cpp_function(&promote_candidate, py::name("promote_potential_plan"), py::arg("plan_key"), py::arg("body")));
}

}  // namespace kestrum::pelmar::plans

namespace kestrum::pelmar {

// The parts share one module object, so their function names have to differ: pybind11 chains a
// second def of the same name to the first as an overload.
void bind_plan_manager(py::module_& m) {
    plans::bind_plan_files(m);
    plans::bind_plan_endpoints(m);
    plans::bind_plan_builder(m);
    plans::bind_plan_baselines(m);
    plans::bind_plan_ai_assist(m);
}

}  // namespace kestrum::pelmar
