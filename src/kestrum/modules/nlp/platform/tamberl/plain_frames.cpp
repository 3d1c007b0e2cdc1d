// DataFrames and text columns from plain Python values, column by column (see plain_frames.hpp).
//
// What pandas' constructor does with a list of tuples and column names: the rows become a 2-D object
// array, each column of it is converted by `maybe_convert_objects` (ints -> int64; ints, floats and
// None -> float64 with NaN; texts and None -> str, None as the dtype's NaN), the names become an Index
// through the same inference (texts -> str), the row labels a RangeIndex, and the arrays are put into
// blocks by `create_block_manager_from_column_arrays`. Here the cells are classified once in C++ and
// each column array is made directly; the blocks are still made by pandas' own function.
#include "plain_frames.hpp"

#include "kestrum/native/interned_text.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace kestrum::tamberl::plain_frames {

namespace {

// The pandas and numpy objects the builders use, read once; `usable` false when one is missing (a
// pandas that differs from the one this was written for), and then nothing is built here.
struct Pandas {
    bool usable = false;
    py::object DataFrame, Index, StringArray, StringDtype, default_index, create_manager, using_string_dtype;
    // The block makers that create_manager calls (its block types, their placements and the manager
    // class); `blocks_usable` false when one is missing, and then create_manager makes the blocks.
    py::object get_block_type, BlockPlacement, BlockManager;
    PyObject* consolidate_inplace = nullptr;  // BlockManager._consolidate_inplace as loaded
    bool blocks_usable = false;
    py::object string_dtype_init;  // StringDtype.__init__ as loaded
    py::object np_empty, np_array, int64, float64, object, nan;
};

Pandas& pandas() {
    static Pandas* loaded = [] {
        auto* p = new Pandas();  // lives as long as the module
        try {
            py::module_ pd = py::module_::import("pandas");
            py::module_ np = py::module_::import("numpy");
            p->DataFrame = pd.attr(KS("DataFrame"));
            p->Index = pd.attr(KS("Index"));
            p->StringArray = py::module_::import("pandas.core.arrays.string_").attr(KS("StringArray"));
            p->StringDtype = pd.attr(KS("StringDtype"));
            p->string_dtype_init = py::reinterpret_borrow<py::object>(
                PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(p->StringDtype.ptr())->tp_dict, "__init__"));
            p->default_index = py::module_::import("pandas.core.indexes.api").attr(KS("default_index"));
            p->create_manager = py::module_::import("pandas.core.internals.managers")
                                    .attr(KS("create_block_manager_from_column_arrays"));
            p->using_string_dtype = py::module_::import("pandas._config").attr(KS("using_string_dtype"));
            p->np_empty = np.attr(KS("empty"));
            p->np_array = np.attr(KS("array"));
            p->int64 = np.attr(KS("dtype"))("int64");
            p->float64 = np.attr(KS("dtype"))("float64");
            p->object = np.attr(KS("dtype"))("O");
            p->nan = np.attr(KS("nan"));
            p->usable = py::hasattr(p->StringArray, KS("_simple_new")) && py::hasattr(p->Index, KS("_simple_new")) &&
                        py::hasattr(p->DataFrame, KS("_from_mgr"));
            py::module_ managers = py::module_::import("pandas.core.internals.managers");
            py::module_ blocks = py::module_::import("pandas.core.internals.blocks");
            py::module_ internals = py::module_::import("pandas._libs.internals");
            if (py::hasattr(managers, KS("BlockManager")) && py::hasattr(blocks, KS("get_block_type")) &&
                py::hasattr(internals, KS("BlockPlacement")) && py::hasattr(managers, KS("_form_blocks"))) {
                p->BlockManager = managers.attr(KS("BlockManager"));
                p->get_block_type = blocks.attr(KS("get_block_type"));
                p->BlockPlacement = internals.attr(KS("BlockPlacement"));
                p->consolidate_inplace = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(p->BlockManager.ptr()),
                                                        KS("_consolidate_inplace").ptr());
                Py_XINCREF(p->consolidate_inplace);  // held for the process
                p->blocks_usable = p->consolidate_inplace != nullptr && PyType_Check(p->BlockManager.ptr());
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            p->usable = false;
        }
        return p;
    }();
    return *loaded;
}

py::object text_dtype_like(const Pandas& p, const py::object& made);

// What StringDtype(na_value=nan) reads besides its arguments: the option dict and the globals of its
// module (the option dict, whether pyarrow is there, numpy), numpy's isnan and nan, and the option value
// it takes the storage from. Equal readings (the same objects) make equal dtypes.
struct TextDtypeInputs {
    PyObject* config = nullptr;
    PyObject* has_pyarrow = nullptr;
    PyObject* numpy = nullptr;
    PyObject* isnan = nullptr;
    PyObject* nan = nullptr;
    PyObject* storage = nullptr;
    bool operator==(const TextDtypeInputs&) const = default;
};

// The inputs as they are now; none (all null) when one cannot be read plainly.
TextDtypeInputs text_dtype_inputs() {
    TextDtypeInputs in;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* module = PyDict_GetItemWithError(modules, KS("pandas.core.arrays.string_").ptr());
    if (module == nullptr || !PyModule_CheckExact(module)) {
        PyErr_Clear();
        return {};
    }
    PyObject* globals = PyModule_GetDict(module);
    PyObject* config = PyDict_GetItemWithError(globals, KS("config").ptr());
    PyObject* has_pyarrow = PyDict_GetItemWithError(globals, KS("HAS_PYARROW").ptr());
    PyObject* numpy = PyDict_GetItemWithError(globals, KS("np").ptr());
    if (config == nullptr || has_pyarrow == nullptr || numpy == nullptr || !PyDict_CheckExact(config) ||
        !PyModule_CheckExact(numpy)) {
        PyErr_Clear();
        return {};
    }
    PyObject* mode = PyDict_GetItemWithError(config, KS("mode").ptr());
    PyObject* storage = mode != nullptr && PyDict_CheckExact(mode) ? PyDict_GetItemWithError(mode, KS("string_storage").ptr())
                                                                   : nullptr;
    PyObject* numpy_dict = PyModule_GetDict(numpy);
    PyObject* isnan = PyDict_GetItemWithError(numpy_dict, KS("isnan").ptr());
    PyObject* nan = PyDict_GetItemWithError(numpy_dict, KS("nan").ptr());
    if (storage == nullptr || isnan == nullptr || nan == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {config, has_pyarrow, numpy, isnan, nan, storage};
}

// A dtype made by the constructor (a copy of it, never handed out: nothing adds to its fields) and the
// inputs it was made under, the objects held so that the same address is the same object.
struct KeptTextDtype {
    py::object dtype;
    TextDtypeInputs inputs;
    std::vector<py::object> held;
};

KeptTextDtype& kept_text_dtype() {
    static KeptTextDtype* kept = new KeptTextDtype();  // lives as long as the module
    return *kept;
}

bool text_dtype_direct() {
    return switch_on(KS("_text_dtype_direct"));
}

// The dtype that pandas infers for texts now: StringDtype(na_value=nan) while string inference is on
// (pandas' default) and its storage is Python's; None otherwise (object columns, or pyarrow storage).
// While the constructor would read what it read when the kept dtype was made, a copy of that dtype
// (`_text_dtype_direct` false: the constructor at every call).
py::object inferred_text_dtype(const Pandas& p) {
    if (!py::bool_(p.using_string_dtype())) return py::none();
    const bool direct = text_dtype_direct();
    TextDtypeInputs inputs = direct ? text_dtype_inputs() : TextDtypeInputs{};
    KeptTextDtype& kept = kept_text_dtype();
    if (direct && inputs.config != nullptr && kept.dtype && kept.inputs == inputs) return text_dtype_like(p, kept.dtype);
    py::object dtype = p.StringDtype(py::arg("na_value") = p.nan);
    if (!py::str("python").equal(dtype.attr(KS("storage")))) return py::none();
    if (direct && inputs.config != nullptr) {
        py::object copy = text_dtype_like(p, dtype);
        if (copy.ptr() != dtype.ptr()) {
            kept.dtype = copy;
            kept.inputs = inputs;
            kept.held.clear();
            for (PyObject* item : {inputs.config, inputs.has_pyarrow, inputs.numpy, inputs.isnan, inputs.nan, inputs.storage})
                kept.held.push_back(py::reinterpret_borrow<py::object>(item));
        }
    }
    return dtype;
}

// A StringDtype in the state of `made` (one that StringDtype(na_value=nan) has just made in this call,
// under the options in force): what another call of the constructor makes, without the constructor's
// reading of the options and checks. Through the constructor itself unless the class is made as it was
// at load (its metaclass `type`, object's __new__, the __init__ loaded) and `made` holds just the two
// fields that __init__ sets.
py::object text_dtype_like(const Pandas& p, const py::object& made) {
    auto* type = reinterpret_cast<PyTypeObject*>(p.StringDtype.ptr());
    PyObject* init = p.string_dtype_init ? PyDict_GetItemWithError(type->tp_dict, KS("__init__").ptr()) : nullptr;
    if (init == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (init == nullptr || init != p.string_dtype_init.ptr() || Py_TYPE(made.ptr()) != type ||
        Py_TYPE(p.StringDtype.ptr()) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new)
        return p.StringDtype(py::arg("na_value") = p.nan);
    py::object fields = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(made.ptr(), nullptr));
    if (!fields) throw py::error_already_set();
    if (!PyDict_CheckExact(fields.ptr()) || PyDict_GET_SIZE(fields.ptr()) != 2 ||
        PyDict_GetItemWithError(fields.ptr(), KS("_storage").ptr()) == nullptr ||
        PyDict_GetItemWithError(fields.ptr(), KS("_na_value").ptr()) == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return p.StringDtype(py::arg("na_value") = p.nan);
    }
    py::object empty = py::reinterpret_steal<py::object>(PyTuple_New(0));
    py::object dtype = py::reinterpret_steal<py::object>(type->tp_new(type, empty.ptr(), nullptr));
    if (!dtype) throw py::error_already_set();
    py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(dtype.ptr(), nullptr));
    if (!own || PyDict_Update(own.ptr(), fields.ptr()) < 0) throw py::error_already_set();
    return dtype;
}

// A str array of `values` (a list of texts and the dtype's NaN), as StringArray._from_sequence makes it.
py::object string_array(const Pandas& p, const py::list& values, const py::object& dtype) {
    py::object array = p.np_array(values, py::arg("dtype") = p.object);
    return p.StringArray.attr(KS("_simple_new"))(array, dtype);
}

enum class Kind { Int, Float, Text };

// What one column's cells make: nothing (None) when a cell is of another type, an int does not fit 64
// bits, texts meet numbers, or every cell is None.
struct Scan {
    bool ints = false, floats = false, texts = false, nones = false;
};

bool scan_cell(PyObject* cell, Scan& s) {
    if (cell == Py_None) {
        s.nones = true;
    } else if (PyLong_CheckExact(cell)) {
        int overflow = 0;
        (void)PyLong_AsLongLongAndOverflow(cell, &overflow);
        if (overflow != 0) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
        s.ints = true;
    } else if (PyFloat_CheckExact(cell)) {
        s.floats = true;
    } else if (PyUnicode_CheckExact(cell)) {
        s.texts = true;
    } else {
        return false;
    }
    return true;
}

bool kind_of(const Scan& s, Kind& kind) {
    if (s.texts) {
        if (s.ints || s.floats) return false;
        kind = Kind::Text;
    } else if (s.floats || (s.ints && s.nones)) {
        kind = Kind::Float;
    } else if (s.ints) {
        kind = Kind::Int;
    } else {
        return false;  // only None
    }
    return true;
}

// A fresh numpy array of `dtype` (n elements, or rows x n in C order) and its writable buffer.
class NumericArray {
public:
    NumericArray(const Pandas& p, Py_ssize_t n, const py::object& dtype) : NumericArray(p.np_empty(n, py::arg("dtype") = dtype)) {}
    NumericArray(const Pandas& p, Py_ssize_t rows, Py_ssize_t n, const py::object& dtype)
        : NumericArray(p.np_empty(py::make_tuple(rows, n), py::arg("dtype") = dtype)) {}
    explicit NumericArray(py::object made) : array_(std::move(made)) {
        if (PyObject_GetBuffer(array_.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
    }
    ~NumericArray() { PyBuffer_Release(&view_); }
    NumericArray(const NumericArray&) = delete;
    NumericArray& operator=(const NumericArray&) = delete;
    template <class T>
    T* data() {
        return static_cast<T*>(view_.buf);
    }
    py::object array() const { return array_; }

private:
    py::object array_;
    Py_buffer view_{};
};

}  // namespace

bool enabled() {
    PyObject* flag = PyDict_GetItemString(PyModule_GetDict(self_module().ptr()), "_plain_result_frames");
    if (flag == nullptr) return false;
    const int on = PyObject_IsTrue(flag);
    if (on < 0) throw py::error_already_set();
    return on == 1;
}

py::object text_column(const py::object& texts) {
    Pandas& p = pandas();
    if (!p.usable || !PyList_CheckExact(texts.ptr())) return py::none();
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(texts.ptr(), i))) return py::none();
    py::object dtype = inferred_text_dtype(p);
    if (dtype.is_none()) return py::none();
    return string_array(p, py::reinterpret_borrow<py::list>(texts), dtype);
}

namespace {

py::object build_frame(Pandas& p, const py::object& rows, const py::object& names);

}  // namespace

py::object text_index(const py::object& labels, const py::object& dtype, const py::object& name) {
    Pandas& p = pandas();
    if (!p.usable || !PyList_CheckExact(labels.ptr()) || !py::isinstance(dtype, p.StringDtype)) return py::none();
    if (!py::str("python").equal(dtype.attr(KS("storage")))) return py::none();
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(labels.ptr(), i))) return py::none();
    return p.Index.attr(KS("_simple_new"))(string_array(p, py::reinterpret_borrow<py::list>(labels), dtype), name);
}

py::object frame_from_rows(const py::object& DataFrame, const py::object& rows, const py::object& names) {
    Pandas& p = pandas();
    if (!p.usable || DataFrame.ptr() != p.DataFrame.ptr()) return py::none();
    try {
        return build_frame(p, rows, names);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();  // pandas' constructor makes the frame, or tells its own failure
    }
}

namespace {

// One cell of `rows` (tuples, checked by the caller).
PyObject* cell_at(const py::object& rows, Py_ssize_t r, Py_ssize_t c) {
    return PyTuple_GET_ITEM(PyList_GET_ITEM(rows.ptr(), r), c);
}

void fill_ints(const py::object& rows, Py_ssize_t n, Py_ssize_t c, std::int64_t* data) {
    for (Py_ssize_t r = 0; r < n; ++r) data[r] = PyLong_AsLongLong(cell_at(rows, r, c));
}

void fill_floats(const py::object& rows, Py_ssize_t n, Py_ssize_t c, double* data) {
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* cell = cell_at(rows, r, c);
        if (cell == Py_None) {
            data[r] = std::numeric_limits<double>::quiet_NaN();
        } else if (PyFloat_CheckExact(cell)) {
            data[r] = PyFloat_AS_DOUBLE(cell);
        } else {
            data[r] = PyLong_AsDouble(cell);  // correctly rounded, as float(int) is
            if (data[r] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
    }
}

// The str array of a text column, None as the dtype's NaN, under a dtype of its own (see build_frame).
py::object text_array(const Pandas& p, const py::object& rows, Py_ssize_t n, Py_ssize_t c, const py::object& text_dtype) {
    py::list values(n);
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* cell = cell_at(rows, r, c);
        PyObject* value = cell == Py_None ? p.nan.ptr() : cell;
        Py_INCREF(value);
        PyList_SET_ITEM(values.ptr(), r, value);
    }
    return string_array(p, values, text_dtype_like(p, text_dtype));
}

py::object make_block(const Pandas& p, const py::object& values, const py::object& dtype, const py::object& placement) {
    return p.get_block_type(dtype)(values, py::arg("placement") = p.BlockPlacement(placement), py::arg("ndim") = 2);
}

// The frame that create_block_manager_from_column_arrays makes of the columns, its blocks made here:
// the int64 columns stacked into one 2-D block, the float64 columns into another, each str column a
// block of its own, in the order of each block's first column; then the manager of those blocks
// (unverified), consolidated in place, as that function leaves it.
py::object frame_of_blocks(const Pandas& p, const py::object& rows, const py::object& names,
                           const std::vector<Kind>& kinds, const py::object& text_dtype) {
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    const Py_ssize_t width = static_cast<Py_ssize_t>(kinds.size());
    struct Group {
        Kind kind;
        std::vector<Py_ssize_t> columns;
    };
    std::vector<Group> groups;
    std::ptrdiff_t int_group = -1, float_group = -1;
    for (Py_ssize_t c = 0; c < width; ++c) {
        const Kind kind = kinds[static_cast<size_t>(c)];
        if (kind == Kind::Text) {
            groups.push_back({kind, {c}});
            continue;
        }
        std::ptrdiff_t& at = kind == Kind::Int ? int_group : float_group;
        if (at < 0) {
            at = static_cast<std::ptrdiff_t>(groups.size());
            groups.push_back({kind, {}});
        }
        groups[static_cast<size_t>(at)].columns.push_back(c);
    }
    py::list blocks;
    for (const Group& g : groups) {
        if (g.kind == Kind::Text) {
            const Py_ssize_t c = g.columns.front();
            py::object array = text_array(p, rows, n, c, text_dtype);
            blocks.append(make_block(p, array, array.attr(KS("dtype")), py::int_(c)));
            continue;
        }
        const Py_ssize_t k = static_cast<Py_ssize_t>(g.columns.size());
        const py::object& dtype = g.kind == Kind::Int ? p.int64 : p.float64;
        NumericArray out(p, k, n, dtype);
        py::tuple placement(k);
        for (Py_ssize_t j = 0; j < k; ++j) {
            const Py_ssize_t c = g.columns[static_cast<size_t>(j)];
            if (g.kind == Kind::Int) fill_ints(rows, n, c, out.data<std::int64_t>() + j * n);
            else fill_floats(rows, n, c, out.data<double>() + j * n);
            PyTuple_SET_ITEM(placement.ptr(), j, py::int_(c).release().ptr());
        }
        blocks.append(make_block(p, out.array(), dtype, placement));
    }
    py::object columns = p.Index.attr(KS("_simple_new"))(
        string_array(p, py::reinterpret_borrow<py::list>(names), text_dtype), py::none());
    py::list axes;
    axes.append(columns);
    axes.append(p.default_index(n));
    py::object manager = p.BlockManager(blocks, axes, py::arg("verify_integrity") = false);
    // At most one block of each numpy dtype, and extension blocks that never consolidate: the check
    // of _consolidate_inplace finds them consolidated and marks them so, which is done here while that
    // method is the one loaded.
    if (Py_TYPE(manager.ptr()) == reinterpret_cast<PyTypeObject*>(p.BlockManager.ptr()) &&
        _PyType_Lookup(Py_TYPE(manager.ptr()), KS("_consolidate_inplace").ptr()) == p.consolidate_inplace) {
        manager.attr(KS("_is_consolidated")) = py::bool_(true);
        manager.attr(KS("_known_consolidated")) = py::bool_(true);
    } else {
        manager.attr(KS("_consolidate_inplace"))();
    }
    return p.DataFrame.attr(KS("_from_mgr"))(manager, manager.attr(KS("axes")));
}

py::object build_frame(Pandas& p, const py::object& rows, const py::object& names) {
    if (!PyList_CheckExact(rows.ptr()) || !PyList_CheckExact(names.ptr())) return py::none();
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    const Py_ssize_t width = PyList_GET_SIZE(names.ptr());
    if (n == 0 || width == 0) return py::none();
    for (Py_ssize_t c = 0; c < width; ++c)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(names.ptr(), c))) return py::none();

    std::vector<Scan> scans(static_cast<size_t>(width));
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != width) return py::none();
        for (Py_ssize_t c = 0; c < width; ++c)
            if (!scan_cell(PyTuple_GET_ITEM(row, c), scans[static_cast<size_t>(c)])) return py::none();
    }
    std::vector<Kind> kinds(static_cast<size_t>(width));
    for (Py_ssize_t c = 0; c < width; ++c)
        if (!kind_of(scans[static_cast<size_t>(c)], kinds[static_cast<size_t>(c)])) return py::none();
    // The column labels are texts too: the dtype is needed for them in any case.
    py::object text_dtype = inferred_text_dtype(p);
    if (text_dtype.is_none()) return py::none();

    if (p.blocks_usable && switch_on(KS("_plain_frame_blocks"))) return frame_of_blocks(p, rows, names, kinds, text_dtype);

    py::list arrays(width);
    for (Py_ssize_t c = 0; c < width; ++c) {
        py::object array;
        switch (kinds[static_cast<size_t>(c)]) {
            case Kind::Int: {
                NumericArray out(p, n, p.int64);
                fill_ints(rows, n, c, out.data<std::int64_t>());
                array = out.array();
                break;
            }
            case Kind::Float: {
                NumericArray out(p, n, p.float64);
                fill_floats(rows, n, c, out.data<double>());
                array = out.array();
                break;
            }
            case Kind::Text:
                array = text_array(p, rows, n, c, text_dtype);
                break;
        }
        PyList_SET_ITEM(arrays.ptr(), c, array.release().ptr());
    }

    py::object columns = p.Index.attr(KS("_simple_new"))(
        string_array(p, py::reinterpret_borrow<py::list>(names), text_dtype), py::none());
    py::object index = p.default_index(n);
    py::list refs(width);
    for (Py_ssize_t c = 0; c < width; ++c) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(refs.ptr(), c, Py_None);
    }
    py::list axes;
    axes.append(columns);
    axes.append(index);
    py::object manager = p.create_manager(arrays, axes, py::arg("consolidate") = true, py::arg("refs") = refs);
    return p.DataFrame.attr(KS("_from_mgr"))(manager, manager.attr(KS("axes")));
}

}  // namespace

}  // namespace kestrum::tamberl::plain_frames
