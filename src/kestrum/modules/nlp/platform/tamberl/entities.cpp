// Entity lookup by eid, and entity labels in result tables: eid columns of query results get the
// titles of their objects, entity columns of ORM results get links to the objects' show pages.
#include "kestrum/native/eid_values.hpp"
#include "kestrum/native/entity_titles.hpp"
#include "kestrum/native/shared_titles.hpp"

#include "kestrum/native/html_text.hpp"
#include "kestrum/native/key_ranges.hpp"
#include "kestrum/native/frame_copy.hpp"
#include "entities.hpp"

#include "orm_support.hpp"
#include "plain_frames.hpp"
#include "kestrum/native/interned_text.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::tamberl::entities {

namespace {

constexpr const char* kEntityLookupSql = "SELECT eid, type FROM entities WHERE eid = :entity_id";

std::string exception_text(const py::error_already_set& e) {
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (py::error_already_set&) {
        return std::string();
    }
}

py::object none() { return py::none(); }

// ---------------------------------------------------------------------------------------------
// dw_obtain_entity_by_eid

py::object obtain_entity_by_eid(py::object /*self*/, py::object /*calling_class_entity*/, py::object entity_eid,
                                py::object of_entity_types) {
    try {
        py::int_ eid = orm_support::python_int(entity_eid);  // int(): digit texts, floats (truncated), numbers
        // The entities table's INTEGER key: an eid beyond its range on the host database names no object.
        if (!native::fits_integer_type(py::module_::import("sqlalchemy").attr(KS("Integer"))(), eid, py::none()))
            return none();
        py::dict sql_params;
        sql_params["entity_id"] = eid;
        py::object rows = state("dw_execute_basic_sql")(py::none(), kEntityLookupSql, sql_params);
        if (rows.is_none() || !truthy(rows)) return none();
        py::object entity_type = rows[py::int_(0)][py::int_(1)];

        int any_type = PySequence_Contains(of_entity_types.ptr(), py::str("*").ptr());
        if (any_type < 0) throw py::error_already_set();
        if (any_type == 0) {
            py::str wanted = py::str(entity_type).attr(KS("lower"))();
            bool accepted = false;
            for (py::handle item : of_entity_types) {
                if (py::str(item).attr(KS("lower"))().equal(wanted)) {
                    accepted = true;
                    break;
                }
            }
            if (!accepted) return none();
        }

        py::object model = state("dw_obtain_model_by_name")(entity_type);
        if (!truthy(model)) return none();

        py::tuple got = state("_get_session")();
        py::object session = got[0];
        bool created = truthy(got[1]);
        py::object instance;
        try {
            instance = session.attr(KS("get"))(model, eid);
        } catch (py::error_already_set&) {
            if (created) session.attr(KS("close"))();
            throw;
        }
        if (created) session.attr(KS("close"))();
        return instance;
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        std::string eid_text;
        try {
            eid_text = py::str(entity_eid).cast<std::string>();
        } catch (py::error_already_set&) {
        }
        log(1, "dw_obtain_entity_by_eid: could not obtain the entity with eid " + eid_text + ": " + exception_text(e));
        return none();
    }
}

// ---------------------------------------------------------------------------------------------
// Column names

py::object parse_entity_type_from_column(py::object name) {
    py::str text = truthy(name) ? py::str(name) : py::str("");
    text = text.attr(KS("strip"))();
    if (py::len(text) == 0) return none();
    py::object match = state("_ENTITY_ID_COLUMN_RE").attr(KS("match"))(text);
    if (match.is_none()) return none();
    py::str etype = match.attr(KS("group"))("etype").attr(KS("strip"))("_");
    if (py::len(etype) == 0) return none();
    return std::move(etype);
}

// ---------------------------------------------------------------------------------------------
// replace_df_values_with_rset_entity_names

// The titles shared by the steps that label one result (its HTML view, then its DataFrame): a
// dict of (engine, model) -> {eid: title} (native::shared_title_table) while a caller has opened one,
// else None.
py::object shared_titles() {
    py::object var = state("_entity_title_cache");
    py::object titles = var.attr(KS("get"))();
    return PyDict_Check(titles.ptr()) ? titles : py::object(py::none());
}

// While a session made later is the one made now (native::session_can_wait), the labelling steps make
// the session only when a title is read from the database, and take the engine itself where they ask the
// session for its bind.
// The session of one labelling: made first, or at its first use while it can wait (see above).
class LabelSession {
public:
    LabelSession(py::object session_class, py::object engine, bool direct)
        : class_(std::move(session_class)), engine_(std::move(engine)), waiting_(direct && native::session_can_wait(class_, engine_)) {
        if (!waiting_) session_ = class_(engine_);
    }
    py::object get() {
        if (!session_) session_ = class_(engine_);
        return session_;
    }
    // The session's bind: the engine itself while the session can wait.
    py::object bind() { return waiting_ ? engine_ : py::object(get().attr(KS("get_bind"))()); }
    void close() {
        if (session_) session_.attr(KS("close"))();
    }

private:
    py::object class_, engine_, session_;
    bool waiting_;
};

// The labels of a column's objects, loaded in a few queries instead of one per cell: every eid the
// column names, in chunks of at most 500 bound values. An eid without an object keeps the value of its
// first cell, as the per-cell lookup below would give it (without asking the database again); a failed
// load leaves the cache as it was. Titles the result's other labelling step already loaded are taken
// from the shared titles.
// The labels of one labelling's objects: under (class name, eid) in one dict for every model, or (`by_eid`)
// under the eid itself in a dict of the one model's, where each cell's lookup made a key pair.
struct LabelCache {
    py::dict table;
    py::object class_name;
    bool by_eid = false;
    py::object key(const py::object& eid) const { return by_eid ? eid : py::object(py::make_tuple(class_name, eid)); }
};

void prefetch_labels(LabelSession& labels_session, const py::object& model, const py::object& class_name,
                     const py::list& cells, const py::object& bsl, LabelCache& label_cache) {
    py::object shared = shared_titles();
    py::object engine = shared.is_none() ? py::object(py::none()) : labels_session.bind();
    // The model's table of shared titles, found (or made at the first store) once for the column.
    py::object shared_table = shared.is_none() ? py::object() : native::shared_title_table(shared, engine, model, false);
    py::dict first_cell;  // eid -> the first cell naming it
    py::list eids;
    for (py::handle cell : cells) {
        py::object eid = coerce_eid_value(cell);
        if (eid.is_none() || first_cell.contains(eid)) continue;
        first_cell[eid] = cell;
        py::object key = label_cache.key(eid);
        if (label_cache.table.contains(key)) continue;
        if (shared_table) {
            PyObject* title = PyDict_GetItemWithError(shared_table.ptr(), eid.ptr());
            if (title != nullptr) {
                label_cache.table[key] = py::reinterpret_borrow<py::object>(title);
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        eids.append(eid);
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(eids));
    if (n == 0) return;
    py::object session = labels_session.get();
    py::dict loaded;
    try {
        kestrum::native::load_titles_by_key(
            session, model, eids, [&](const py::object& obj) { return py::object(bsl(obj)); },
            [&](const py::object& raw_key, const py::object& title) {
                py::object key = coerce_eid_value(raw_key);
                if (key.is_none()) return;
                loaded[label_cache.key(key)] = title;
                if (!shared.is_none()) {
                    if (!shared_table) shared_table = native::shared_title_table(shared, engine, model, true);
                    if (PyDict_SetItem(shared_table.ptr(), key.ptr(), title.ptr()) < 0) throw py::error_already_set();
                }
            });
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        return;
    }
    for (auto item : loaded) label_cache.table[item.first] = item.second;
    for (py::handle eid : eids) {
        py::object key = label_cache.key(py::reinterpret_borrow<py::object>(eid));
        if (!label_cache.table.contains(key)) label_cache.table[key] = first_cell[eid];
    }
}

// The labels of the cells (plain ints) as a list of texts; None when a cell is not a plain int or a
// label is not a text.
py::object text_labels(const py::list& cells, const py::dict& labels) {
    const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cell = PyList_GET_ITEM(cells.ptr(), i);
        if (!PyLong_CheckExact(cell)) return py::none();
        PyObject* label = PyDict_GetItemWithError(labels.ptr(), cell);
        if (label == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        if (!PyUnicode_CheckExact(label)) return py::none();
        Py_INCREF(label);
        PyList_SET_ITEM(out.ptr(), i, label);
    }
    return std::move(out);
}

bool is_numpy_integer_dtype(const py::object& dtype) {
    if (!py::isinstance(dtype, LOADED_MODULE("numpy").attr(KS("dtype")))) return false;
    std::string kind = py::str(dtype.attr(KS("kind")));
    return kind == "i" || kind == "u";
}

// The labels of an integer column's cells as a list of texts, for the frame to take as the column:
// what `series.map(labels.__getitem__)` stores when every label is a text (the mapped cells of a
// numpy integer column are read back as one text column, as a list of texts is). None when the frame
// or column could read differently (subclasses, other dtypes, a cell or label that is not plain).
py::object labels_as_text_list(const py::object& frame, const py::object& series, const py::list& cells,
                               const py::dict& labels) {
    py::module_ pandas = LOADED_MODULE("pandas");
    if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject*>(pandas.attr(KS("DataFrame")).ptr()) ||
        Py_TYPE(series.ptr()) != reinterpret_cast<PyTypeObject*>(pandas.attr(KS("Series")).ptr()))
        return py::none();
    if (!is_numpy_integer_dtype(series.attr(KS("dtype")))) return py::none();
    if (PyList_GET_SIZE(cells.ptr()) != static_cast<Py_ssize_t>(py::len(series))) return py::none();
    return text_labels(cells, labels);
}

// The labels of a plain Index (pandas' Index class itself) as `list(index)` gives them. For an Index
// of pandas' str array as loaded (its iteration through ExtensionArray.__iter__, one `array[i]` per
// label, which gives back the cell of its 1-D object ndarray), that ndarray's `tolist()`: the very
// objects, without a Python-level generator. `list(index)` otherwise.
py::list index_labels(const py::object& index) {
    struct Loaded {
        bool usable = false;
        PyTypeObject *index = nullptr, *string_array = nullptr, *ndarray = nullptr;
        PyObject *index_iter = nullptr, *array_iter = nullptr, *array_getitem = nullptr, *box = nullptr, *backing = nullptr;
    };
    static Loaded loaded = [] {
        Loaded l;
        try {
            py::object index_class = LOADED_MODULE("pandas").attr(KS("Index"));
            py::object string_array = py::module_::import("pandas.core.arrays.string_").attr(KS("StringArray"));
            py::object ndarray = LOADED_MODULE("numpy").attr(KS("ndarray"));
            py::object base_iter = py::module_::import("pandas.core.base").attr(KS("IndexOpsMixin")).attr(KS("__iter__"));
            py::object ea_iter = py::module_::import("pandas.core.arrays.base").attr(KS("ExtensionArray")).attr(KS("__iter__"));
            py::object mixins = py::module_::import("pandas.core.arrays._mixins").attr(KS("NDArrayBackedExtensionArray"));
            py::object getitem = mixins.attr(KS("__getitem__"));
            py::object box = mixins.attr(KS("_box_func"));
            l.index = reinterpret_cast<PyTypeObject*>(index_class.release().ptr());
            l.string_array = reinterpret_cast<PyTypeObject*>(string_array.release().ptr());
            l.ndarray = reinterpret_cast<PyTypeObject*>(ndarray.release().ptr());
            l.index_iter = base_iter.release().ptr();
            l.array_iter = ea_iter.release().ptr();
            l.array_getitem = getitem.release().ptr();
            l.box = box.release().ptr();
            l.backing = _PyType_Lookup(l.string_array, KS("_ndarray").ptr());
            Py_XINCREF(l.backing);
            l.usable = PyType_Check(reinterpret_cast<PyObject*>(l.index)) &&
                       PyType_Check(reinterpret_cast<PyObject*>(l.string_array)) &&
                       PyType_Check(reinterpret_cast<PyObject*>(l.ndarray)) && l.backing != nullptr &&
                       Py_TYPE(l.backing) == &PyGetSetDescr_Type;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            l.usable = false;
        }
        return l;
    }();
    auto as_list = [&]() -> py::list {
        py::list labels = py::reinterpret_steal<py::list>(PySequence_List(index.ptr()));
        if (!labels) throw py::error_already_set();
        return labels;
    };
    if (!loaded.usable || Py_TYPE(index.ptr()) != loaded.index ||
        _PyType_Lookup(loaded.index, KS("__iter__").ptr()) != loaded.index_iter)
        return as_list();
    PyObject* data = PyObject_GenericGetDict(index.ptr(), nullptr);
    if (data == nullptr) {
        PyErr_Clear();
        return as_list();
    }
    py::object fields = py::reinterpret_steal<py::object>(data);
    PyObject* array = PyDict_CheckExact(fields.ptr()) ? PyDict_GetItemWithError(fields.ptr(), KS("_data").ptr()) : nullptr;
    if (array == nullptr || Py_TYPE(array) != loaded.string_array ||
        _PyType_Lookup(loaded.string_array, KS("__iter__").ptr()) != loaded.array_iter ||
        _PyType_Lookup(loaded.string_array, KS("__getitem__").ptr()) != loaded.array_getitem ||
        _PyType_Lookup(loaded.string_array, KS("_box_func").ptr()) != loaded.box) {
        PyErr_Clear();
        return as_list();
    }
    // The Index's values are its _data (`_values` of a plain Index), not an ndarray: iteration is the
    // array's own. Its backing ndarray is the field of pandas' NDArrayBacked, read through that field's
    // descriptor as loaded.
    if (_PyType_Lookup(loaded.string_array, KS("_ndarray").ptr()) != loaded.backing) return as_list();
    py::object ndarray = py::reinterpret_steal<py::object>(PyObject_GetAttr(array, KS("_ndarray").ptr()));
    if (!ndarray) {
        PyErr_Clear();
        return as_list();
    }
    if (Py_TYPE(ndarray.ptr()) != loaded.ndarray) return as_list();
    if (py::int_(1).not_equal(ndarray.attr(KS("ndim"))) || !py::str("O").equal(ndarray.attr(KS("dtype")).attr(KS("char"))))
        return as_list();
    py::object values = ndarray.attr(KS("tolist"))();
    if (!PyList_CheckExact(values.ptr())) return as_list();
    return py::reinterpret_steal<py::list>(values.release());
}

// The column labels of a frame as a list, when `Index.get_loc` of one of them is its position in
// that list: the labels of a plain Index, every one a text and no two equal (get_loc of a label in a
// unique Index is its one position; texts compare as texts). None otherwise.
py::object distinct_text_labels(const py::object& columns) {
    py::module_ pandas = LOADED_MODULE("pandas");
    if (Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(pandas.attr(KS("Index")).ptr())) return py::none();
    py::list labels = index_labels(columns);
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    py::set seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
        if (!PyUnicode_CheckExact(label)) return py::none();
        if (PySet_Add(seen.ptr(), label) < 0) throw py::error_already_set();
    }
    if (PySet_GET_SIZE(seen.ptr()) != n) return py::none();
    return std::move(labels);
}

// The position of `label` among the distinct labels (one of them).
py::object position_of(const py::object& labels, const py::object& label) {
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_ITEM(labels.ptr(), i) == label.ptr()) return py::int_(i);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        int same = PyObject_RichCompareBool(PyList_GET_ITEM(labels.ptr(), i), label.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return py::int_(i);
    }
    PyErr_SetObject(PyExc_KeyError, label.ptr());
    throw py::error_already_set();
}

// A column of a plain frame held as one numpy integer array, found by its label: its position and
// the array as the frame stores it (what `frame[label]` would wrap in a Series). Not found for a
// frame subclass, a label that names several columns, or another kind of array.
struct IntegerColumn {
    bool found = false;
    py::object position;
    py::object array;
};

IntegerColumn integer_column(const py::object& frame, const py::object& label, const py::object& plain_labels) {
    IntegerColumn column;
    py::module_ pandas = LOADED_MODULE("pandas");
    if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject*>(pandas.attr(KS("DataFrame")).ptr()) ||
        !py::hasattr(frame, KS("_iset_item_mgr")))
        return column;
    py::object position, array;
    try {
        position = plain_labels.is_none() ? py::object(frame.attr(KS("columns")).attr(KS("get_loc"))(label))
                                          : position_of(plain_labels, label);
        if (!PyLong_CheckExact(position.ptr())) return column;  // a slice or mask: the label is not unique
        array = frame.attr(KS("_get_column_array"))(position);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        return column;  // read through `frame[label]`, which tells its own failure
    }
    py::object ndarray = LOADED_MODULE("numpy").attr(KS("ndarray"));
    if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr()) ||
        !is_numpy_integer_dtype(array.attr(KS("dtype"))) || py::int_(1).not_equal(array.attr(KS("ndim"))))
        return column;
    column.found = true;
    column.position = position;
    column.array = array;
    return column;
}

// The frame with its columns renamed as `frame.rename(columns=...)` names them, when every label is a
// text in a plain text Index of a plain frame: a shallow copy taking the new labels as an Index of the
// same dtype and name (what rename makes of the renamed labels). None otherwise.
py::object renamed_text_columns(const py::object& frame, const py::dict& renames, bool direct) {
    py::module_ pandas = LOADED_MODULE("pandas");
    if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject*>(pandas.attr(KS("DataFrame")).ptr())) return py::none();
    py::object columns = frame.attr(KS("columns"));
    py::object index_class = pandas.attr(KS("Index"));
    if (Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(index_class.ptr())) return py::none();
    py::object dtype = columns.attr(KS("dtype"));
    if (!py::isinstance(dtype, pandas.attr(KS("StringDtype")))) return py::none();
    py::list labels;
    for (py::handle label : direct ? py::object(index_labels(columns)) : columns) {
        PyObject* renamed = PyDict_GetItemWithError(renames.ptr(), label.ptr());
        if (renamed == nullptr && PyErr_Occurred()) throw py::error_already_set();
        PyObject* item = renamed != nullptr ? renamed : label.ptr();
        if (!PyUnicode_CheckExact(item)) return py::none();
        labels.append(py::handle(item));
    }
    py::object name = columns.attr(KS("name"));
    py::object renamed = plain_frames::enabled() ? plain_frames::text_index(labels, dtype, name) : py::none();
    if (renamed.is_none()) renamed = index_class(labels, py::arg("dtype") = dtype, py::arg("name") = name);
    // The shallow copy made directly, with the new labels in place of the frame's, while the module's
    // `_direct_frame_copies` is on.
    py::object out = switch_on(KS("_direct_frame_copies")) ? native::shallow_frame_copy(frame, renamed) : py::object();
    if (out) return out;
    out = frame.attr(KS("copy"))(py::arg("deep") = false);
    out.attr(KS("columns")) = renamed;
    return out;
}

// `getattr(frame, "empty", True)` or no columns. For pandas' DataFrame itself, whose `empty` is
// NDFrame's as loaded (true when its index or its columns has no label), the two lengths are read
// without that property's generator.
bool plain_frame_is_empty(const py::object& frame) {
    static PyObject* const loaded_empty = [] {
        PyObject* found = nullptr;
        try {
            py::object ndframe = py::module_::import("pandas.core.generic").attr(KS("NDFrame"));
            found = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(ndframe.ptr())->tp_dict, KS("empty").ptr());
            if (found == nullptr) PyErr_Clear();
            Py_XINCREF(found);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return found;
    }();
    auto* data_frame = reinterpret_cast<PyTypeObject*>(LOADED_MODULE("pandas").attr(KS("DataFrame")).ptr());
    if (loaded_empty != nullptr && Py_TYPE(frame.ptr()) == data_frame &&
        _PyType_Lookup(data_frame, KS("empty").ptr()) == loaded_empty) {
        PyObject* axes = _PyType_Lookup(data_frame, KS("_AXIS_ORDERS").ptr());  // the axes `empty` reads
        if (axes != nullptr && PyList_CheckExact(axes) && PyList_GET_SIZE(axes) == 2 &&
            PyUnicode_CheckExact(PyList_GET_ITEM(axes, 0)) && PyUnicode_CheckExact(PyList_GET_ITEM(axes, 1)) &&
            PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(axes, 0), "index") == 0 &&
            PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(axes, 1), "columns") == 0)
            return py::len(frame.attr(KS("index"))) == 0 || py::len(frame.attr(KS("columns"))) == 0;
    }
    py::object empty = py::getattr(frame, KS("empty"), py::bool_(true));
    return truthy(empty) || py::len(frame.attr(KS("columns"))) == 0;
}

py::object replace_with_rset_entity_names(py::object rset_df, py::object /*rset*/, py::object return_entity_type_map) {
    py::dict entity_type_map;
    const bool with_map = truthy(return_entity_type_map);
    auto result = [&](const py::object& df) -> py::object {
        if (with_map) return py::make_tuple(df, entity_type_map);
        return df;
    };

    try {
        if (rset_df.is_none()) return result(rset_df);
        if (plain_frame_is_empty(rset_df)) return result(rset_df);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        return result(rset_df);
    }

    // The eids of a table from an external connector name rows of that database, not objects of
    // the host: titles from the host's tables would be wrong labels there.
    try {
        py::object attrs = py::getattr(rset_df, KS("attrs"), py::none());
        if (!attrs.is_none() && !truthy(attrs.attr(KS("get"))(kHostDatabaseAttr, true))) return result(rset_df);
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
    }

    py::dict found;  // column name -> model class, in column order
    // `_plain_frame_labels` false: every column mapped and the frame renamed through pandas' own calls.
    const bool plain_frame_steps = truthy(state("_plain_frame_labels"));
    // `_entity_labels_direct` false: column positions through Index.get_loc, the session made first, and the
    // labels kept under (class name, eid) pairs.
    const bool direct = truthy(state("_entity_labels_direct"));
    py::object columns = rset_df.attr(KS("columns"));
    py::object plain_labels = direct ? distinct_text_labels(columns) : py::none();
    py::object obtain_model = state("dw_obtain_model_by_name");
    for (py::handle column : plain_labels.is_none() ? columns : plain_labels) {
        py::object token = parse_entity_type_from_column(py::reinterpret_borrow<py::object>(column));
        if (!truthy(token)) continue;
        py::object model = obtain_model(token);
        if (!model.is_none()) found[column] = model;
    }
    if (py::len(found) == 0) return result(rset_df);

    try {
        py::object get_engine = LOADED_MODULE("corvane_framework.db").attr(KS("get_engine"));
        py::object bsl = LOADED_MODULE("corvane_framework.models").attr(KS("build_model_str_label"));
        py::object session_class = LOADED_MODULE("corvane_framework.orm").attr(KS("Session"));
        auto labels_session = std::make_shared<LabelSession>(session_class, get_engine(), direct);
        try {
            py::dict label_cache;
            py::dict class_labels;  // class name -> its labels by eid (`direct`)
            py::dict renames;
            for (auto item : found) {
                py::object column = py::reinterpret_borrow<py::object>(item.first);
                py::object model = py::reinterpret_borrow<py::object>(item.second);
                py::object class_name = model.attr(KS("__name__"));
                // The column and its cells, read once for the prefetch and the mapping below. An integer
                // column of a plain frame is read as its array, without a Series around it.
                IntegerColumn plain_column =
                    plain_frame_steps && plain_frames::enabled() ? integer_column(rset_df, column, plain_labels)
                                                                 : IntegerColumn{};
                py::object series;
                py::list cells;
                if (plain_column.found) {
                    cells = plain_column.array.attr(KS("tolist"))();
                } else {
                    series = rset_df[column];
                    cells = series.attr(KS("tolist"))();
                }
                auto column_series = [&]() -> py::object {
                    if (!series) series = rset_df[column];
                    return series;
                };
                LabelCache labels_of{label_cache, class_name, false};
                if (direct && PyUnicode_CheckExact(class_name.ptr())) {
                    PyObject* own = PyDict_GetItemWithError(class_labels.ptr(), class_name.ptr());
                    if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
                    py::dict table = own != nullptr ? py::reinterpret_borrow<py::dict>(own) : py::dict();
                    if (own == nullptr) class_labels[class_name] = table;
                    labels_of = LabelCache{table, class_name, true};
                }
                prefetch_labels(*labels_session, model, class_name, cells, bsl, labels_of);
                auto label_of = [labels_session, labels_of, bsl, model](py::object value) -> py::object {
                    py::object eid = coerce_eid_value(value);
                    if (eid.is_none()) return value;
                    py::object key = labels_of.key(eid);
                    py::dict label_cache = labels_of.table;
                    PyObject* kept = PyDict_GetItemWithError(label_cache.ptr(), key.ptr());
                    if (kept == nullptr && PyErr_Occurred()) throw py::error_already_set();
                    py::object entry = py::reinterpret_borrow<py::object>(kept);
                    if (kept == nullptr) {
                        py::object obj = py::none();
                        try {
                            obj = labels_session->get().attr(KS("get"))(model, eid);
                        } catch (py::error_already_set& e) {
                            if (!is_ordinary_error(e)) throw;
                            obj = py::none();
                        }
                        entry = obj.is_none() ? value : py::object(bsl(obj));
                        label_cache[key] = entry;
                    }
                    return entry.is_none() ? value : entry;
                };
                // A column of plain ints and texts (and None) maps each distinct cell once, through a
                // dict's own lookup; other cells (floats, booleans, other types, whose equal values may
                // not be the same eid) go through the per-cell function.
                bool plain = true;
                for (py::handle cell : cells) {
                    if (!(cell.is_none() || PyLong_CheckExact(cell.ptr()) || PyUnicode_CheckExact(cell.ptr()))) {
                        plain = false;
                        break;
                    }
                }
                if (plain) {
                    // Each distinct cell labelled once, in cell order.
                    py::dict labels;
                    for (py::handle cell : cells) {
                        if (labels.contains(cell)) continue;
                        labels[cell] = label_of(py::reinterpret_borrow<py::object>(cell));
                    }
                    py::object labelled = py::none();
                    if (plain_column.found) {
                        labelled = text_labels(cells, labels);
                    } else if (plain_frame_steps) {
                        labelled = labels_as_text_list(rset_df, series, cells, labels);
                    }
                    // The texts as the str array that `frame[column] = texts` makes of them, set where
                    // that assignment sets it.
                    py::object text_array =
                        plain_column.found && !labelled.is_none() ? plain_frames::text_column(labelled) : py::none();
                    if (!text_array.is_none()) {
                        rset_df.attr(KS("_iset_item_mgr"))(plain_column.position, text_array, py::arg("refs") = py::none());
                    } else if (!labelled.is_none()) {
                        rset_df[column] = labelled;
                    } else {
                        rset_df[column] = column_series().attr(KS("map"))(labels.attr(KS("__getitem__")));
                    }
                } else {
                    rset_df[column] = column_series().attr(KS("map"))(py::cpp_function(label_of));
                }
                if (!class_name.equal(column)) renames[column] = class_name;
                entity_type_map[class_name] = class_name;
            }
            if (py::len(renames) > 0) {
                // The renames as a function (x -> renames[x] when x is one of its keys, else x), which is
                // how DataFrame.rename applies a mapping; a function skips the lookup of the mapping's keys
                // in the columns that rename makes only to report missing ones, which it does not here.
                py::object renamed = plain_frame_steps ? renamed_text_columns(rset_df, renames, direct) : py::none();
                if (!renamed.is_none()) {
                    rset_df = renamed;
                } else {
                    py::cpp_function rename_one([renames](py::object label) -> py::object {
                        int known = PyDict_Contains(renames.ptr(), label.ptr());
                        if (known < 0) throw py::error_already_set();
                        return known ? py::object(renames[label]) : label;
                    });
                    rset_df = rset_df.attr(KS("rename"))(py::arg("columns") = rename_one);
                }
            }
        } catch (py::error_already_set&) {
            labels_session->close();
            throw;
        }
        labels_session->close();
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e)) throw;
        log(1, "replace_df_values_with_rset_entity_names: could not resolve entity eids: " + exception_text(e));
    }
    return result(rset_df);
}

// ---------------------------------------------------------------------------------------------
// replace_df_values_with_entity_names

struct EntityColumn {
    Py_ssize_t position;
    py::object model;
};

py::object replace_with_entity_names(py::object df, py::object /*create_entity_hyperlink*/) {
    py::object out = df.attr(KS("copy"))();

    std::vector<EntityColumn> columns;
    {
        py::object obtain_model = state("dw_obtain_model_by_name");
        Py_ssize_t position = 0;
        for (py::handle name : out.attr(KS("columns"))) {
            if (PyUnicode_Check(name.ptr()) && truthy(name.attr(KS("endswith"))("_entity"))) {
                py::object model = obtain_model(name.attr(KS("replace"))("_entity", ""));
                if (truthy(model)) columns.push_back({position, model});
            }
            ++position;
        }
    }
    if (columns.empty()) return out;

    // The cells of each entity column, as Python values, once.
    py::object iloc = out.attr(KS("iloc"));
    std::vector<py::list> cells;
    cells.reserve(columns.size());
    for (const auto& c : columns) {
        cells.push_back(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c.position)].attr(KS("tolist"))());
    }

    // One set of eids per model; columns of the same model share it. A cell counts as an eid only
    // when it names one exactly (an integer, an integral float, a digit text): truncating 4.9 to 4
    // or reading True as 1 would link a cell to an object it does not name.
    py::dict eids_by_model;
    for (size_t i = 0; i < columns.size(); ++i) {
        py::object model = columns[i].model;
        if (!eids_by_model.contains(model)) eids_by_model[model] = py::set();
        py::set eids = eids_by_model[model];
        for (py::handle cell : cells[i]) {
            py::object eid = coerce_eid_value(cell);
            if (!eid.is_none()) eids.add(eid);
        }
    }

    // Every object of one model in a single query.
    py::dict objects;  // (model, eid) -> object
    {
        py::tuple got = state("_get_session")();
        py::object session = got[0];
        bool created = truthy(got[1]);
        try {
            py::object inspect = LOADED_MODULE("sqlalchemy").attr(KS("inspect"));
            py::object select = py::module_::import("corvane_framework.orm").attr(KS("select"));
            for (auto item : eids_by_model) {
                py::object model = py::reinterpret_borrow<py::object>(item.first);
                py::set eids = py::reinterpret_borrow<py::set>(item.second);
                if (py::len(eids) == 0) continue;
                py::object pk = inspect(model).attr(KS("primary_key"))[py::int_(0)];
                py::object statement = select(model).attr(KS("where"))(pk.attr(KS("in_"))(py::list(eids)));
                for (py::handle obj : session.attr(KS("exec"))(statement).attr(KS("all"))()) {
                    py::object key_eid;
                    if (py::hasattr(obj, KS("eid"))) {
                        key_eid = orm_support::python_int(obj.attr(KS("eid")));
                    } else if (py::hasattr(obj, KS("id"))) {
                        key_eid = orm_support::python_int(obj.attr(KS("id")));
                    } else {
                        key_eid = py::int_(0);
                    }
                    objects[py::make_tuple(model, key_eid)] = obj;
                }
            }
        } catch (py::error_already_set&) {
            if (created) session.attr(KS("close"))();
            throw;
        }
        if (created) session.attr(KS("close"))();
    }

    py::object absolute_url = state("absolute_url");
    for (size_t i = 0; i < columns.size(); ++i) {
        py::list values = cells[i];
        bool changed = false;
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(values));
        for (Py_ssize_t r = 0; r < n; ++r) {
            try {
                py::object eid = coerce_eid_value(values[r]);
                if (eid.is_none()) continue;
                py::tuple key = py::make_tuple(columns[i].model, eid);
                if (!objects.contains(key)) continue;
                py::object obj = objects[key];
                std::string url = py::str(absolute_url(obj)).cast<std::string>();
                std::string title = py::str(obj).cast<std::string>();
                std::string link = "<a href=\"" + html_escape(url) + "\">" + html_escape(title) + "</a>";
                values[r] = py::str(link);
                changed = true;
            } catch (py::error_already_set& e) {
                if (!is_ordinary_error(e)) throw;
            }
        }
        // The column is written whole, so that an integer column can take the link texts.
        if (changed) {
            try {
                out.attr(KS("isetitem"))(columns[i].position, values);
            } catch (py::error_already_set& e) {
                if (!is_ordinary_error(e)) throw;
            }
        }
    }
    return out;
}

py::object replace_query_results_with_object_labels(py::object /*sql_statement*/, py::object /*sql_columns*/,
                                                    py::object sql_rows, py::args, py::kwargs) {
    if (sql_rows.is_none()) return py::list();
    return sql_rows;
}

}  // namespace

py::object digits_text_to_int(py::handle text) { return native::digits_text_to_int(text); }

// The coercion lives in the shared library: result-table scoping uses the same rules in one pass.
py::object coerce_eid_value(py::handle value) { return native::coerce_eid_value(value); }

std::string html_escape(std::string_view text) { return native::html_escaped(text); }

}  // namespace kestrum::tamberl::entities

namespace kestrum::tamberl {

void bind_entities(pybind11::module_& m) {
    using namespace entities;
    py::object re = LOADED_MODULE("re");
    m.attr(KS("_plain_frame_labels")) = py::bool_(true);
    m.attr(KS("_entity_labels_direct")) = py::bool_(true);
    // False: the renamed copy of a labelled frame is made through pandas' own copy().
    m.attr(KS("_direct_frame_copies")) = py::bool_(true);
    // Opened by an executor around the labelling steps of one result; None (no sharing) elsewhere.
    m.attr(KS("_entity_title_cache")) = LOADED_MODULE("contextvars")
                                        .attr(KS("ContextVar"))("kestrum_entity_title_cache", py::arg("default") = py::none());
    m.attr(KS("_ENTITY_ID_COLUMN_RE")) =
        re.attr(KS("compile"))("^(?P<etype>.+?)_{1,2}(?:eid|id)$", re.attr(KS("IGNORECASE")));

    m.def("dw_obtain_entity_by_eid", &obtain_entity_by_eid, py::arg("self"), py::arg("calling_class_entity"),
          py::arg("entity_eid"), py::arg("of_entity_types") = py::make_tuple("*"),
          "The ORM object with the given eid (of one of the given entity types, or any with \"*\"), or None.");
    m.def("_parse_entity_type_from_column", &parse_entity_type_from_column, py::arg("name"),
          "The entity type token that an eid column name encodes (HORSE__id gives HORSE), or None.");
    m.def(
        "_coerce_eid_value", [](py::object value) { return coerce_eid_value(value); }, py::arg("value"),
        "An integer eid from a cell value, or None.");
    m.def("replace_df_values_with_rset_entity_names", &replace_with_rset_entity_names, py::arg("rset_df"),
          py::arg("rset") = py::none(), py::arg("return_entity_type_map") = false,
          "Replaces the eids of the entity-reference columns by their objects' titles and names the columns "
          "after their models.");
    m.def("replace_df_values_with_entity_names", &replace_with_entity_names, py::arg("df"),
          py::arg("create_entity_hyperlink") = true,
          "A copy of the DataFrame whose entity columns hold links to the objects' show pages.");
    m.def("replace_query_results_with_object_labels", &replace_query_results_with_object_labels,
          py::arg("sql_statement") = py::none(), py::arg("sql_columns") = py::none(),
          py::arg("sql_rows") = py::none(), "Returns the rows unchanged.");
}

}  // namespace kestrum::tamberl
