// NamedDataset records and NamedDatasetRegistry: a real list of the chat's answer DataFrames, with
// an insertion-ordered index of versioned, traced names beside the positional entries.
//
// pybind11 classes cannot derive from list, so the registry is a list subclass built with type()
// whose methods are C++ functions; its state (_by_name, _pending_name) lives in the instance dict.
#include "jaspel.hpp"
#include "kestrum/native/interned_text.hpp"

#include <map>
#include <set>
#include <vector>

namespace kestrum::jaspel {

namespace {

py::object list_type() { return py::module_::import("builtins").attr(KS("list")); }

// Gives a reference to the instance's own dict, not a copy, so writing through it changes the
// index. The attribute must therefore stay a real dict, because another mapping would be converted
// into a new one.
py::dict by_name(const py::object& self) { return self.attr(KS("_by_name")); }

// The constructor takes no items: frames enter through append(), or through list.extend in the
// copy and restore functions. These call the class without arguments, so a subclass must allow
// that too.
void registry_init(py::object self) {
    list_type().attr(KS("__init__"))(self);
    self.attr(KS("_by_name")) = py::dict();
    self.attr(KS("_pending_name")) = py::none();
}

// None and an empty string both clear the name waiting for the next append.
void set_pending_name(py::object self, py::object name) {
    self.attr(KS("_pending_name")) = (name.is_none() || !truthy(name)) ? py::object(py::none()) : name;
}

// Reading clears it, so a pending name serves a single dataset and cannot leak into the one after.
py::object consume_pending_name(py::object self) {
    py::object pending = self.attr(KS("_pending_name"));
    self.attr(KS("_pending_name")) = py::none();
    return pending;
}

// base, base_2, base_3, ...: the first that is free (a gap is filled first).
std::string versioned(const std::string& base, const std::set<std::string>& taken) {
    std::string name = base.empty() ? std::string("dataset") : base;
    if (!taken.count(name)) return name;
    for (long n = 2;; ++n) {
        std::string candidate = name + "_" + std::to_string(n);
        if (!taken.count(candidate)) return candidate;
    }
}

// Merely computes a free name; nothing is reserved until append() writes the index. With sales and
// sales_3 taken, the base sales gives sales_2. Names are compared exactly, so Sales and sales can
// exist side by side.
py::str version_name(py::object self, py::object base) {
    std::set<std::string> taken;
    for (auto item : by_name(self)) taken.insert(text_of(item.first));
    std::string base_text = (base.is_none() || !truthy(base)) ? std::string() : text_of(base);
    return py::str(versioned(base_text, taken));
}

// The dominant type (most frequent, the first met among equals), split before every capital A-Z
// that is not the first character.
std::string dominant_split(const std::vector<std::string>& types) {
    std::map<std::string, std::size_t> counts;
    // The map sorts by text, so the order of first appearance is kept apart for breaking ties. For
    // Order, SalesRep, SalesRep the winner is SalesRep, which is split into Sales_Rep; for Order,
    // SalesRep it is Order.
    std::vector<std::string> order;
    for (const auto& t : types) {
        if (counts[t]++ == 0) order.push_back(t);
    }
    std::string best;
    std::size_t best_count = 0;
    for (const auto& t : order) {
        if (counts[t] > best_count) best = t, best_count = counts[t];
    }
    std::string out;
    for (std::size_t i = 0; i < best.size(); ++i) {
        char c = best[i];
        // Capitals in a row are split one by one: HTTPLog becomes H_T_T_P_Log.
        if (i > 0 && c >= 'A' && c <= 'Z') out += '_';
        out += c;
    }
    return out;
}

// Builds a plural-looking name from the types: SalesRep gives sales_reps, while Address gives
// address because it already ends in "s". Without types the name is simply dataset.
py::str implicit_name(py::object /*self*/, py::object entity_type_map) {
    if (entity_type_map.is_none() || !truthy(entity_type_map)) return py::str("dataset");
    std::vector<std::string> types;
    for (py::handle value : entity_type_map.attr(KS("values"))()) types.push_back(text_of(value));
    py::str lowered = py::str(dominant_split(types)).attr(KS("lower"))();
    if (!truthy(lowered.attr(KS("endswith"))("s"))) lowered = py::str(std::string(lowered) + "s");
    return lowered;
}

// A DataFrame-like object with columns and a length.
bool usable(const py::object& df) {
    try {
        if (df.is_none() || !py::hasattr(df, KS("columns"))) return false;
        // Called for its error alone: an object without a length raises here and is judged
        // unusable.
        py::len(df);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    } catch (std::exception&) {
        return false;
    }
}

py::object append(py::object self, py::object df, py::object name, py::object source_method,
                  py::object source_sentence_eid, py::object entity_type_map, py::object raw_df) {
    // Goes straight to the C list, because calling append on self would enter this function again.
    // It also comes before the usability check, so the list keeps entries that get no name.
    if (PyList_Append(self.ptr(), df.ptr()) != 0) throw py::error_already_set();
    if (!usable(df)) return py::none();
    py::object base;
    // An explicit name wins and leaves a pending one waiting for a later append. Anything but a
    // non-empty string counts as no name.
    if (PyUnicode_Check(name.ptr()) && truthy(name)) {
        base = name;
    } else {
        // Reached after the usability check, so an entry that cannot be registered does not use up
        // the pending name. The call goes through the Python attribute, so a subclass override
        // takes effect.
        py::object pending = self.attr(KS("_consume_pending_name"))();
        base = (!pending.is_none() && truthy(pending)) ? pending : py::object(self.attr(KS("_implicit_name"))(entity_type_map));
    }
    py::object resolved = self.attr(KS("_version_name"))(base);
    py::dict types;
    if (!entity_type_map.is_none() && truthy(entity_type_map)) types = py::module_::import("builtins").attr(KS("dict"))(entity_type_map);  // a copy of its own
    py::object record = state("NamedDataset")(py::arg("name") = resolved, py::arg("df") = df,
                                              py::arg("source_method") = source_method,
                                              py::arg("source_sentence_eid") = source_sentence_eid,
                                              py::arg("entity_type_map") = types, py::arg("raw_df") = raw_df);
    // The name was free a moment ago, so this adds a key at the end and replaces no earlier
    // dataset. That keeps the index in publication order, on which names() and the set operations
    // rely.
    by_name(self)[resolved] = record;
    // The values are captured by copy, which holds references to the Python objects for as long as
    // the line may still be rendered.
    log_lazy(2, [resolved, df, source_method] {
        return "NamedDatasetRegistry: published '" + text_of(resolved) + "' (" + std::to_string(py::len(df)) +
               " rows, source=" + text_of(source_method) + ")";
    });
    return resolved;
}

py::object get(py::object self, py::object name) { return by_name(self).attr(KS("get"))(name); }

// A new list on each call, so a caller may publish while looping over it. Doing so over the view
// from items() would raise, because the dict changes size.
py::list names(py::object self) {
    py::list out;
    for (auto item : by_name(self)) out.append(item.first);
    return out;
}

py::object items(py::object self) { return by_name(self).attr(KS("items"))(); }

// Truth follows the positional entries, not the names: a registry holding nothing but unusable
// objects is true although names() is empty.
bool registry_bool(py::object self) { return PyList_GET_SIZE(self.ptr()) > 0; }

// A copy with an index of its own (the list copy protocol would re-append every frame through
// append(), publishing each again into the shared index).
py::object registry_copy(py::object self) {
    py::object copy = py::type::handle_of(self)();
    // list.extend fills the copy without calling the overridden append.
    list_type().attr(KS("extend"))(copy, self);
    py::dict own = copy.attr(KS("__dict__"));
    for (auto item : py::dict(self.attr(KS("__dict__")))) own[item.first] = item.second;
    // Must follow the loop above, which has just put the original's index into the copy. The new
    // dict separates later publications, while the NamedDataset records and frames remain shared.
    copy.attr(KS("_by_name")) = by_name(self).attr(KS("copy"))();
    return copy;
}

py::object registry_deepcopy(py::object self, py::object memo) {
    py::object deepcopy = py::module_::import("copy").attr(KS("deepcopy"));
    py::object copy = py::type::handle_of(self)();
    // Registered under id(self), as the copy module does, before any content is copied, so a
    // reference back to the registry resolves to this copy instead of recursing without end.
    memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = copy;
    for (py::handle item : self) {
        if (PyList_Append(copy.ptr(), deepcopy(item, memo).ptr()) != 0) throw py::error_already_set();
    }
    py::dict own = copy.attr(KS("__dict__"));
    // The same memo serves the list and the instance dict, so a frame that is both a positional
    // entry and the df of a record remains one object in the copy.
    for (auto item : py::dict(self.attr(KS("__dict__")))) own[item.first] = deepcopy(item.second, memo);
    return copy;
}

// Pickling rebuilds through the constructor: the list protocol would append every frame through
// append() before the index exists.
py::tuple registry_reduce(py::object self, py::object /*protocol*/) {
    py::list items;
    for (py::handle item : self) items.append(item);
    // Pickle stores the restore function by its module and name, so _restore_registry must remain
    // a module attribute. The instance dict is handed over as a shallow copy, so later
    // publications do not alter its set of attributes.
    return py::make_tuple(state("_restore_registry"),
                          py::make_tuple(py::type::handle_of(self), items,
                                         py::module_::import("builtins").attr(KS("dict"))(self.attr(KS("__dict__")))));
}

// The constructor provides an empty index, the frames are added past append(), and the saved dict
// then replaces _by_name and _pending_name. Here "state" is that saved dict and hides the module
// lookup function of the same name.
py::object restore_registry(py::object cls, py::list items, py::dict state) {
    py::object registry = cls();
    list_type().attr(KS("extend"))(registry, items);
    py::dict own = registry.attr(KS("__dict__"));
    for (auto item : state) own[item.first] = item.second;
    return registry;
}

py::object get_entity_pk(py::object entity) {
    py::object builtins = py::module_::import("builtins");
    py::object key = builtins.attr(KS("getattr"))(entity, "eid", py::none());
    // Falls through on None alone, so an eid of 0 is kept as a valid key.
    if (key.is_none()) key = builtins.attr(KS("getattr"))(entity, "id", py::none());
    return key;
}

// The order of the fields matters: a dataclass does not allow a field without a default after one
// with a default, so the two optional ones come last. Name, df and both source fields must be
// given by the caller.
py::object make_named_dataset() {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::module_ typing = py::module_::import("typing");
    py::object any = typing.attr(KS("Any"));
    py::object optional = typing.attr(KS("Optional"));
    py::object field = dataclasses.attr(KS("field"));
    py::list fields;
    fields.append(py::make_tuple("name", py::module_::import("builtins").attr(KS("str"))));
    fields.append(py::make_tuple("df", any));
    fields.append(py::make_tuple("source_method", optional[py::module_::import("builtins").attr(KS("str"))]));
    fields.append(py::make_tuple("source_sentence_eid", optional[py::module_::import("builtins").attr(KS("int"))]));
    // A factory gives each record a dict of its own; dataclasses refuse a shared mutable default.
    fields.append(py::make_tuple("entity_type_map", typing.attr(KS("Dict"))[py::make_tuple(py::module_::import("builtins").attr(KS("str")), py::module_::import("builtins").attr(KS("str")))],
                                 field(py::arg("default_factory") = py::module_::import("builtins").attr(KS("dict")))));
    fields.append(py::make_tuple("raw_df", any, field(py::arg("default") = py::none())));
    py::dict ns;
    ns["__doc__"] = "One named entry of a NamedDatasetRegistry: a published DataFrame and its provenance.";
    // Pickle looks a class up by module and name, so this has to be the module where bind_registry
    // stores NamedDataset.
    ns["__module__"] = kModuleName;
    return dataclasses.attr(KS("make_dataclass"))("NamedDataset", fields, py::arg("namespace") = ns);
}

// A C++ function as a method of the class: overrides of list's own methods take no sibling, and
// the initialiser is made under another name (pybind11 gives "__init__" a constructor's meaning).
template <class F, class... Extra>
void method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
    const char* made_as = std::string(name) == "__init__" ? "_init_registry" : name;
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(made_as), py::is_method(cls), extra...);
}

}  // namespace

void bind_registry(py::module_& m) {
    m.attr(KS("NamedDataset")) = make_named_dataset();

    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__doc__"] =
        "The chat's answer DataFrames: a list, as every list consumer and PandasAI see it, with insertion-ordered, "
        "versioned named entries (NamedDataset) beside the positional ones.";
    ns["__qualname__"] = "NamedDatasetRegistry";
    // The methods are attached after the class exists, since each is_method needs the class
    // object. Setting __init__ or __bool__ on it afterwards also updates the type's slots, so
    // registry() and bool(registry) reach the C++ functions.
    py::object cls = py::module_::import("builtins").attr(KS("type"))("NamedDatasetRegistry", py::make_tuple(list_type()), ns);
    method(cls, "__init__", &registry_init);
    method(cls, "set_pending_name", &set_pending_name, py::arg("name"));
    method(cls, "_consume_pending_name", &consume_pending_name);
    method(cls, "_version_name", &version_name, py::arg("base"));
    method(cls, "_implicit_name", &implicit_name, py::arg("entity_type_map"));
    method(cls, "append", &append, py::arg("df"), py::kw_only(), py::arg("name") = py::none(),
           py::arg("source_method") = py::none(), py::arg("source_sentence_eid") = py::none(),
           py::arg("entity_type_map") = py::none(), py::arg("raw_df") = py::none(),
           "Appends df to the list and, when it is a usable DataFrame, registers it under a versioned name "
           "(returned; None otherwise).");
    method(cls, "get", &get, py::arg("name"), "The NamedDataset registered under exactly this name, or None.");
    method(cls, "names", &names, "The registered names, in publication order.");
    method(cls, "items", &items, "A live view of the (name, NamedDataset) pairs, in publication order.");
    method(cls, "__bool__", &registry_bool);
    method(cls, "__copy__", &registry_copy);
    method(cls, "__deepcopy__", &registry_deepcopy, py::arg("memo"));
    method(cls, "__reduce_ex__", &registry_reduce, py::arg("protocol"));
    m.attr(KS("NamedDatasetRegistry")) = cls;
    m.def("_restore_registry", &restore_registry, py::arg("cls"), py::arg("items"), py::arg("state"),
          "Rebuilds a pickled NamedDatasetRegistry.");

    m.def("get_entity_pk", &get_entity_pk, py::arg("entity"),
          "The key of a record: its eid, else its id (host records), else None.");
}

}  // namespace kestrum::jaspel
