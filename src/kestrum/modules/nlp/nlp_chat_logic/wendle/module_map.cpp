// The map from module id to the entity names of the module's models (cached for a short time), the
// listing of one module's model names, and the cut of the schema tables to allowed modules.
#include "wendle.hpp"

namespace kestrum::wendle {

namespace {

// A junction model's table has both an eid_from and an eid_to column (by key or by name).
bool is_junction(const py::handle& model) {
    // Both the key and the name go in because a mapped column's Python key can differ from its SQL
    // name; either form of the two endpoint columns is enough to count.
    py::set identifiers;
    try {
        for (py::handle column : model.attr("__table__").attr("columns")) {
            identifiers.add(column.attr("key"));
            identifiers.add(column.attr("name"));
        }
    } catch (py::error_already_set&) {
        return false;  // unreadable columns: not a junction
    } catch (const std::exception&) {
        return false;
    }
    return identifiers.contains("eid_from") && identifiers.contains("eid_to");
}

// The import runs on each call instead of at load, so loading this module does not pull in the
// model listing.
py::object iter_models() { return py::module_::import(kGrellinModule).attr("_iter_sqlmodel_models")(); }

// Gives the same three-segment form as the map's keys, for example "kestrum.modules.nlp.models"
// becomes "kestrum.modules.nlp".
py::object model_module_id(const py::handle& model) {
    return canonical_module_id(py::reinterpret_borrow<py::object>(model.attr("__module__")));
}

// Returns the cached dict itself while it is fresh, not a copy, so a caller that changes the
// result changes it for the other callers too. Otherwise it scans the models again and replaces
// the cache.
py::dict build_module_to_models_map(bool force_refresh) {
    // The monotonic clock is not moved by changes to the system time, so the expiry cannot jump.
    py::object now = py::module_::import("time").attr("monotonic")();
    py::module_ self = self_module();
    if (!force_refresh) {
        py::object cache = self.attr("_module_to_models_cache");
        // The cache starts as None, and the shape test sends that, or anything else that is not a
        // pair, on to a rebuild.
        if (PyTuple_Check(cache.ptr()) && py::len(cache) == 2) {
            py::tuple pair = cache;
            if (now < pair[0]) return pair[1];
        }
    }
    // A new dict is filled instead of the cached one being emptied, so callers still holding the
    // old map keep a complete one.
    py::dict map;
    for (py::handle model : iter_models()) {
        if (is_junction(model)) continue;
        py::object module_id = model_module_id(model);
        py::str table = model.attr("__table__").attr("name");
        py::list aliases;
        if (map.contains(module_id)) {
            // This refers to the list already stored in the map, so the appends below reach the
            // map without storing it again.
            aliases = map[module_id];
        } else {
            map[module_id] = aliases;
        }
        aliases.append(model.attr("__name__"));
        aliases.append(table);
        // Table "cw_person" of class Person yields the aliases "Person", "cw_person" and "person".
        if (table.attr("startswith")("cw_").cast<bool>()) aliases.append(table[py::slice(3, PY_SSIZE_T_MAX, 1)]);
    }
    // Expiry counts from the time read before the scan: a start at 1000.0 expires at 1060.0
    // however long the scan took.
    py::object expiry = now + self.attr("_MODULE_TO_MODELS_TTL_SECONDS");
    // One assignment: a reader sees the old pair or the new one.
    self.attr("_module_to_models_cache") = py::make_tuple(expiry, map);
    return map;
}

// Scans the models on each call without the cache. The id must already be in canonical form, since
// a longer path equals no model's module id and gives an empty list.
py::list list_model_names_for_module(const py::object& module_id) {
    py::set names;
    for (py::handle model : iter_models()) {
        if (!model_module_id(model).equal(module_id)) continue;
        if (is_junction(model)) continue;
        names.add(model.attr("__name__"));
    }
    return py::module_::import("builtins").attr("sorted")(names);
}

// The map is fetched through the module attribute with the cache allowed. Ids that are None or
// unknown add nothing, so if no id matches, all three tables come back without rows.
py::tuple filter_schema_by_modules(const py::object& schema_entity_types, const py::object& schema_entity_attributes,
                                   const py::object& schema_relations, const py::object& allowed_module_ids) {
    py::dict map = self_module().attr("build_module_to_models_map")(py::arg("force_refresh") = false);
    py::set allowed;
    for (py::handle module_id : allowed_module_ids) {
        if (module_id.is_none()) continue;
        // Checked before the lookup, as a number would otherwise pass silently as an unknown
        // module.
        if (!PyUnicode_Check(module_id.ptr())) {
            PyErr_Format(PyExc_TypeError, "module ids must be str, not %.200s", Py_TYPE(module_id.ptr())->tp_name);
            throw py::error_already_set();
        }
        if (!map.contains(module_id)) continue;
        for (py::handle alias : map[module_id]) allowed.add(alias);
    }
    py::list names(allowed);
    auto keep = [&](const py::object& table, const char* column) {
        return table[py::str(column)].attr("isin")(names);
    };
    py::object entity_types = schema_entity_types[keep(schema_entity_types, "ENTITY_TYPE_NAME")];
    py::object entity_attributes = schema_entity_attributes[keep(schema_entity_attributes, "ENTITY_TYPE_NAME")];
    // A relation stays only when both of its ends are allowed: with Person allowed and Company
    // not, a Person to Company row is dropped.
    py::object both = keep(schema_relations, "SUBJECT_ENTITY_TYPE_NAME").attr("__and__")(
        keep(schema_relations, "OBJECT_ENTITY_TYPE_NAME"));
    py::object relations = schema_relations[both];
    return py::make_tuple(entity_types, entity_attributes, relations);
}

}  // namespace

// The lifetime and the cache live as module attributes that the builder reads on each call, so a
// value set from Python takes effect at the next call.
void bind_module_map(py::module_& m) {
    m.attr("_MODULE_TO_MODELS_TTL_SECONDS") = 60;
    m.attr("_module_to_models_cache") = py::none();
    m.def("build_module_to_models_map", &build_module_to_models_map, py::arg("force_refresh") = false,
          "Module id -> aliases (class name, table name, table name without cw_) of its models; shared, "
          "cached for 60 s.");
    m.def("list_model_names_for_module", &list_model_names_for_module, py::arg("module_id"),
          "The sorted class names of one module's models (junction models left out).");
    m.def("filter_schema_by_modules", &filter_schema_by_modules, py::arg("schema_entity_types"),
          py::arg("schema_entity_attributes"), py::arg("schema_relations"), py::arg("allowed_module_ids"),
          "The three schema tables cut to the entity types of the allowed modules.");
}

}  // namespace kestrum::wendle
