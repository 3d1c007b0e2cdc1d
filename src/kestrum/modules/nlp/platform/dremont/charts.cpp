// The chart builder over DataFrames: dw_plot_chart_from_DataFrame with its data preparation and its
// twenty-one chart kinds. pandas makes the pivots and Plotly the figures; the decisions (kind matching,
// grid sizes, anchor columns, axis choice, radar axes, bubble scale, heatmap cells) are plain C++.
#include <pybind11/numpy.h>
#include <Python.h>

#include <cmath>
#include <algorithm>
#include <map>

#include "figure_json.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "toolkit.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::toolkit {

// ---- plain cores --------------------------------------------------------------------------------------------

enum Kind {
    // The numbers leave this file: _dw_chart_kinds_of hands them to Python as plain ints, with
    // kBar as 1, kPie as 7 and kCombo as 21. Inserting a kind in the middle renumbers the ones
    // after it, so a new kind belongs at the end unless callers of that function change too.
    kBar = 1, kStacked, kLine, kBubble, kSeasonal, kTrend, kPie, kBoxplot, k3d, kArea, kDonut,
    kBarHorizontal, kStackedHorizontal, kAreaHorizontal, kScatter, kHistogram, kWaterfall, kHeatmap,
    kCrosstab, kRadar, kCombo
};

// The kinds a chart-type text asks for, in the fixed order of the kind table.
std::vector<int> match_chart_kinds(std::string_view t) {
    // Matching is by substring and case-sensitive, so one text can ask for several kinds: "stacked
    // bar" gives kBar and kStacked, in that order, however the words are placed. A text with none
    // of the words gives an empty list, and the request then draws nothing for it.
    auto has = [&](std::string_view w) { return t.find(w) != std::string_view::npos; };
    // The word "horizontal" anywhere in the text turns the upright bar, stacked and area kinds
    // off. Without this, "bar-horizontal" would contain "bar" as well and be drawn twice, once
    // upright and once on its side.
    const bool horizontal = has("horizontal");
    std::vector<int> kinds;
    auto add = [&](bool yes, int kind) {
        if (yes) kinds.push_back(kind);
    };
    add(has("bar") && !horizontal, kBar);
    add(has("stacked") && !horizontal, kStacked);
    add(has("line"), kLine);
    add(has("bubble"), kBubble);
    add(has("seasonal"), kSeasonal);
    add(has("trend"), kTrend);
    add(has("pie"), kPie);
    add(has("boxplot"), kBoxplot);
    add(has("3d"), k3d);
    add(has("area") && !horizontal, kArea);
    add(has("donut"), kDonut);
    add(has("bar-horizontal"), kBarHorizontal);
    add(has("stacked-horizontal"), kStackedHorizontal);
    add(has("area-horizontal"), kAreaHorizontal);
    // A text naming both words, such as "bubble scatter", is drawn as a bubble chart alone, so the
    // word "scatter" does not add a second chart of the same points.
    add(has("scatter") && !has("bubble"), kScatter);
    add(has("histogram"), kHistogram);
    add(has("waterfall"), kWaterfall);
    add(has("heatmap"), kHeatmap);
    add(has("crosstab"), kCrosstab);
    add(has("radar"), kRadar);
    add(has("combo"), kCombo);
    return kinds;
}

// Kinds whose traces go into a cell of the subplot grid.
bool grid_cell_kind(int kind) {
    // Builder::draw asks this before drawing into a request whose figure was already replaced by a
    // pie, a radar or another chart with a figure of its own. The kinds listed here address a row
    // and column of the request's shared grid, which that replacement figure does not have.
    switch (kind) {
        case kBar: case kStacked: case kLine: case kSeasonal: case kTrend: case kArea: case kBarHorizontal:
        case kStackedHorizontal: case kAreaHorizontal: case kScatter: case kHistogram: case kWaterfall:
        case kCombo:
            return true;
        default:
            return false;
    }
}

// Rows and columns of a grid for n cells with at most max_columns per row (below 1 counts as 2).
std::pair<long, long> grid_size(long n, double max_columns) {
    // Written as a negated comparison so that NaN, for which each comparison is false, also falls
    // back to 2, along with zero and negative numbers.
    if (!(max_columns >= 1)) max_columns = 2;
    // Five cells with at most 2 per row give ceil(5 / 2) = 3 rows. No cells at all still give one
    // row, because Plotly is asked for a grid before it is known whether anything will be drawn.
    const long rows = std::max(1L, static_cast<long>(std::ceil(static_cast<double>(n) / max_columns)));
    // The columns follow from the rows rather than from the limit, which keeps the grid compact: 4
    // cells with at most 3 per row need 2 rows, and then ceil(4 / 2) = 2 columns instead of 3.
    const long cols = std::max(1L, static_cast<long>(std::ceil(static_cast<double>(n) / static_cast<double>(rows))));
    return {rows, cols};
}

// Radar axes as positions into the measures: repeated up to three while there are at most two.
std::vector<size_t> radar_axes(size_t measures) {
    // A closed shape needs three corners. One measure gives {0, 0, 0}, two give {0, 1, 0}, three
    // or more are left as they are. With no measures the result stays empty; the test for that in
    // the loop below also keeps the remainder from dividing by zero.
    std::vector<size_t> axes;
    for (size_t i = 0; i < measures; ++i) axes.push_back(i);
    while (measures > 0 && axes.size() <= 2) axes.push_back(axes.size() % measures);
    return axes;
}

// Marker scale that gives the largest |size| a marker of 100.
double bubble_scale(const std::vector<double>& sizes) {
    // Sizes 5 and -20 give a largest magnitude of 20 and a scale of 5, so draw_bubble makes
    // markers of 25 and 100. NaN and infinite sizes are passed over, since one infinite value
    // would shrink all others to zero. When there is no size other than zero, the fixed 100 avoids
    // a division by zero.
    double mx = 0;
    for (double v : sizes)
        if (std::isfinite(v)) mx = std::max(mx, std::fabs(v));
    return mx != 0 ? 100.0 / mx : 100.0;
}

namespace {

// Decodes the code point that starts at byte i and returns how many bytes it took; i must lie
// inside the text. The lead byte alone decides the length. For the bytes C3 89 the result is (0x03
// << 6) | 0x09 = 0xC9, with a length of 2. Continuation bytes are masked but not checked.
size_t next_cp(std::string_view s, size_t i, char32_t& c) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is read as a single byte. That keeps the reads of
    // s[i + 1] and beyond inside the text and still moves the caller forward, so its loop ends.
    if (i + len > s.size()) len = 1;
    if (len == 1) c = b;
    else if (len == 2) c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
    else if (len == 3) c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    else c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return len;
}

}  // namespace

// A join-anchor column label (an entity's id): all upper-case letters (when asked), or a lower-cased
// text ending in "_id", "__id" or "__eid". `text` is the label's str() in UTF-8.
bool entity_id_anchor(std::string_view text, bool allow_uppercase_name_check) {
    // prepare() asks for the capitals check when it picks measures and leaves it out when it picks
    // categories. A label such as "SKU" therefore counts as an id among the numeric columns, while
    // "REGION" can still serve as a category.
    if (allow_uppercase_name_check && !text.empty()) {
        // str.isalpha() and str.isupper()
        bool alpha = true, upper = false, lower_or_title = false;
        // The loop header has no step because next_cp returns the width of the code point it read,
        // and that width is what moves i.
        for (size_t i = 0; i < text.size();) {
            char32_t c = 0;
            i += next_cp(text, i, c);
            const auto u = static_cast<Py_UCS4>(c);
            if (!Py_UNICODE_ISALPHA(u)) alpha = false;
            if (Py_UNICODE_ISLOWER(u) || Py_UNICODE_ISTITLE(u)) lower_or_title = true;
            if (Py_UNICODE_ISUPPER(u)) upper = true;
        }
        // At least one upper-case letter is required, so a label in a script without letter case,
        // which is alphabetic but neither upper nor lower, is not taken for an id. "ID" passes;
        // "Id" fails on its lower-case letter and "A1" on its digit.
        if (alpha && upper && !lower_or_title) return true;
    }
    // Only ASCII letters lower-case to the letters of the suffixes; compare the tail folded.
    auto ends_with_ci = [&](std::string_view suffix) {
        // A text shorter than the suffix is refused first, because the subtraction in the next
        // step would wrap around in unsigned arithmetic.
        if (text.size() < suffix.size()) return false;
        const std::string_view tail = text.substr(text.size() - suffix.size());
        for (size_t i = 0; i < suffix.size(); ++i) {
            const auto c = static_cast<unsigned char>(tail[i]);
            // Only the bytes of A to Z are folded, so the bytes of a multi-byte character pass
            // through unchanged and cannot turn into a letter of the suffix. "customer_ID" folds
            // its tail to "_id" and matches.
            const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : static_cast<char>(c);
            if (lc != suffix[i]) return false;
        }
        return true;
    };
    // The third test is needed on its own: "order__eid" ends in "eid", which "_id" does not match.
    // A single underscore is not enough there, so "order_eid" is no anchor.
    return ends_with_ci("_id") || ends_with_ci("__id") || ends_with_ci("__eid");
}

namespace {

// Where Plotly's subplot grid of domain cells (with a title per cell) puts each cell and each title,
// per grid shape: read once from Plotly's own make_subplots, as JSON numbers.
struct DomainGrid {
    // The strings are finished JSON, such as "[x0,x1]" for a cell. add_plain_pie and own_grid put
    // them into the output without encoding them again.
    std::vector<std::string> cell_x, cell_y;   // per (row - 1) * cols + col - 1: the domain's [x0,x1], [y0,y1]
    std::vector<std::string> title_x, title_y;  // per title index
};

// The first request for a shape builds a throw-away Plotly figure and reads its geometry; later
// ones are answered from the map. The returned reference stays valid while other shapes are added,
// because std::map does not move its entries. The map is never destroyed, so references also hold
// during shutdown.
const DomainGrid& domain_grid(long rows, long cols) {
    static auto* grids = new std::map<std::pair<long, long>, DomainGrid>();
    auto hit = grids->find({rows, cols});
    if (hit != grids->end()) return hit->second;
    py::list specs, titles;
    for (long r = 0; r < rows; ++r) {
        py::list row;
        for (long c = 0; c < cols; ++c) {
            py::dict spec;
            spec["type"] = "domain";
            row.append(spec);
            // The texts themselves are never shown. They are non-empty because Plotly makes a
            // title annotation only for a title that has text, and one position per cell has to be
            // read back below.
            titles.append(py::str("t" + std::to_string(r * cols + c)));
        }
        specs.append(row);
    }
    py::object fig = py::module_::import("plotly.subplots").attr(KS("make_subplots"))(
        py::arg("rows") = rows, py::arg("cols") = cols, py::arg("specs") = specs, py::arg("subplot_titles") = titles);
    DomainGrid g;
    auto pair = [](const py::handle& two) {
        py::tuple t(py::reinterpret_borrow<py::object>(two));
        return "[" + figure::json_data(t[0]) + "," + figure::json_data(t[1]) + "]";
    };
    // The cells are read row by row, which is what the index formula of add_plain_pie expects. In
    // a grid of 2 columns the cell at row 2, column 1 is entry (2 - 1) * 2 + 0 = 2. Plotly counts
    // rows and columns from 1.
    for (long r = 1; r <= rows; ++r)
        for (long c = 1; c <= cols; ++c) {
            py::object cell = fig.attr(KS("get_subplot"))(r, c);
            g.cell_x.push_back(pair(cell.attr(KS("x"))));
            g.cell_y.push_back(pair(cell.attr(KS("y"))));
        }
    for (py::handle a : fig.attr(KS("layout")).attr(KS("annotations"))) {
        g.title_x.push_back(figure::json_data(a.attr(KS("x"))));
        g.title_y.push_back(figure::json_data(a.attr(KS("y"))));
    }
    // Plotly's Python code runs between the lookup and this insertion, so another thread may have
    // filled in the same shape meanwhile. emplace then keeps the entry already there and returns
    // it, so a reference handed out earlier is not disturbed.
    return grids->emplace(std::make_pair(rows, cols), std::move(g)).first->second;
}

// The bare ":" of Python's loc and iloc, used where a tuple has to select all rows. It is made
// once and deliberately not freed, so no Python object is released after the interpreter has shut
// down.
const py::object& slice_all() {
    static const auto* s = new py::object(py::slice(py::none(), py::none(), py::none()));
    return *s;
}

// A value whose truth test raises, as a Series or an array of several elements does, passes its
// Python error on rather than reading as false.
bool truthy(const py::handle& value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list as_list(const py::object& value) {
    if (value.is_none()) return py::list();
    return py::list(value);
}

bool is_anchor(const py::handle& label, bool upper) { return entity_id_anchor(utf8(py::str(label)), upper); }

// Whether the builder reads a plain frame's dtypes and arrays itself (the module's `_chart_frame_direct`;
// off: through `dtypes`, a Series per text column and fillna).
bool chart_frame_direct() {
    return kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()),
                                      KS("_chart_frame_direct").ptr(), false);
}

// Whether `frame` is a DataFrame of pandas' own class with the block manager calls read here.
bool plain_chart_frame(const py::object& frame) {
    // The class is compared exactly instead of with isinstance, because a subclass may override
    // how columns are read. The two attributes are private to pandas, so their presence is tested
    // as well; a frame that fails any of this is read through the public calls.
    py::module_ pd = kestrum::native::loaded_module("pandas");
    return Py_TYPE(frame.ptr()) == reinterpret_cast<PyTypeObject*>(pd.attr(KS("DataFrame")).ptr()) &&
           py::hasattr(frame, KS("_get_column_array")) && py::hasattr(frame, KS("_mgr"));
}

// A frame's dtypes as `frame.dtypes.tolist()` gives them: the block manager's array of them, which that
// Series wraps, read without making the Series (through `dtypes` for another frame, or when off).
py::list chart_frame_dtypes(const py::object& frame) {
    if (chart_frame_direct() && plain_chart_frame(frame)) {
        py::object mgr = frame.attr(KS("_mgr"));
        // The method is looked for on the manager too, so a pandas without it falls through to the
        // public `dtypes` below and the caller gets a list either way.
        if (py::hasattr(mgr, KS("get_dtypes"))) return mgr.attr(KS("get_dtypes"))().attr(KS("tolist"))();
    }
    return frame.attr(KS("dtypes")).attr(KS("tolist"))();
}

// Whether a column array holds no missing cell, known without pandas' isna: a numpy array of ints,
// unsigned ints or booleans (which hold none), of float64 without a NaN, or a str array of Python
// storage whose cells are all texts. False when that is not known (any other array).
bool column_surely_complete(const py::object& array) {
    // False means "not known", not "has missing cells". plot_chart_drawn leaves such a column to
    // isna and fillna, so a wrong true would let missing cells into the chart while a needless
    // false only costs time. The checks below therefore accept just the layouts they can prove.
    py::module_ np = kestrum::native::loaded_module("numpy");
    if (Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(np.attr(KS("ndarray")).ptr())) {
        py::array a = py::reinterpret_borrow<py::array>(array);
        if (a.ndim() != 1) return false;
        const char kind = a.dtype().kind();
        if (kind == 'i' || kind == 'u' || kind == 'b') return true;
        // Object arrays, dates and complex numbers, and floats narrower or wider than 8 bytes, end
        // here as not known. What remains is float64, scanned up to its first NaN. Infinite values
        // pass, since they are not missing.
        if (kind != 'f' || a.itemsize() != static_cast<py::ssize_t>(sizeof(double))) return false;
        auto values = py::array_t<double, py::array::forcecast>(array);
        const double* v = values.data();
        for (py::ssize_t i = 0; i < values.size(); ++i)
            if (std::isnan(v[i])) return false;
        return true;
    }
    py::object string_array = kestrum::native::loaded_module("pandas.core.arrays.string_").attr(KS("StringArray"));
    if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(string_array.ptr())) return false;
    if (!py::str("python").equal(array.attr(KS("dtype")).attr(KS("storage")))) return false;
    // The cells are listed as Python objects, because a missing text is stored among them as an
    // object that is not a str. One such cell is enough to answer false.
    py::object cells = array.attr(KS("_ndarray")).attr(KS("tolist"))();
    if (!PyList_CheckExact(cells.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(cells.ptr(), i))) return false;
    return true;
}

// Whether a pivot's table is made from its parts directly (the module's `_plain_pivot_frames`).
bool plain_pivot_frames() {
    return kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()),
                                      KS("_plain_pivot_frames").ptr(), false);
}

// The text dtype pandas infers for a list of texts now, when that is the frame's own column-label
// dtype: pandas' StringDtype of Python storage with NaN as its missing value, while pandas infers the
// text dtype and its storage setting makes Python storage (as StringDtype reads it: "python", or
// "auto" without pyarrow). Null otherwise.
py::object inferred_label_dtype(const py::object& df) {
    py::module_ pd = kestrum::native::loaded_module("pandas");
    py::object columns = df.attr(KS("columns"));
    // The exact Index class is required, which leaves out a MultiIndex or a RangeIndex. Each
    // failed test in this function returns a null object, and plain_pivot_table then lets pandas
    // choose the dtype of the labels itself.
    if (Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr(KS("Index")).ptr())) return py::object();
    py::object dtype = columns.attr(KS("dtype"));
    if (Py_TYPE(dtype.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr(KS("StringDtype")).ptr())) return py::object();
    py::module_ np = kestrum::native::loaded_module("numpy");
    // The missing value is compared by identity with numpy's nan, because NaN is not equal to
    // itself and an equality test would fail for the right dtype.
    if (!py::str("python").equal(dtype.attr(KS("storage"))) || !py::object(dtype.attr(KS("na_value"))).is(np.attr(KS("nan"))))
        return py::object();
    if (!truthy(py::module_::import("pandas._config").attr(KS("using_string_dtype"))())) return py::object();
    py::module_ strings = kestrum::native::loaded_module("pandas.core.arrays.string_");
    py::object config = strings.attr(KS("config"));
    py::object storage = config.attr(KS("__getitem__"))("mode").attr(KS("__getitem__"))("string_storage");
    const bool python = py::str("python").equal(storage) ||
                        (py::str("auto").equal(storage) && !truthy(strings.attr(KS("HAS_PYARROW"))));
    return python ? dtype : py::object();
}

// The table of a plain pivot, as `DataFrame(columns, index=Index(keys, dtype=key_dtype, name=key))`
// makes it from the measure arrays in `columns`' order: the key index the key array's cells in that
// order (a str array taken by position; the list of keys otherwise), the labels an Index of the texts
// with the dtype pandas infers for them (see inferred_label_dtype; pandas' inference otherwise), and
// the blocks made from the arrays by pandas' own `_from_arrays`, as the dict's constructor makes them.
py::object plain_pivot_table(const py::object& df, const py::dict& columns, const py::object& key_array,
                             const py::list& ordered_keys, const std::vector<size_t>& order,
                             const py::object& key_dtype, const py::object& key) {
    py::module_ pd = kestrum::native::loaded_module("pandas");
    py::object index_class = pd.attr(KS("Index"));
    py::module_ strings = kestrum::native::loaded_module("pandas.core.arrays.string_");
    py::object string_array = strings.attr(KS("StringArray"));
    py::object index;
    // The key array is null when the caller read its columns as Series, so that test has to come
    // first. The dtype must also be the very object the index should carry, as the array taken
    // below brings its own dtype along.
    if (key_array && Py_TYPE(key_array.ptr()) == reinterpret_cast<PyTypeObject*>(string_array.ptr()) &&
        py::object(key_array.attr(KS("dtype"))).is(key_dtype) && py::str("python").equal(key_dtype.attr(KS("storage")))) {
        // `order` names the source row of each output row, so {2, 0, 1} takes the third key first.
        // Taking by position reorders the stored texts without building the key list into a new
        // array and inferring its dtype.
        py::array_t<Py_ssize_t> positions(static_cast<py::ssize_t>(order.size()));
        Py_ssize_t* at = positions.mutable_data();
        for (size_t i = 0; i < order.size(); ++i) at[i] = static_cast<Py_ssize_t>(order[i]);
        index = index_class.attr(KS("_simple_new"))(key_array.attr(KS("take"))(positions), key);
    } else {
        index = index_class(ordered_keys, py::arg("dtype") = key_dtype, py::arg("name") = key);
    }
    // Labels and arrays are filled in one pass over the dict and so stay paired by position. The
    // dict keeps its insertion order, which plain_single_key_pivot has made the sorted order of
    // the measures.
    py::list labels, arrays;
    for (auto item : columns) {
        labels.append(item.first);
        arrays.append(item.second);
    }
    py::object label_dtype = inferred_label_dtype(df);
    py::object label_index;
    if (label_dtype) {
        // The labels go through an object array because the string array is assembled by
        // `_simple_new`, which takes storage that is already in its final form and converts
        // nothing.
        py::object cells = kestrum::native::loaded_module("numpy").attr(KS("array"))(labels, py::arg("dtype") = "O");
        label_index = index_class.attr(KS("_simple_new"))(string_array.attr(KS("_simple_new"))(cells, label_dtype), py::none());
    } else {
        label_index = index_class(labels);
    }
    return pd.attr(KS("DataFrame")).attr(KS("_from_arrays"))(arrays, py::arg("columns") = label_index, py::arg("index") = index);
}


// The pivot_table of one key column over measures when every group is one row: the key's cells
// distinct texts (a text column) or ints (an int64 column), each measure a float64 column of finite
// values other than -0.0 or an int64 column (of magnitude at most 2**53 for a mean). A group's mean
// is then its one value as a float64 and its sum that value, as pandas' compensated sums make them,
// and the table is the rows in key order, the measures in label order, the key as the index (its
// dtype and name) and the frame's attrs, as pivot_table gives it. None for any other frame (pandas
// then makes the pivot).
py::object plain_single_key_pivot(const py::object& df, const py::list& measures, const py::object& index, bool sum) {
    // Returning None is the normal way out, not an error: pivot() then calls pandas. Each
    // condition in this function excludes a frame for which a group would need real aggregation,
    // or for which pandas' result would differ from a plain reordering of rows.
    if (!PyList_CheckExact(index.ptr()) || py::len(index) != 1 || py::len(measures) == 0) return py::none();
    py::object key = py::reinterpret_borrow<py::list>(index)[0];
    if (!PyUnicode_CheckExact(key.ptr())) return py::none();
    py::module_ pd = kestrum::native::loaded_module("pandas");
    py::module_ np = kestrum::native::loaded_module("numpy");
    // Every label a text named once among the frame's columns; the measures distinct, the key none of them.
    auto text_of = [](const py::handle& label, std::string& out) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(label.ptr(), &size);
        // Text holding a lone surrogate has no UTF-8 form. The Python error is cleared and the
        // frame is reported as not plain, since an error left set here would surface at some
        // later, unrelated call.
        if (data == nullptr) {
            PyErr_Clear();
            return false;
        }
        out.assign(data, static_cast<size_t>(size));
        return true;
    };
    std::string key_text;
    if (!text_of(key, key_text)) return py::none();
    std::vector<std::pair<std::string, py::object>> labels;  // measure text, label
    for (py::handle label : measures) {
        std::string text;
        // A measure that is also the key, or that is listed twice, is left to pandas, because the
        // tables here are built from a dict with one array per distinct label.
        if (!PyUnicode_CheckExact(label.ptr()) || !text_of(label, text) || text == key_text) return py::none();
        for (const auto& seen : labels)
            if (seen.first == text) return py::none();
        labels.emplace_back(std::move(text), py::reinterpret_borrow<py::object>(label));
    }
    std::map<std::string, int> named;
    std::map<std::string, Py_ssize_t> position;  // of each text label, the last one
    // A plain frame all of whose labels are texts: a column named once is read as its array, which its
    // Series wraps (the frame's own Series otherwise).
    bool arrays = chart_frame_direct() && plain_chart_frame(df);
    Py_ssize_t at = 0;
    for (py::handle column : py::list(df.attr(KS("columns")).attr(KS("tolist"))())) {
        std::string text;
        // A label that is not a text switches the whole frame to reading by Series, but it still
        // takes up a position. Counting it keeps `position` in line with the real column numbers.
        if (!PyUnicode_CheckExact(column.ptr()) || !text_of(column, text)) {
            arrays = false;
            ++at;
            continue;
        }
        ++named[text];
        position[text] = at++;
    }
    // Labels repeated in the frame are refused for the key and the measures. With a repeated
    // label, selecting by name gives several columns, and `position` would remember just the last
    // one.
    auto once = [&](const std::string& text) {
        auto it = named.find(text);
        return it != named.end() && it->second == 1;
    };
    if (!once(key_text)) return py::none();
    for (const auto& label : labels)
        if (!once(label.first)) return py::none();

    PyTypeObject* series_type = reinterpret_cast<PyTypeObject*>(pd.attr(KS("Series")).ptr());
    // The column of a label named once: its array, or its Series (null when that is not a Series).
    auto column_of = [&](const py::object& label, const std::string& text) -> py::object {
        if (arrays) return df.attr(KS("_get_column_array"))(position.at(text));
        py::object series = df[label];
        if (Py_TYPE(series.ptr()) != series_type) return py::object();
        return series;
    };
    auto numbers_of = [&](const py::object& column) { return arrays ? column : column.attr(KS("to_numpy"))(); };
    py::object key_series = column_of(key, key_text);
    if (!key_series) return py::none();
    // Both the array and the Series have a `dtype` and a `tolist`, so from here on the two ways of
    // reading differ only in column_of and numbers_of.
    py::object key_dtype = key_series.attr(KS("dtype"));
    py::object float64 = np.attr(KS("dtype"))("float64"), int64 = np.attr(KS("dtype"))("int64");
    const bool text_keys = py::isinstance(key_dtype, pd.attr(KS("StringDtype")));
    if (!text_keys && !key_dtype.equal(int64)) return py::none();
    py::list keys = key_series.attr(KS("tolist"))();
    const size_t n = py::len(keys);
    if (n == 0) return py::none();
    // A permutation of the rows: order[i] is the source row that lands in output row i. Keys "b",
    // "c", "a" sort to {2, 0, 1}. The same permutation is applied to the keys and to each measure,
    // which is what keeps a key next to its own values.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    if (text_keys) {
        std::vector<std::string> texts(n);
        // A missing key is no str and ends the shortcut here. pandas drops the rows of such a key
        // from a pivot, which a plain reordering would not do.
        for (size_t i = 0; i < n; ++i)
            if (!PyUnicode_CheckExact(keys[i].ptr()) || !text_of(keys[i], texts[i])) return py::none();
        // UTF-8 bytes order as the texts' code points do.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return texts[a] < texts[b]; });
        // After the sort equal keys are neighbours, so one pass finds any duplicate. Two rows with
        // one key need a real mean or sum, and that is left to pandas.
        for (size_t i = 1; i < n; ++i)
            if (texts[order[i - 1]] == texts[order[i]]) return py::none();
    } else {
        std::vector<long long> ints(n);
        for (size_t i = 0; i < n; ++i) {
            if (!PyLong_CheckExact(keys[i].ptr())) return py::none();
            int overflow = 0;
            ints[i] = PyLong_AsLongLongAndOverflow(keys[i].ptr(), &overflow);
            // -1 is both a valid key and the error result, so it counts as a failure only when a
            // Python error is set as well.
            if (overflow != 0 || (ints[i] == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return py::none();
            }
        }
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ints[a] < ints[b]; });
        for (size_t i = 1; i < n; ++i)
            if (ints[order[i - 1]] == ints[order[i]]) return py::none();
    }

    // Sorting the measures here fixes the column order of the table, because they are put into the
    // `columns` dict in this sequence.
    std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::dict columns;
    constexpr double kExactInts = 9007199254740992.0;  // 2**53
    for (const auto& [text, label] : labels) {
        py::object series = column_of(label, text);
        if (!series) return py::none();
        py::object dtype = series.attr(KS("dtype"));
        if (dtype.equal(float64)) {
            auto values = py::array_t<double, py::array::c_style | py::array::forcecast>(numbers_of(series));
            // The length is checked before the pointer is used: the loop below reads v[order[i]]
            // for positions up to n - 1 without any further bounds check.
            if (static_cast<size_t>(values.size()) != n) return py::none();
            const double* v = values.data();
            py::array_t<double> out(static_cast<py::ssize_t>(n));
            double* o = out.mutable_data();
            for (size_t i = 0; i < n; ++i) {
                const double x = v[order[i]];
                // NaN and infinities are left to pandas' own rules. Negative zero is refused
                // because adding it to a running total of 0.0 gives +0.0, so a copied -0.0 would
                // differ from the aggregated result in its sign.
                if (!std::isfinite(x) || (x == 0.0 && std::signbit(x))) return py::none();
                o[i] = x;
            }
            columns[label] = out;
        } else if (dtype.equal(int64)) {
            auto values = py::array_t<long long, py::array::c_style | py::array::forcecast>(numbers_of(series));
            if (static_cast<size_t>(values.size()) != n) return py::none();
            const long long* v = values.data();
            // The result type follows the aggregate: a sum of int64 values stays int64, while a
            // mean is a float64 even when the group has one row.
            if (sum) {
                py::array_t<long long> out(static_cast<py::ssize_t>(n));
                long long* o = out.mutable_data();
                for (size_t i = 0; i < n; ++i) o[i] = v[order[i]];
                columns[label] = out;
            } else {
                py::array_t<double> out(static_cast<py::ssize_t>(n));
                double* o = out.mutable_data();
                for (size_t i = 0; i < n; ++i) {
                    const double x = static_cast<double>(v[order[i]]);
                    if (std::fabs(x) > kExactInts) return py::none();
                    o[i] = x;
                }
                columns[label] = out;
            }
        } else {
            return py::none();
        }
    }
    py::list ordered_keys;
    for (size_t i = 0; i < n; ++i) ordered_keys.append(keys[order[i]]);
    py::object table =
        plain_pivot_frames()
            ? plain_pivot_table(df, columns, arrays ? key_series : py::object(), ordered_keys, order, key_dtype, key)
            : pd.attr(KS("DataFrame"))(columns, py::arg("index") = pd.attr(KS("Index"))(ordered_keys, py::arg("dtype") = key_dtype,
                                                                                 py::arg("name") = key));
    py::object attrs = df.attr(KS("attrs"));
    // The attributes are copied in depth so that a later change to the table's attributes does not
    // reach those of the frame. An empty dict is skipped, as a new table already has one.
    if (truthy(attrs)) table.attr(KS("attrs")) = kestrum::native::loaded_module("copy").attr(KS("deepcopy"))(attrs);
    return table;
}

// The pivot of one chart kind with its measures and category columns.
struct Prepared {
    // `measures` are the numeric labels of the finished table, not of the frame. After a pivot
    // with a second key they are pairs of measure and category. `categories` still names columns
    // of the frame, which is what draw_boxplot needs.
    py::object table;
    py::list measures;
    py::list categories;
    size_t rows() const { return py::len(table); }
};

// One builder serves one request, and its kinds are drawn in turn on the same state. `df` changes
// along the way: a "Count" or "Totals" column added for one kind is there for the next. `fig`
// collects the traces of the grid kinds until a kind with a figure of its own replaces it. In
// plain drawing `fig` is not used and the plain_ fields take its place.
struct Builder {
    py::module_ m = self_module();
    py::module_ pd = py::module_::import("pandas");
    py::object go = library("go", "plotly.graph_objects");
    py::object view;
    py::object df;
    py::list x_index, z_index, x_names, z_names;
    py::object fig;
    long rows = 1, cols = 1;
    // `sequence` is the number of the grid cell the next kind goes into, and it advances even when
    // a kind found nothing to show. `rendered` counts the kinds that did draw something; when it
    // is still 0 at the end, the request is answered with a message instead of a figure.
    long sequence = 0, rendered = 0;
    bool own_figure = false;
    bool synthetic_count = false;  // the builder added the "Count" of last resort
    // Plain drawing: the traces kept as the JSON Plotly would write for them, no Plotly figure (one
    // kind in a one-cell grid; see figure_json.hpp).
    bool plain = false;
    long own_rows = 1;
    struct PlainTrace {
        figure::Object props;
        std::string type;
    };
    std::vector<PlainTrace> plain_traces;
    // These strings hold JSON, not raw labels, and plain_chart_div inserts them as they are.
    // Whoever sets one has to pass it through a figure::json_ function or render it from an Object
    // first.
    std::string plain_barmode, plain_x_title, plain_y_title;
    std::vector<std::string> plain_annotations;  // subplot titles of an own grid
    bool plain_group_titles = false, plain_polar = false;

    long ncols() const { return static_cast<long>(py::len(df.attr(KS("columns")))); }
    bool has_column(const char* label) const { return contains(df.attr(KS("columns")), py::str(label)); }
    // The column holds its own name in each row, so a pivot over it has a single group covering
    // the whole frame.
    void add_constant_column(const char* label) { df[py::str(label)] = py::str(label); }

    // ---- preparation ----

    py::object resolve_categorical_col(const py::list& cols, size_t n, const char* synthetic) {
        // A position past the end is answered with the last column instead of an error. With no
        // columns at all a constant one is added to the frame, once, and a later call finds it
        // there.
        if (!cols.empty()) return cols[std::min(n, cols.size() - 1)];
        if (!has_column(synthetic)) add_constant_column(synthetic);
        return py::str(synthetic);
    }

    // Tries four sources in turn: the name given for chart number s, the column position given for
    // it, the first category, and finally a constant column. A name or position counts only if it
    // leads to one of `cats`. With position 0 on a numeric "amount" column, for example, the first
    // category is used instead.
    py::object resolve_axis(const py::list& cats, const py::list& index_list, const py::list& name_list, size_t s,
                            const char* synthetic) {
        if (s < name_list.size()) {
            py::object candidate = name_list[s];
            if (contains(cats, candidate)) return candidate;
        }
        // When the caller gave no position for this chart, the first column of the frame is tried.
        // That is not the same as the first category, which comes into play only in the last step.
        long p = 0;
        if (s < index_list.size()) {
            PyObject* idx = PyNumber_Index(index_list[s].ptr());
            if (!idx) throw py::error_already_set();
            p = PyLong_AsLong(idx);
            Py_DECREF(idx);
            // An integer too large for a long is treated like a position outside the frame. A
            // negative position is not counted from the end as Python would; it fails the range
            // test below and the first category is used.
            if (p == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                p = -1;
            }
        }
        if (p >= 0 && p < ncols()) {
            py::object candidate = df.attr(KS("columns"))[py::int_(p)];
            if (contains(cats, candidate)) return candidate;
        }
        return resolve_categorical_col(cats, 0, synthetic);
    }

    // Whether a column of this dtype can hold a Decimal: numpy's numbers, booleans and dates and the
    // text dtype hold none.
    static bool may_hold_decimals(const py::handle& dtype, const py::handle& numpy_dtype, const py::handle& text_dtype) {
        if (py::isinstance(dtype, text_dtype)) return false;
        if (!py::isinstance(dtype, numpy_dtype)) return true;
        const std::string kind = py::cast<std::string>(dtype.attr(KS("kind")));
        return kind.find_first_of("biufcmM") == std::string::npos;
    }

    // Has to run before numeric_labels: a column of Decimal objects has the object dtype, which
    // pandas does not count as numeric, so it would end up among the categories. As "Float64" it
    // becomes a measure and its missing cells stay missing.
    void convert_decimals() {
        if (py::len(df) == 0) return;
        py::object decimal = py::module_::import("decimal").attr(KS("Decimal"));
        const long n = ncols();
        py::list dtypes = chart_frame_dtypes(df);
        py::object numpy_dtype = py::module_::import("numpy").attr(KS("dtype")), text_dtype = pd.attr(KS("StringDtype"));
        for (long i = 0; i < n; ++i) {
            if (static_cast<size_t>(i) < dtypes.size() && !may_hold_decimals(dtypes[i], numpy_dtype, text_dtype))
                continue;
            // Columns are read and written back by position, because a label may occur more than
            // once in the frame.
            py::object column = df.attr(KS("iloc"))[py::make_tuple(slice_all(), i)];
            py::object present = column.attr(KS("dropna"))();
            // Missing cells are dropped first, so that the test below looks at the first real
            // value. That one value decides for the whole column; a column with no values at all
            // is left alone.
            if (py::len(present) == 0) continue;
            if (py::isinstance(present.attr(KS("iloc"))[py::int_(0)], decimal))
                df.attr(KS("isetitem"))(i, column.attr(KS("astype"))("Float64"));
        }
    }

    py::list numeric_labels(const py::object& table) {
        py::object is_numeric = py::module_::import("pandas.api.types").attr(KS("is_numeric_dtype"));
        py::list labels;
        py::object columns = table.attr(KS("columns"));
        // The dtypes read once as a list (each the object `dtypes.iloc[i]` gives).
        py::list dtypes = chart_frame_dtypes(table);
        // Labels and dtypes are paired by position, so the loop stops at the shorter of the two
        // lists. pandas also counts booleans as numeric, which makes a column of true and false a
        // possible measure.
        const size_t n = std::min(py::len(columns), py::len(dtypes));
        for (size_t i = 0; i < n; ++i)
            if (truthy(is_numeric(dtypes[i]))) labels.append(columns[py::int_(i)]);
        return labels;
    }

    void log_pivot_failure(py::error_already_set& e, bool with_traceback) {
        log(1, "An exception has occurred in the chart builder dw_plot_chart_from_DataFrame while building its pivot table.");
        log(1, e.value());
        if (with_traceback) {
            py::object tb = py::module_::import("traceback").attr(KS("format_exception"))(e.value());
            log(1, py::str("").attr(KS("join"))(tb));
        }
    }

    py::object pivot(const py::list& measures, const py::object& index, const py::object* columns) {
        // The added "Count" column holds 1 in each row. Summed, a group of three rows shows 3; its
        // mean would be 1 for any group, so this one case departs from the mean used elsewhere.
        const bool sum_count = synthetic_count && measures.size() == 1 && py::str(measures[0]).equal(py::str("Count"));
        py::dict kw;
        kw["values"] = measures;
        kw["index"] = index;
        if (columns) kw["columns"] = *columns;
        kw["aggfunc"] = sum_count ? "sum" : "mean";
        py::object pivot_table = module_attr("pivot_table", "pandas");
        // While the pivot is pandas' own, a table of one row per key is made without its group-by.
        if (!columns && truthy(m.attr(KS("_plain_pivots"))) &&
            pivot_table.ptr() == pd.attr(KS("pivot_table")).ptr()) {
            // The shortcut is tried only while the pivot function found by the module is the very
            // object pandas exports. If something else has been put in its place, that function is
            // called, as a faster table of our own would bypass it.
            py::object plain = plain_single_key_pivot(df, measures, index, sum_count);
            if (!plain.is_none()) return plain;
        }
        return pivot_table(df, **kw);
    }

    // Works from the frame to the table in a fixed order: Decimals converted, measures chosen,
    // categories chosen, axes resolved, pivot made. Measures come before categories because a
    // category is, unless date columns were found, any column that is not a measure. Failures in
    // the pivot lead to an empty table, which the drawing methods handle.
    Prepared prepare(const std::string& chart_type, bool prefer_dates) {
        Prepared p;  // its table made when a pivot makes it, an empty frame otherwise (at the end)
        convert_decimals();
        py::list numeric = numeric_labels(df);
        py::list measures;
        for (py::handle label : numeric)
            if (!is_anchor(label, true)) measures.append(label);
        // Ids are left out only while something else remains. With numeric columns "customer_id"
        // and "amount" the measure is "amount"; with "customer_id" alone it is used after all, so
        // the chart is not empty.
        if (measures.empty()) measures = numeric;
        // A frame without numeric columns gets a column of ones to count rows with. If a "Count"
        // column exists that is not numeric it is not overwritten; the measures then stay empty
        // and no pivot is made.
        if (measures.empty() && !has_column("Count")) {
            df[py::str("Count")] = 1;
            synthetic_count = true;
            measures.append(py::str("Count"));
        }
        py::list candidates;
        bool have_dates = false;
        if (prefer_dates) {
            // Seasonal and trend charts need a time axis, so the date columns, when any are found,
            // replace all other categories. When none are found the ordinary choice below applies.
            py::object dates = module_attr("dw_identify_date_period_columns", "corvane_framework.utils.tamberl")(df);
            if (py::len(dates) > 0) {
                candidates = py::list(dates);
                have_dates = true;
            }
        }
        if (!have_dates)
            for (py::handle label : df.attr(KS("columns")))
                if (!contains(measures, label)) candidates.append(label);
        py::list cats;
        for (py::handle label : candidates)
            if (!is_anchor(label, false)) cats.append(label);
        // As with the measures, ids serve as categories when there is nothing else to group by.
        if (cats.empty()) cats = candidates;
        if (cats.empty() && !has_column("Totals")) {
            add_constant_column("Totals");
            cats.append(py::str("Totals"));
        }
        // These two texts get a table with one key down the side and another across the top. The
        // text as a whole is compared here, not the kind; other requests are pivoted on a single
        // key.
        if (chart_type == "3d" || chart_type == "heatmap") {
            // The chart's number in the request picks its entry in the axis lists, so a second
            // chart of this sort can be given axes of its own. The single-key branch below uses
            // entry 0 throughout.
            const auto s = static_cast<size_t>(sequence);
            py::object x = resolve_axis(cats, x_index, x_names, s, "Totals");
            py::object z = resolve_axis(cats, z_index, z_names, s, "Totals_z");
            // A frame with one category resolves both axes to it, and a table cannot be keyed by
            // one column both ways. The constant column as second key leaves a single group across
            // the top.
            if (x.equal(z)) {
                if (!has_column("Totals_z")) add_constant_column("Totals_z");
                z = py::str("Totals_z");
            }
            if (truthy(x) && !measures.empty()) {
                try {
                    p.table = pivot(measures, x, &z);
                } catch (py::error_already_set& e) {
                    // Ordinary errors are logged and give an empty table, so the other charts of
                    // the request are still drawn. A KeyboardInterrupt or SystemExit does not
                    // derive from Exception and is passed on.
                    if (!e.matches(PyExc_Exception)) throw;
                    log_pivot_failure(e, true);
                    p.table = pd.attr(KS("DataFrame"))();
                }
            }
        } else {
            py::object x = resolve_axis(cats, x_index, x_names, 0, "Totals");
            size_t pos = 0;
            for (size_t i = 0; i < cats.size(); ++i)
                if (py::object(cats[i]).equal(x)) {
                    pos = i;
                    break;
                }
            py::list index_names;
            // With no categories left, which happens when "Totals" is already a column but not a
            // usable category, no key is named. The pivot is then skipped and the table stays
            // empty.
            if (pos < cats.size()) index_names.append(cats[pos]);
            if (!index_names.empty() && !measures.empty()) {
                try {
                    p.table = pivot(measures, index_names, nullptr);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log_pivot_failure(e, false);
                    p.table = pd.attr(KS("DataFrame"))();
                }
            }
        }
        // The table is null when no pivot was attempted. An empty frame in its place lets rows()
        // and numeric_labels work without a test for null.
        if (!p.table) p.table = pd.attr(KS("DataFrame"))();
        p.measures = numeric_labels(p.table);
        p.categories = cats;
        return p;
    }

    // The position is held at the last measure, so kinds that want several still work with fewer.
    // A bubble chart of one measure uses it for x, y and size; one of two measures uses the second
    // for both y and size.
    static py::object resolve_numeric_col(const py::list& cols, size_t n) {
        if (cols.empty()) return py::none();
        return cols[std::min(n, cols.size() - 1)];
    }

    // ---- drawing helpers ----

    void zero_row_filter(Prepared& p, bool enabled) {
        // Must run before the index and the values are read from the table, as it replaces the
        // table with a shorter one; lists read on both sides of the call would no longer line up.
        if (!enabled || p.measures.empty() || p.rows() == 0) return;
        py::object values = p.table.attr(KS("loc"))[py::make_tuple(slice_all(), p.measures)];
        // A row stays when at least one measure differs from 0: (0, 5) is kept and (0, 0) is
        // dropped. A NaN in a float column compares as different from 0 and keeps its row.
        py::object keep = values.attr(KS("ne"))(0).attr(KS("any"))(py::arg("axis") = 1);
        p.table = p.table.attr(KS("loc"))[keep];
    }

    py::list row_index(const Prepared& p) { return p.table.attr(KS("index")).attr(KS("tolist"))(); }
    // The cells of a measure column as `table[measure].tolist()` gives them: the column's array (which
    // that Series wraps) listed, for a text label found at one position of a plain frame's plain Index.
    py::list values(const Prepared& p, const py::handle& measure) {
        if (PyUnicode_CheckExact(measure.ptr()) && chart_frame_direct() && plain_chart_frame(p.table)) {
            py::object columns = p.table.attr(KS("columns"));
            if (Py_TYPE(columns.ptr()) == reinterpret_cast<PyTypeObject*>(pd.attr(KS("Index")).ptr())) {
                py::object at = columns.attr(KS("get_loc"))(measure);
                // get_loc gives an int only for a label that occurs once; for a repeated one it
                // gives a slice or a mask, and the lookup through the frame below is used.
                if (PyLong_CheckExact(at.ptr())) return p.table.attr(KS("_get_column_array"))(at).attr(KS("tolist"))();
            }
        }
        return p.table[measure].attr(KS("tolist"))();
    }

    std::vector<double> float_values(const py::object& frame_or_series) {
        // The c_style flag makes the copy row by row even if pandas hands out a column-ordered
        // array. The callers depend on it when they read cell (r, c) at r * columns + c. Missing
        // cells of nullable columns arrive as NaN.
        py::array_t<double, py::array::c_style | py::array::forcecast> a = frame_or_series.attr(KS("to_numpy"))(py::arg("dtype") = "float64",
                                                                  py::arg("na_value") = py::float_(NAN));
        return std::vector<double>(a.data(), a.data() + a.size());
    }

    // A column label as axis text: pairs of measure and category read "measure / category".
    py::object label_text(const py::handle& label) {
        if (py::isinstance<py::tuple>(label)) {
            py::list parts;
            for (py::handle part : label) parts.append(py::str(part));
            return py::str(" / ").attr(KS("join"))(parts);
        }
        return py::reinterpret_borrow<py::object>(label);
    }

    py::list column_labels(const Prepared& p) {
        py::list out;
        for (py::handle label : p.table.attr(KS("columns"))) out.append(label_text(label));
        return out;
    }

    std::pair<long, long> cell() {
        // The position is taken from `sequence` as it stands, so this has to be called before
        // counted() moves on to the next cell. A kind with several traces asks once and uses the
        // answer for all of them.
        py::tuple rc = module_attr("dw_position_within_table_with_max_columns")(sequence, cols);
        return {rc[0].cast<long>(), rc[1].cast<long>()};
    }

    void add_to_cell(const py::object& trace, std::pair<long, long> rc) {
        fig.attr(KS("add_trace"))(trace, py::arg("row") = rc.first, py::arg("col") = rc.second, py::arg("secondary_y") = false);
    }

    // A trace of the grid kinds into its cell: a Plotly trace, or in plain drawing its JSON properties.
    void add(const char* type, py::kwargs kw, std::pair<long, long> rc) {
        if (!plain) {
            add_to_cell(trace(type, kw), rc);
            return;
        }
        // Plain drawing knows a single cell. Any other position abandons the attempt, and the
        // exception makes plot_chart_from_dataframe draw the whole request again through Plotly.
        if (rc != std::pair<long, long>(1, 1)) throw figure::NotPlain{};
        PlainTrace t;
        // Plotly's classes are named "Bar" or "Scatter" while its JSON carries "bar" and
        // "scatter", so the letters are lower-cased to match.
        for (const char* c = type; *c; ++c) t.type += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c | 0x20 : *c);
        for (auto [key, value] : kw) {
            const std::string k = py::cast<std::string>(key);
            if (k == "name") t.props.put_label(k, value);
            else if (k == "x" || k == "y" || k == "measure") t.props.put(k, figure::json_data(value));
            else if (k == "text") t.props.put(k, figure::json_text_array(value));
            else if (k == "mode" || k == "orientation" || k == "fill") t.props.put(k, figure::json_str(value));
            else if (k == "connector") {
                figure::Object line, connector;
                line.put("color", figure::json_str(value[py::str("line")][py::str("color")]));
                connector.put("line", line.render());
                t.props.put(k, connector.render());
            } else {
                // A property without a rule above stops plain drawing instead of being left out
                // silently. A new property passed to add() therefore still shows, through Plotly,
                // until it gets a branch here.
                throw figure::NotPlain{};
            }
        }
        t.props.put("xaxis", figure::json_text("x")).put("yaxis", figure::json_text("y"));
        plain_traces.push_back(std::move(t));
    }

    // A figure of one trace of its own (3d markers, a heatmap), replacing what was drawn before.
    void own_plain_figure(const char* type, const py::kwargs& kw) {
        PlainTrace t;
        t.type = type;
        for (auto [key, value] : kw) {
            const std::string k = py::cast<std::string>(key);
            if (k == "x" || k == "y" || k == "z") t.props.put(k, figure::json_data(value));
            else if (k == "mode") t.props.put(k, figure::json_str(value));
            else if (k == "colorscale") t.props.put(k, figure::colorscale_json("Blues"));
            else throw figure::NotPlain{};
        }
        // The earlier traces are dropped just as assigning a new Plotly figure to `fig` drops
        // them, so both ways of drawing end with the same single trace.
        plain_traces.clear();
        plain_traces.push_back(std::move(t));
    }

    // A pie into its cell of the own grid, as Plotly writes it.
    void add_plain_pie(const py::kwargs& kw, const py::tuple& rc, long grid_cols) {
        const long row = rc[0].cast<long>(), col = rc[1].cast<long>();
        // The position comes from a Python helper, so it is checked before it is turned into an
        // index; otherwise a position outside the grid would read past the end of the cell lists.
        if (row < 1 || col < 1 || row > own_rows || col > grid_cols) throw figure::NotPlain{};
        const DomainGrid& g = domain_grid(own_rows, grid_cols);
        const size_t cell = static_cast<size_t>((row - 1) * grid_cols + (col - 1));
        PlainTrace t;
        t.type = "pie";
        figure::Object domain, group_title;
        domain.put("x", g.cell_x[cell]).put("y", g.cell_y[cell]);
        t.props.put("domain", domain.render());
        py::object name = kw["name"];
        if (name.is_none()) throw figure::NotPlain{};
        group_title.put_label("text", name);
        if (!name.is_none() && truthy(py::str(name))) plain_group_titles = true;
        t.props.put("legendgrouptitle", group_title.render());
        t.props.put_label("name", name).put("legendgroup", figure::json_str(kw["legendgroup"]));
        t.props.put("labels", figure::json_data(kw["labels"])).put("values", figure::json_data(kw["values"]));
        t.props.put("textinfo", figure::json_str(kw["textinfo"]));
        t.props.put("insidetextorientation", figure::json_str(kw["insidetextorientation"]));
        if (kw.contains("hole")) t.props.put("hole", figure::json_data(kw["hole"]));
        plain_traces.push_back(std::move(t));
    }

    void counted(const Prepared& p) {
        // A kind with an empty table still uses up its cell but does not count as drawn. Three
        // kinds of which one had no rows leave `sequence` at 3 and `rendered` at 2.
        if (p.rows() > 0) ++rendered;
        ++sequence;
    }

    py::object translate_with_view(const char* text) {
        // The view's request translator when the view has one; the host's otherwise.
        try {
            py::object tr = view.attr(KS("_cw")).attr(KS("_"));
            return tr(py::str(text));
        } catch (py::error_already_set& e) {
            // Only a missing attribute leads to the host's translator. Any other error raised
            // while translating is passed on to the caller.
            if (!e.matches(PyExc_AttributeError)) throw;
        }
        return translate(text);
    }

    py::object trace(const char* type, py::kwargs kw) { return go.attr(type)(**kw); }

    // ---- the kinds ----

    void draw_series_kind(int kind, Prepared& p, bool filter) {
        const bool no_measures = p.measures.empty();
        // The bar mode belongs to the layout, not to a trace, so in a request of several kinds it
        // also stacks the bars in the other cells. It is set before the check for measures.
        if (kind == kStacked || kind == kStackedHorizontal) {
            if (plain) plain_barmode = figure::json_text("stack");
            else fig.attr(KS("update_layout"))(py::arg("barmode") = "stack");
        }
        if (no_measures) {
            counted(p);
            return;
        }
        zero_row_filter(p, filter);
        const auto rc = cell();
        py::list idx = row_index(p);
        for (py::handle measure : p.measures) {
            py::list v = values(p, measure);
            py::kwargs kw;
            kw["name"] = measure;
            // The horizontal kinds draw the same data with the axes swapped: the category labels
            // go to y and the measure to x.
            const bool horizontal = kind == kBarHorizontal || kind == kStackedHorizontal || kind == kAreaHorizontal;
            kw["x"] = horizontal ? py::object(v) : py::object(idx);
            kw["y"] = horizontal ? py::object(idx) : py::object(v);
            const char* type = "Bar";
            if (kind == kBarHorizontal || kind == kStackedHorizontal) kw["orientation"] = "h";
            if (kind == kLine || kind == kArea || kind == kAreaHorizontal) type = "Scatter";
            // "tozeroy" fills down to the line y = 0. The horizontal area has its values along x,
            // so it fills sideways to x = 0 instead.
            if (kind == kArea) kw["fill"] = "tozeroy";
            if (kind == kAreaHorizontal) kw["fill"] = "tozerox";
            add(type, kw, rc);
        }
        counted(p);
    }

    void draw_bubble(Prepared& p, bool filter) {
        if (p.measures.empty()) return;
        py::object xm = resolve_numeric_col(p.measures, 0), ym = resolve_numeric_col(p.measures, 1),
                   sm = resolve_numeric_col(p.measures, 2);
        zero_row_filter(p, filter);
        // The sizes are read after the zero rows are gone, so sizes[i] belongs to the same row as
        // idx[i], xs[i] and ys[i] in the loop below.
        const std::vector<double> sizes = float_values(p.table[sm]);
        const double scale = bubble_scale(sizes);
        py::str title = py::str("{} / {} / {}").attr(KS("format"))(xm, ym, sm);
        py::list idx = row_index(p), xs = values(p, xm), ys = values(p, ym), ss = values(p, sm);
        // Each row becomes a trace of its own with a single point, which gives it its own name and
        // legend entry. The shared legend group gathers them under one title.
        for (size_t i = 0; i < idx.size(); ++i) {
            py::kwargs kw;
            kw["x"] = py::make_tuple(xs[i]);
            kw["y"] = py::make_tuple(ys[i]);
            kw["name"] = py::str(idx[i]);
            kw["text"] = py::str(idx[i]);
            kw["legendgroup"] = "bubble_measures";
            kw["legendgrouptitle_text"] = title;
            kw["marker_size"] = py::make_tuple(std::fabs(sizes[i]) * scale);
            // The doubled braces survive Python's format as single ones, so "%{{x}}" is left as
            // "%{x}" for the browser to fill. The size is written in here as its real value,
            // because the marker itself carries only the scaled one.
            kw["hovertemplate"] = py::str("%{{fullData.name}}<br>{}: %{{x}}<br>{}: %{{y}}<br>{}: {}<extra></extra>")
                                      .attr(KS("format"))(xm, ym, sm, py::str(ss[i]));
            if (!plain) {
                fig.attr(KS("add_trace"))(trace("Scatter", kw));
                continue;
            }
            // Added to the figure, not to a cell: no axes of its own.
            PlainTrace t;
            t.type = "scatter";
            figure::Object group_title, marker;
            group_title.put_label("text", title);
            if (truthy(title)) plain_group_titles = true;
            marker.put("size", figure::json_data(kw["marker_size"]));
            t.props.put("x", figure::json_data(kw["x"])).put("y", figure::json_data(kw["y"]));
            t.props.put_label("name", kw["name"]).put("text", figure::json_label(kw["text"]));
            t.props.put("legendgroup", figure::json_text("bubble_measures")).put("legendgrouptitle", group_title.render());
            t.props.put("marker", marker.render()).put("hovertemplate", figure::json_label(kw["hovertemplate"]));
            t.props.put("mode", figure::json_text("markers+text"));
            plain_traces.push_back(std::move(t));
        }
        if (plain) {
            figure::Object note;
            note.put("showarrow", "false")
                .put_label("text", translate("Bubble size is based on:") + py::str(" ") + py::str(sm))
                .put("x", "0").put("xref", figure::json_text("paper")).put("y", figure::json_number(-0.3))
                .put("yref", figure::json_text("paper"));
            // The note replaces the list of annotations rather than adding to it, as setting
            // `annotations` in the Plotly layout does further down.
            plain_annotations = {note.render()};
            plain_x_title = figure::json_label(xm);
            plain_y_title = figure::json_label(ym);
            counted(p);
            return;
        }
        // Only scatter-type traces have a mode; bars of earlier kinds keep theirs.
        py::dict selector;
        selector["type"] = "scatter";
        fig.attr(KS("update_traces"))(py::arg("mode") = "markers + text", py::arg("selector") = selector);
        py::dict note;
        note["xref"] = "paper";
        note["yref"] = "paper";
        note["x"] = 0;
        // In paper coordinates 0 is the lower edge of the plot area, so -0.3 places the note
        // beneath the x axis. The bottom margin of 90 set in the common layout leaves it room.
        note["y"] = -0.3;
        note["showarrow"] = false;
        note["text"] = translate("Bubble size is based on:") + py::str(" ") + py::str(sm);
        py::list notes;
        notes.append(note);
        fig.attr(KS("update_layout"))(py::arg("xaxis_title") = xm, py::arg("yaxis_title") = ym, py::arg("annotations") = notes);
        counted(p);
    }

    void draw_decomposition(int kind, Prepared& p, bool filter) {
        if (p.measures.empty()) return;
        zero_row_filter(p, filter);
        const auto rc = cell();
        py::list idx = row_index(p);
        const size_t n = idx.size();
        // The rows are taken to span four periods: 12 rows give a period of 3, and the dashed
        // lines below then stand at 3, 6 and 9. Fewer than 4 rows give 0, for which the
        // decomposition is refused.
        const long period = static_cast<long>(n / 4);
        for (py::handle measure : p.measures) {
            py::list v = values(p, measure);
            // Traces go straight to the Plotly figure here, without add() and its plain branch.
            // That holds because plain_kind leaves out the seasonal and trend kinds, so a figure
            // exists whenever this method runs.
            add_to_cell(trace("Scatter", [&] {
                py::kwargs kw;
                kw["x"] = idx;
                kw["y"] = v;
                kw["name"] = measure;
                return kw;
            }()), rc);
            // The measure's own line is already drawn at this point. When the decomposition fails,
            // the failure is logged, the chart keeps that line, and the next measure is still
            // tried.
            try {
                // A period below 1 is refused by the decomposition (after numeric warnings): refuse it here.
                if (period < 1) {
                    PyErr_SetString(PyExc_ValueError, "seasonal decomposition needs a period of at least 1");
                    throw py::error_already_set();
                }
                py::object decompose = module_attr("seasonal_decompose");
                if (decompose.is_none()) decompose = py::module_::import("statsmodels.tsa.seasonal").attr(KS("seasonal_decompose"));
                // The trend is a moving average, which has no values at either end of the data.
                // With extrapolate_trend set, statsmodels fills the ends by a fitted line, so the
                // trend runs the full length of the index.
                py::object parts = decompose(v, py::arg("period") = period, py::arg("model") = "additive",
                                             py::arg("extrapolate_trend") = n);
                py::dict line;
                line["width"] = 1.5;
                line["dash"] = "dot";
                auto component = [&](const char* which, py::object name, const char* color) {
                    py::dict l(line);
                    l["color"] = color;
                    py::kwargs kw;
                    kw["y"] = py::list(parts.attr(which).attr(KS("tolist"))());
                    kw["x"] = idx;
                    kw["name"] = name;
                    kw["line"] = l;
                    fig.attr(KS("add_trace"))(trace("Scatter", kw), py::arg("row") = rc.first, py::arg("col") = rc.second);
                };
                if (kind == kSeasonal) {
                    component("seasonal", py::str(measure) + py::str(" ") + py::str(translate_with_view("seasonal")), "yellow");
                    component("trend", py::str(measure) + py::str(" ") + py::str(translate_with_view("trend")), "cyan");
                } else {
                    component("trend", py::str(measure) + py::str(" trend"), "cyan");
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log(1, kind == kSeasonal
                           ? "An exception has occurred while seasonal_decomposed_values = seasonal_decompose() in seasonal."
                           : "An exception has occurred while seasonal_decomposed_values = seasonal_decompose() in trend.");
            }
            if (n > 0) {
                py::object builtins = py::module_::import("builtins");
                py::list range;
                range.append(builtins.attr(KS("min"))(idx));
                range.append(builtins.attr(KS("max"))(idx));
                fig.attr(KS("update_xaxes"))(py::arg("range") = range);
                for (long i = 1; i < 4; ++i)
                    fig.attr(KS("add_vline"))(py::arg("x") = i * period, py::arg("line_width") = 2,
                                          py::arg("line_dash") = "dash", py::arg("line_color") = "#D3D3D3");
            }
        }
        counted(p);
    }

    // Pie, donut and boxplot: a grid of their own with one cell per measure (at most 6).
    py::object own_grid(const py::list& measures, const char* type, const char* log_message, long& grid_cols) {
        const auto [r, c] = grid_size(static_cast<long>(measures.size()), 2);
        // The column count goes back to the caller, which needs the same number to work out the
        // cell of each pie. One measure gives a 1 by 1 grid, three give 2 by 2, and five or six
        // give 3 by 2.
        grid_cols = c;
        if (log_message) log(1, log_message, r, c);
        py::list specs;
        for (long i = 0; i < r; ++i) {
            py::list row;
            for (long j = 0; j < c; ++j) {
                py::dict spec;
                spec["type"] = type;
                row.append(spec);
            }
            specs.append(row);
        }
        py::list titles;
        for (py::handle measure : measures) titles.append(py::str(label_text(measure)));
        own_figure = true;
        if (plain) {
            own_rows = r;
            // The domain grid can be used whatever `type` says, because of the kinds that come
            // here only pie and donut are ever drawn plainly; a boxplot goes through Plotly.
            const DomainGrid& g = domain_grid(r, c);
            plain_annotations.clear();
            for (size_t i = 0; i < titles.size() && i < g.title_x.size(); ++i) {
                // Plotly writes no annotation for an empty title, so none is written here. The
                // position is still looked up by the measure's index, which keeps the later titles
                // over their own cells.
                if (!truthy(titles[i])) continue;
                figure::Object font, a;
                font.put("size", "16");
                a.put("font", font.render()).put("showarrow", "false").put("text", figure::json_str(titles[i]));
                a.put("x", g.title_x[i]).put("xanchor", figure::json_text("center")).put("xref", figure::json_text("paper"));
                a.put("y", g.title_y[i]).put("yanchor", figure::json_text("bottom")).put("yref", figure::json_text("paper"));
                plain_annotations.push_back(a.render());
            }
            return py::none();
        }
        return module_attr("make_subplots", "plotly.subplots")(py::arg("rows") = r, py::arg("cols") = c,
                                                               py::arg("specs") = specs, py::arg("subplot_titles") = titles);
    }

    py::list first_six(const py::list& measures) {
        py::list out;
        for (size_t i = 0; i < measures.size() && i < 6; ++i) out.append(measures[i]);
        return out;
    }

    void draw_pie(int kind, Prepared& p, bool filter) {
        py::list measures = first_six(p.measures);
        if (kind == kPie) log(1, "pivot_df_numeric_columns_names", measures);
        if (measures.empty()) return;
        // Set before the filter runs, so that a row counts as all zero when the measures actually
        // drawn are zero, even if a seventh one is not.
        p.measures = measures;
        zero_row_filter(p, filter);
        long grid_cols = 1;
        fig = own_grid(measures, "domain", kind == kPie ? "rows, cols for PIE subplot:" : nullptr, grid_cols);
        py::list idx = row_index(p);
        // Counts the cells of the pies' own grid. The builder's `sequence` numbers the kinds of
        // the request and would start a second chart's pies in the wrong cell.
        long pie_sequence = 0;
        for (py::handle measure : measures) {
            py::tuple rc = module_attr("dw_position_within_table_with_max_columns")(pie_sequence, grid_cols);
            ++pie_sequence;
            py::kwargs kw;
            kw["labels"] = idx;
            kw["values"] = values(p, measure);
            kw["name"] = measure;
            kw["legendgroup"] = py::str(measure);
            kw["legendgrouptitle_text"] = measure;
            kw["textinfo"] = "label+percent";
            kw["insidetextorientation"] = "radial";
            if (kind == kDonut) kw["hole"] = 0.4;
            if (plain) add_plain_pie(kw, rc, grid_cols);
            else fig.attr(KS("add_trace"))(trace("Pie", kw), py::arg("row") = rc[0], py::arg("col") = rc[1]);
        }
        counted(p);
    }

    void draw_boxplot(Prepared& p, bool filter) {
        py::list measures = first_six(p.measures);
        log(1, "pivot_df_numeric_columns_names", measures);
        if (measures.empty()) return;
        p.measures = measures;
        zero_row_filter(p, filter);
        long grid_cols = 1;
        fig = own_grid(measures, "xy", "rows, cols for BOXPLOT subplot:", grid_cols);
        py::object category = resolve_axis(p.categories, x_index, x_names, 0, "Totals");
        if (!contains(df.attr(KS("columns")), category)) {
            log(1, "dw_plot_chart_from_DataFrame: the boxplot category is not a column of the data; no boxes drawn:", category);
        } else {
            // The boxes are built from the rows of the frame, not from the pivot: a box shows the
            // spread within a category, and the pivot has already reduced each category to one
            // mean. The pivot serves only to choose the measures.
            py::object cat_values = df[category];
            py::list distinct = cat_values.attr(KS("unique"))().attr(KS("tolist"))();
            for (py::handle measure : measures) {
                for (py::handle value : distinct) {
                    py::object subset = df.attr(KS("loc"))[cat_values.attr(KS("__eq__"))(value)];
                    py::kwargs kw;
                    kw["y"] = subset[measure].attr(KS("tolist"))();
                    kw["x"] = subset[category].attr(KS("tolist"))();
                    kw["name"] = py::str(measure) + py::str(" ") + py::str(value);
                    kw["legendgroup"] = py::str(measure);
                    kw["legendgrouptitle_text"] = measure;
                    kw["boxpoints"] = "all";
                    kw["jitter"] = 0.3;
                    kw["pointpos"] = -1.8;
                    fig.attr(KS("add_trace"))(trace("Box", kw));
                }
            }
        }
        counted(p);
    }

    void draw_3d(Prepared& p, bool filter) {
        if (p.measures.empty()) return;
        zero_row_filter(p, filter);
        // Checked again after the filter, which can remove the last rows. The chart then takes up
        // its number in the sequence but leaves the existing figure in place.
        if (p.rows() == 0) {
            ++sequence;
            return;
        }
        py::kwargs kw;
        kw["x"] = row_index(p);
        kw["y"] = column_labels(p);
        kw["z"] = p.table.attr(KS("loc"))[py::make_tuple(slice_all(), p.measures)].attr(KS("values")).attr(KS("tolist"))();
        kw["mode"] = "markers";
        if (plain) {
            own_plain_figure("scatter3d", kw);
        } else {
            py::list data;
            data.append(trace("Scatter3d", kw));
            fig = go.attr(KS("Figure"))(py::arg("data") = data);
        }
        own_figure = true;
        ++rendered;
        ++sequence;
    }

    void draw_heatmap(Prepared& p, bool filter) {
        if (p.rows() == 0) {
            ++sequence;
            return;
        }
        zero_row_filter(p, filter);
        const size_t nrows = p.rows();
        const size_t ncols_ = py::len(p.table.attr(KS("columns")));
        std::vector<double> cells = nrows && ncols_ ? float_values(p.table) : std::vector<double>();
        py::list z;
        for (size_t r = 0; r < nrows; ++r) {
            py::list row;
            for (size_t c = 0; c < ncols_; ++c) {
                const double v = cells[r * ncols_ + c];
                // A pair of categories that never occurs together has no value in the pivot and
                // comes as NaN. It is shown as 0, the lowest colour when no value is negative.
                row.append(std::isnan(v) ? 0.0 : v);
            }
            z.append(row);
        }
        py::kwargs kw;
        kw["x"] = column_labels(p);
        kw["y"] = row_index(p);
        kw["z"] = z;
        kw["colorscale"] = "Blues";
        if (plain) {
            own_plain_figure("heatmap", kw);
        } else {
            py::list data;
            data.append(trace("Heatmap", kw));
            fig = go.attr(KS("Figure"))(py::arg("data") = data);
        }
        own_figure = true;
        ++rendered;
        ++sequence;
    }

    void draw_radar(Prepared& p, bool filter) {
        if (p.measures.empty()) {
            ++sequence;
            return;
        }
        const std::vector<size_t> axes = radar_axes(p.measures.size());
        py::list theta;
        // The labels follow the same axis list as the values below, repeats included. For measures
        // a and b the axes are {0, 1, 0}, so the labels read a, b, a and the shape closes on its
        // first corner.
        for (size_t a : axes) theta.append(p.measures[a]);
        zero_row_filter(p, filter);
        if (plain) plain_traces.clear();
        else fig = go.attr(KS("Figure"))();
        own_figure = true;
        py::list idx = row_index(p);
        const size_t nrows = idx.size(), nm = p.measures.size();
        std::vector<double> cells = nrows ? float_values(p.table.attr(KS("loc"))[py::make_tuple(slice_all(), p.measures)])
                                          : std::vector<double>();
        for (size_t r = 0; r < nrows; ++r) {
            py::list rv;
            // The cells were read from the measure columns alone, so a row is `nm` wide. With two
            // measures, row 1 and axes {0, 1, 0} this takes cells 2, 3 and 2.
            for (size_t a : axes) rv.append(cells[r * nm + a]);
            py::kwargs kw;
            kw["r"] = rv;
            kw["theta"] = theta;
            kw["fill"] = "toself";
            kw["name"] = py::str(idx[r]);
            if (plain) {
                PlainTrace t;
                t.type = "scatterpolar";
                t.props.put("fill", figure::json_str(kw["fill"])).put_label("name", kw["name"]);
                t.props.put("r", figure::json_data(kw["r"])).put("theta", figure::json_data(kw["theta"]));
                plain_traces.push_back(std::move(t));
            } else {
                fig.attr(KS("add_trace"))(trace("Scatterpolar", kw));
            }
        }
        if (plain) {
            plain_polar = true;
        } else {
            py::dict radial, polar;
            radial["visible"] = true;
            polar["radialaxis"] = radial;
            fig.attr(KS("update_layout"))(py::arg("polar") = polar, py::arg("showlegend") = true);
        }
        counted(p);
    }

    void draw_pair_kind(int kind, Prepared& p, bool filter) {
        if (p.measures.empty()) {
            // Without measures the kind still moves on to the next cell, unlike the bubble and
            // decomposition kinds, which return without taking one.
            counted(p);
            return;
        }
        py::object a = resolve_numeric_col(p.measures, 0), b = resolve_numeric_col(p.measures, 1);
        zero_row_filter(p, filter);
        const auto rc = cell();
        py::list idx = row_index(p);
        if (kind == kScatter) {
            py::kwargs kw;
            kw["x"] = values(p, a);
            kw["y"] = values(p, b);
            kw["text"] = idx;
            kw["mode"] = "markers";
            kw["name"] = py::str(a) + py::str(" vs ") + py::str(b);
            add("Scatter", kw, rc);
            if (plain) {
                plain_x_title = figure::json_str(py::str(a));
                plain_y_title = figure::json_str(py::str(b));
            } else {
                fig.attr(KS("update_layout"))(py::arg("xaxis_title") = py::str(a), py::arg("yaxis_title") = py::str(b));
            }
        } else if (kind == kWaterfall) {
            py::kwargs kw;
            kw["x"] = idx;
            kw["y"] = values(p, a);
            py::list measure;
            // Plotly needs one entry per bar. "relative" makes each bar a change added to the
            // running total, so the values 5 and -2 draw a step up to 5 and then down to 3.
            for (size_t i = 0; i < idx.size(); ++i) measure.append("relative");
            kw["measure"] = measure;
            kw["name"] = a;
            py::dict line, connector;
            line["color"] = "rgba(128,128,128,0.4)";
            connector["line"] = line;
            kw["connector"] = connector;
            add("Waterfall", kw, rc);
        } else {  // combo: a bar and a line on one y axis
            py::kwargs bar;
            bar["x"] = idx;
            bar["y"] = values(p, a);
            bar["name"] = a;
            add("Bar", bar, rc);
            py::kwargs line;
            line["x"] = idx;
            line["y"] = values(p, b);
            line["name"] = b;
            line["mode"] = "lines+markers";
            add("Scatter", line, rc);
        }
        counted(p);
    }

    void draw_histogram(Prepared& p) {
        if (!p.measures.empty()) {
            const auto rc = cell();
            for (py::handle measure : p.measures) {
                py::kwargs kw;
                // The values come from the frame, since a histogram of the pivot would show the
                // distribution of group means. For the same reason the zero-row filter is not
                // applied, and the length of the frame decides whether the chart counts as drawn.
                kw["x"] = df[measure].attr(KS("tolist"))();
                kw["name"] = measure;
                add("Histogram", kw, rc);
            }
            if (py::len(df) > 0) ++rendered;
        }
        ++sequence;
    }

    void draw(int kind, const std::string& chart_type, const py::object& chart_type_obj, bool filter) {
        // Grid kinds are skipped once a figure of its own has been drawn: after "pie", a "bar" has
        // no cell to go to. In the other order nothing stops the later kind, and its figure
        // replaces the bars drawn before it.
        if (own_figure && grid_cell_kind(kind)) {
            log(1, "dw_plot_chart_from_DataFrame: chart kind skipped, an earlier kind of the request drew a figure of its own:",
                chart_type_obj);
            return;
        }
        // The table is prepared anew for each kind, because the choice of categories and of one or
        // two keys depends on it. The frame it works on is shared, so columns added for an earlier
        // kind are seen again here.
        Prepared p = prepare(chart_type, kind == kSeasonal || kind == kTrend);
        switch (kind) {
            case kBar: case kStacked: case kArea: case kBarHorizontal: case kStackedHorizontal: case kAreaHorizontal:
                draw_series_kind(kind, p, filter);
                break;
            case kLine:
                // A line chart without measures does not even take a cell, whereas the kinds above
                // go through draw_series_kind and move the sequence on.
                if (!p.measures.empty()) draw_series_kind(kind, p, filter);
                break;
            case kBubble: draw_bubble(p, filter); break;
            case kSeasonal: case kTrend: draw_decomposition(kind, p, filter); break;
            case kPie: case kDonut: draw_pie(kind, p, filter); break;
            case kBoxplot: draw_boxplot(p, filter); break;
            case k3d: draw_3d(p, filter); break;
            case kHeatmap: case kCrosstab: draw_heatmap(p, filter); break;
            case kRadar: draw_radar(p, filter); break;
            case kScatter: case kWaterfall: case kCombo: draw_pair_kind(kind, p, filter); break;
            case kHistogram: draw_histogram(p); break;
            default: break;
        }
    }
};

bool has_legend_group_title(const py::object& fig) {
    // One trace with a title is enough. The answer moves the legend to the right of the plot in
    // the common layout; in plain drawing `plain_group_titles` is the counterpart and is set while
    // the traces are made.
    for (py::handle t : fig.attr(KS("data"))) {
        if (!contains(t, py::str("legendgrouptitle"))) continue;
        py::object text = t.attr(KS("legendgrouptitle")).attr(KS("text"));
        if (!text.is_none() && truthy(text)) return true;
    }
    return false;
}

void ensure_single_measure_name_visible(const py::object& t) {
    // Only an unset value is replaced, so a trace that hides its legend entry on purpose keeps
    // doing so. Plotly hides the legend of a figure with one trace by default, and the measure's
    // name would be lost with it.
    if (contains(t, py::str("showlegend")) && t.attr(KS("showlegend")).is_none()) t.attr(KS("showlegend")) = true;
    // A hover text set while drawing, as the bubbles have, is kept. Trace types not listed below
    // get no template and show Plotly's own hover text.
    if (!contains(t, py::str("hovertemplate")) || !t.attr(KS("hovertemplate")).is_none()) return;
    const std::string type = py::cast<std::string>(t.attr(KS("type")));
    if (type == "box") t.attr(KS("hovertemplate")) = "%{fullData.name}<br>%{y}<extra></extra>";
    else if (type == "bar" || type == "scatter") t.attr(KS("hovertemplate")) = "%{fullData.name}<br>%{x}: %{y}<extra></extra>";
    else if (type == "pie") t.attr(KS("hovertemplate")) = "%{fullData.name}<br>%{label}: %{value} (%{percent})<extra></extra>";
}

double max_columns_value(const py::object& value) {
    if (value.is_none()) return 2;
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr())) {
        // Booleans are ints to Python, so they are sorted out before the conversion: True means
        // one column and False the usual two. Zero and negative numbers pass through here and
        // become 2 in grid_size.
        if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 1 : 2;
        PyErr_Format(PyExc_TypeError, "max_subplot_columns must be a number, not %s", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    const double v = PyFloat_AsDouble(value.ptr());
    // -1 is also what a successful conversion of the number -1 gives, so it is an error only when
    // Python has one set.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Kinds drawn plainly when a request asks for one kind alone (a one-cell grid of its own axes).
bool plain_kind(int kind) {
    // A kind may be listed here only if its drawing method leaves `fig` alone whenever `plain` is
    // set, because no Plotly figure is made then. Seasonal, trend and boxplot call the figure
    // directly and are therefore left out.
    switch (kind) {
        case kBar: case kStacked: case kLine: case kArea: case kBarHorizontal: case kStackedHorizontal:
        case kAreaHorizontal: case kScatter: case kWaterfall: case kCombo: case kHistogram: case kPie: case kDonut:
        case k3d: case kHeatmap: case kCrosstab: case kRadar: case kBubble:
            return true;
        default:
            return false;
    }
}

// The div of a plainly drawn figure: its traces with the names shown, and the common layout of the
// one-cell grid, as Plotly writes them.
std::string plain_chart_div(Builder& b) {
    namespace f = figure;
    // This writes by hand what the other branch of plot_chart_drawn sets through update_layout:
    // colours, font, legend, margins and hover settings. A change to the look has to be made in
    // both places, or the charts will differ by the way they were drawn.
    std::string data = "[";
    for (size_t i = 0; i < b.plain_traces.size(); ++i) {
        auto& t = b.plain_traces[i];
        // The same defaults as in ensure_single_measure_name_visible, applied to the JSON
        // properties; a property already set by the drawing method is not overwritten.
        if (!t.props.has("showlegend")) t.props.put("showlegend", "true");
        if ((t.type == "bar" || t.type == "scatter") && !t.props.has("hovertemplate"))
            t.props.put("hovertemplate", f::json_text("%{fullData.name}<br>%{x}: %{y}<extra></extra>"));
        if (t.type == "pie" && !t.props.has("hovertemplate"))
            t.props.put("hovertemplate", f::json_text("%{fullData.name}<br>%{label}: %{value} (%{percent})<extra></extra>"));
        if (i) data += ',';
        data += t.props.render(t.type);
    }
    data += ']';
    const std::string grey = f::json_text("#4a5568"), clear = f::json_text("rgba(0,0,0,0)");
    f::Object font;
    font.put("color", grey).put("family", f::json_text("sans-serif")).put("size", "10");
    const std::string font_json = font.render();
    f::Object legend;
    legend.put("bgcolor", clear).put("bordercolor", f::json_text("rgba(128,128,128,0.35)")).put("borderwidth", "1");
    const bool group_titles = b.plain_group_titles;
    legend.put("font", font_json).put("orientation", f::json_text(group_titles ? "v" : "h"));
    // With group titles the legend is a vertical list just right of the plot, at 1.02 of its
    // width, and the right margin is widened to 180 for it. Otherwise it is one horizontal row
    // above the plot, aligned to the right edge.
    legend.put("x", f::json_number(group_titles ? 1.02 : 1.0)).put("xanchor", f::json_text(group_titles ? "left" : "right"));
    legend.put("y", f::json_number(group_titles ? 1.0 : 1.2)).put("yanchor", f::json_text(group_titles ? "top" : "bottom"));
    f::Object hover, margin;
    hover.put("namelength", "-1");
    margin.put("b", "90");
    if (group_titles) margin.put("r", "180");
    // A grid of domain cells (pies) has no axes of its own: only the common axis settings are written.
    const bool axes = !b.own_figure;
    // `anchor` names the opposite axis, so the x axis is anchored to "y" and the other way round.
    // `title` has to be JSON already; an empty string means that no title is written.
    auto axis = [&](const char* anchor, const std::string& title) {
        f::Object a;
        if (axes) a.put("anchor", f::json_text(anchor)).put("domain", "[0.0,1.0]");
        a.put("automargin", "true");
        a.put("gridcolor", f::json_text("rgba(128,128,128,0.22)")).put("zeroline", "false");
        if (!title.empty()) {
            f::Object t;
            t.put("text", title);
            a.put("title", t.render());
        }
        return a.render();
    };
    f::Object layout;
    if (!b.plain_barmode.empty()) layout.put("barmode", b.plain_barmode);
    if (!b.plain_annotations.empty()) {
        std::string notes = "[";
        for (size_t i = 0; i < b.plain_annotations.size(); ++i) notes += (i ? "," : "") + b.plain_annotations[i];
        layout.put("annotations", notes + "]");
    }
    layout.put("font", font_json).put("hoverlabel", hover.render()).put("legend", legend.render());
    layout.put("margin", margin.render()).put("paper_bgcolor", clear).put("plot_bgcolor", clear);
    if (b.plain_polar) {
        f::Object radial, polar;
        radial.put("visible", "true");
        polar.put("radialaxis", radial.render());
        layout.put("polar", polar.render());
    }
    layout.put("showlegend", "true").put("xaxis", axis("y", b.plain_x_title)).put("yaxis", axis("x", b.plain_y_title));
    return f::offline_div(data, layout);
}

py::object plot_chart_drawn(const py::object& self, const py::object& df_to_plot, const py::object& chart_types_arg,
                            bool plot_the_chart, bool shown_by_default, const py::object& x_axis,
                            const py::object& z_axis, const py::object& x_axis_name, const py::object& z_axis_name,
                            const py::object& max_subplot_columns, bool remove_rows_all_zero, bool plain) {
    Builder b;
    if (!py::isinstance(df_to_plot, b.pd.attr(KS("DataFrame")))) {
        PyErr_Format(PyExc_TypeError, "dw_plot_chart_from_DataFrame expects a DataFrame, not %s",
                     Py_TYPE(df_to_plot.ptr())->tp_name);
        throw py::error_already_set();
    }
    b.view = self;
    b.x_index = as_list(x_axis);
    b.z_index = as_list(z_axis);
    b.x_names = as_list(x_axis_name);
    b.z_names = as_list(z_axis_name);
    // All positions are tested before anything is drawn. A value that is not an integer raises
    // TypeError here, whatever the chart kind, instead of surfacing in the middle of the drawing
    // or staying unnoticed because that kind has no second axis.
    for (const py::list& axis : {b.x_index, b.z_index})
        for (py::handle entry : axis) {
            PyObject* idx = PyNumber_Index(entry.ptr());
            if (!idx) throw py::error_already_set();
            Py_DECREF(idx);
        }
    // The caller's frame stays as it was (it is also published to the dataset registry). Text
    // columns take the 0 as objects, as pandas' own filling of them does.
    b.df = df_to_plot.attr(KS("copy"))();
    {
        py::object string_dtype = b.pd.attr(KS("StringDtype"));
        const long n = b.ncols();
        // The dtypes read once: only a text column is taken out and looked at for missing cells. A
        // column whose array surely holds none is not taken out; when none of the columns holds one,
        // filling them changes nothing and the frame is kept as it is (fillna would give a copy of it).
        const bool direct = chart_frame_direct() && plain_chart_frame(b.df);
        bool complete = direct && static_cast<size_t>(n) == py::len(b.df.attr(KS("columns")));
        py::list dtypes = chart_frame_dtypes(b.df);
        for (long i = 0; i < n; ++i) {
            const bool text = static_cast<size_t>(i) >= dtypes.size() || py::isinstance(dtypes[i], string_dtype);
            if (direct && column_surely_complete(b.df.attr(KS("_get_column_array"))(i))) continue;
            // One column that is not proven complete is enough to send the whole frame through
            // fillna. Only text columns need the further step below, since they cannot store the
            // number 0 in their own dtype.
            complete = false;
            if (!text) continue;
            py::object column = b.df.attr(KS("iloc"))[py::make_tuple(slice_all(), i)];
            if (py::isinstance(column.attr(KS("dtype")), string_dtype) && truthy(column.attr(KS("isna"))().attr(KS("any"))()))
                b.df.attr(KS("isetitem"))(i, column.attr(KS("astype"))("object"));
        }
        // Missing numbers become 0 before the pivot and so count towards its means: a group of 4
        // and a missing cell averages to 2, not 4.
        if (!complete) b.df = b.df.attr(KS("fillna"))(0);
    }
    // One kind given as a bare text is a one-element request, not a list of letters.
    py::list chart_types;
    if (py::isinstance<py::str>(chart_types_arg)) chart_types.append(chart_types_arg);
    else chart_types = as_list(chart_types_arg);
    if (chart_types.empty()) chart_types.append(py::str("bar"));
    std::vector<std::string> types;
    for (py::handle t : chart_types) {
        if (!py::isinstance<py::str>(t)) {
            PyErr_Format(PyExc_TypeError, "chart types must be str, not %s", Py_TYPE(t.ptr())->tp_name);
            throw py::error_already_set();
        }
        types.push_back(utf8(t));
    }
    py::str html("");
    // A request that contains the exact text "dash" is answered with an empty result, whatever
    // else it asks for, before any figure is made.
    for (const auto& t : types)
        if (t == "dash") return call_sanitize(html);

    const auto [rows, cols] = grid_size(static_cast<long>(types.size()), max_columns_value(max_subplot_columns));
    b.rows = rows;
    b.cols = cols;
    log(2, "rows, cols for subplot:", rows, cols);
    // One text is not enough; it must also match exactly one kind. "stacked bar" matches two and
    // goes through Plotly. With a single kind the grid has one cell, which is the condition
    // Builder::add relies on.
    b.plain = plain && types.size() == 1 && [&] {
        const std::vector<int> kinds = match_chart_kinds(types[0]);
        return kinds.size() == 1 && plain_kind(kinds[0]);
    }();
    if (!b.plain)
        b.fig = module_attr("make_subplots", "plotly.subplots")(py::arg("rows") = rows, py::arg("cols") = cols,
                                                               py::arg("shared_xaxes") = true, py::arg("shared_yaxes") = true);
    for (size_t i = 0; i < types.size(); ++i)
        for (int kind : match_chart_kinds(types[i])) b.draw(kind, types[i], chart_types[i], remove_rows_all_zero);

    py::str joined = py::str(" ").attr(KS("join"))(chart_types);
    // Nothing was drawn, because no kind matched or the tables had no rows. The answer names the
    // requested kinds and is returned without the collapsible block, even when that was asked for.
    if (b.rendered <= 0) {
        html = py::str(joined + py::str(": ") + py::str(translate("There are not enough columns or rows to show this Chart.")) +
                       py::str("<br>"));
        return call_sanitize(html);
    }
    if (b.plain) {
        html = to_str(plain_chart_div(b));
    } else {
    // Legend and the common layout.
    const bool group_titles = has_legend_group_title(b.fig);
    py::dict font;
    font["family"] = "sans-serif";
    font["size"] = 10;
    font["color"] = "#4a5568";
    py::dict legend;
    legend["bgcolor"] = "rgba(0,0,0,0)";
    legend["bordercolor"] = "rgba(128,128,128,0.35)";
    legend["borderwidth"] = 1;
    legend["font"] = font;
    legend["orientation"] = group_titles ? "v" : "h";
    legend["yanchor"] = group_titles ? "top" : "bottom";
    legend["xanchor"] = group_titles ? "left" : "right";
    legend["y"] = group_titles ? 1.0 : 1.2;
    legend["x"] = group_titles ? 1.02 : 1.0;
    py::dict axis;
    axis["gridcolor"] = "rgba(128,128,128,0.22)";
    axis["zeroline"] = false;
    axis["automargin"] = true;
    py::dict hover;
    hover["namelength"] = -1;
    py::kwargs layout;
    layout["plot_bgcolor"] = "rgba(0,0,0,0)";
    layout["paper_bgcolor"] = "rgba(0,0,0,0)";
    layout["xaxis"] = axis;
    layout["yaxis"] = py::dict(axis);
    layout["hoverlabel"] = hover;
    layout["font"] = py::dict(font);
    layout["legend"] = legend;
    layout["margin_b"] = 90;
    if (group_titles) layout["margin_r"] = 180;
    b.fig.attr(KS("update_layout"))(**layout);
    b.fig.attr(KS("update_layout"))(py::arg("showlegend") = true);
    b.fig.attr(KS("for_each_trace"))(py::cpp_function([](const py::object& t) { ensure_single_measure_name_visible(t); }));

    try {
        // The div leaves out the plotly.js library itself, so the page that shows the chart has to
        // load it. An ordinary error here is logged and answered with a short message in place of
        // the chart.
        html = py::str(library("pyo", "plotly.offline").attr(KS("plot"))(b.fig, py::arg("include_plotlyjs") = false,
                                                                           py::arg("output_type") = "div"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "An exception has occurred while pyo.plot(fig_plot, include_plotlyjs=False, output_type='div') in plot_chart_HTML.");
        html = py::str(translate("This type of chart could not be plotted with this data."));
    }
    }
    if (plot_the_chart) {
        // The collapsible block around the chart, returned with it (nothing is written to the view).
        py::object header = module_attr("render_results_details_header")(
            self, py::arg("details_bar_text") = translate(py::str("Show/Hide Chart: ") + joined),
            py::arg("render_dw_commands_results") = false, py::arg("shown_by_default") = shown_by_default);
        py::object embedded = call_embed(html);
        py::object footer = module_attr("render_results_details_footer")(self, py::arg("render_dw_commands_results") = false);
        html = py::str(py::str(header) + py::str(embedded) + py::str(footer));
    }
    // Sanitising comes last, over the finished text with its header and footer. The two early
    // returns above pass through the same call.
    return call_sanitize(html);
}

py::object plot_chart_from_dataframe(const py::object& self, const py::object& df_to_plot, const py::object& chart_types_arg,
                                     bool plot_the_chart, bool shown_by_default, const py::object& x_axis,
                                     const py::object& z_axis, const py::object& x_axis_name, const py::object& z_axis_name,
                                     const py::object& max_subplot_columns, bool remove_rows_all_zero,
                                     const py::object& /*plot_chart_name*/, const py::object& /*plot_chart_title*/) {
    if (figure::direct_enabled()) {
        try {
            // The plain attempt may give up at any point, even after several traces. Starting over
            // is possible because the builder is local to the call and works on a copy of the
            // frame, so the second run does not see columns or conversions of the first. Errors
            // other than NotPlain are not caught and do not lead to a second run.
            return plot_chart_drawn(self, df_to_plot, chart_types_arg, plot_the_chart, shown_by_default, x_axis, z_axis,
                                    x_axis_name, z_axis_name, max_subplot_columns, remove_rows_all_zero, true);
        } catch (figure::NotPlain&) {
            // a value Plotly's validators would change or refuse: the figure is drawn through Plotly
        }
    }
    return plot_chart_drawn(self, df_to_plot, chart_types_arg, plot_the_chart, shown_by_default, x_axis, z_axis,
                            x_axis_name, z_axis_name, max_subplot_columns, remove_rows_all_zero, false);
}

}  // namespace

void bind_charts(py::module_& m) {
    // The default lists are created once, when the module is bound, and the same objects serve
    // every call that leaves the argument out. Position 0 is the default for x and 1 for z. The
    // name lists hold None, which is normally no category, so the positions decide.
    py::list x_default, z_default, none_default;
    x_default.append(0);
    z_default.append(1);
    none_default.append(py::none());
    m.def("dw_plot_chart_from_DataFrame", &plot_chart_from_dataframe, py::arg("self"), py::arg("df_to_plot"),
          py::arg("chart_types") = [] {
              py::list l;
              l.append("bar");
              return l;
          }(),
          py::arg("plot_the_chart") = true, py::arg("shown_by_default") = true,
          py::arg("categorical_column_for_x_axis") = x_default, py::arg("categorical_column_for_z_axis") = z_default,
          py::arg("categorical_column_for_x_axis_name") = none_default,
          py::arg("categorical_column_for_z_axis_name") = py::list(none_default.attr(KS("copy"))()),
          py::arg("max_subplot_columns") = 2, py::arg("remove_rows_having_all_numeric_columns_zero") = false,
          py::arg("plot_chart_name") = "", py::arg("plot_chart_title") = "",
          "A result DataFrame as one Plotly figure of the requested chart kinds, embedded and sanitised.");
    m.def("_dw_chart_kinds_of", [](const py::object& chart_type) {
        // Gives the Kind numbers as a list, so "bar-horizontal" returns [12] and a text without a
        // known word returns [].
        std::vector<int> kinds = match_chart_kinds(utf8(chart_type));
        return kinds;
    }, py::arg("chart_type"));
    // Goes through max_columns_value like a chart request does, so None is accepted: 5 cells with
    // None give (3, 2).
    m.def("_dw_chart_grid_size", [](long n, const py::object& max_columns) { return grid_size(n, max_columns_value(max_columns)); },
          py::arg("n"), py::arg("max_columns"));
    m.def("is_entity_id_anchor_column", [](const py::object& col_name, bool allow_uppercase_name_check) {
        // Labels that are not texts are judged by their str() form, which is how is_anchor treats
        // them inside the builder.
        return entity_id_anchor(utf8(py::str(col_name)), allow_uppercase_name_check);
    }, py::arg("col_name"), py::arg("allow_uppercase_name_check") = true,
          "Whether a column label names an entity's id (all capitals, or ending in _id, __id, __eid).");
    // Figures drawn from the engine's own data are written as JSON without Plotly's objects; off: through Plotly.
    m.attr(KS("_figure_json_direct")) = true;
    // Pivots of one row per key made from the frame's arrays; off: every pivot through pandas.pivot_table.
    m.attr(KS("_plain_pivots")) = true;
    // A plain pivot's table made from its key array, measure arrays and labels directly; off: through
    // DataFrame's constructor from a dict and an Index of the listed keys.
    m.attr(KS("_plain_pivot_frames")) = true;
    // A plain frame's dtypes and arrays read by the builder itself, and no fillna of a frame missing
    // nothing; off: through `dtypes`, a Series per text column and fillna at every chart.
    m.attr(KS("_chart_frame_direct")) = true;
    m.def("_ensure_single_measure_name_visible", &ensure_single_measure_name_visible, py::arg("a_trace"));
}

}  // namespace kestrum::dremont::toolkit
