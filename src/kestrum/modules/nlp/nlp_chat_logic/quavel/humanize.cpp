// The display copy of a query-result DataFrame: readable column names and thousands-separated numbers.
// Numeric columns are read once from their NumPy buffers and formatted in plain C++ with the GIL
// released; only the resulting texts are made into Python objects.
#include <pybind11/numpy.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "quavel.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Formatted texts of one column, packed: bytes plus end offsets; a missing value has `missing` set.
struct Formatted {
    // The texts lie back to back without separators: text i runs from ends[i - 1] (0 for the first
    // row) up to ends[i].
    std::string bytes;
    // One entry per row, also for a missing one, whose end equals the end before it, so that row
    // numbers and offsets stay in step.
    std::vector<std::size_t> ends;
    std::vector<char> missing;
};

// Digits with a comma between groups of three ("{:,}" of the digits part).
void append_grouped(std::string& out, const char* digits, std::size_t n) {
    // The leading group takes 1 to 3 digits, so the rest is a multiple of three and the loop never
    // reads past the end. Seven digits "1234567" give first = 1 and then ",234" and ",567"; six
    // digits give first = 3 and one comma. Needs n of at least 1, which both callers meet.
    std::size_t first = n % 3 == 0 ? 3 : n % 3;
    out.append(digits, first);
    for (std::size_t i = first; i < n; i += 3) {
        out.push_back(',');
        out.append(digits + i, 3);
    }
}

template <class Int>
void format_int(Int v, std::string& out) {
    // 32 characters are enough for 64-bit values: the longest, the smallest int64, takes 20 with
    // its sign.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    const char* p = buf;
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // The sign is set apart before grouping, since it would count as a digit: "-123456" has seven
    // characters and would come out as "-,123,456". Working on the text also avoids negating the
    // smallest value of the type, which has no positive counterpart.
    if (*p == '-') {
        out.push_back('-');
        ++p;
        --n;
    }
    append_grouped(out, p, n);
}

// "{:,.2f}": fixed point, exactly two decimals, correctly rounded from the double's exact value
// (as Python's formatting does), "inf" and "-inf" for infinities.
void format_float(double v, std::string& out) {
    // NaN does not reach this function: float_fmt reports it as missing first.
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // The largest double has 309 digits before the point; with sign, point and two decimals that
    // makes 313 characters, so 400 hold any finite value.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // Only the part before the point is grouped. -1234567.891 becomes "-1234567.89": the sign is
    // already out, "1234567" turns into "1,234,567" and ".89" is appended untouched. 2.675 gives
    // "2.67", because the stored double lies slightly below that number.
    const char* dot = p;
    while (dot < end && *dot != '.') ++dot;
    append_grouped(out, p, static_cast<std::size_t>(dot - p));
    out.append(dot, static_cast<std::size_t>(end - dot));
}

// Runs without the GIL, so neither this loop nor fmt may touch a Python object. fmt appends the
// text of a value to the bytes, or appends nothing and returns true when the value itself means
// missing.
template <class T, class Fmt>
Formatted format_buffer(const T* data, const bool* mask, std::size_t n, std::ptrdiff_t stride, Fmt fmt) {
    Formatted f;
    f.ends.reserve(n);
    f.missing.assign(n, 0);
    f.bytes.reserve(n * 8);
    const char* base = reinterpret_cast<const char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        // The stride counts bytes, not elements, and may be larger than sizeof(T) or negative, as
        // in a view of a two-dimensional block or a reversed one. With a stride of 16, row 3 is
        // read at byte 48.
        T v = *reinterpret_cast<const T*>(base + static_cast<std::ptrdiff_t>(i) * stride);
        // The mask is tested first, so whatever value lies beneath a masked row is never
        // formatted.
        if ((mask != nullptr && mask[i]) || fmt(v, f.bytes)) f.missing[i] = 1;
        f.ends.push_back(f.bytes.size());
    }
    return f;
}

// The column's values as an object array: the formatted texts, and the original objects where a value
// is missing.
py::object to_objects(const Formatted& f, const py::object& originals) {
    const std::size_t n = f.ends.size();
    py::array result = loaded_module("numpy").attr(KS("empty"))(static_cast<py::ssize_t>(n), py::arg("dtype") = "O");
    // The slots are written as raw pointers, so the reference counts are kept by hand here, and
    // the GIL must be held.
    auto** out = static_cast<PyObject**>(result.mutable_data());
    std::size_t start = 0;
    py::object original_values;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item;
        if (f.missing[i]) {
            if (!original_values) original_values = originals;
            // Gives a new reference to the column's own missing marker, such as pd.NA in a
            // nullable column, so missing cells stay recognisable as missing in the display copy.
            item = PySequence_GetItem(original_values.ptr(), static_cast<Py_ssize_t>(i));
        } else {
            item = PyUnicode_DecodeASCII(f.bytes.data() + start, static_cast<Py_ssize_t>(f.ends[i] - start), nullptr);
        }
        if (item == nullptr) throw py::error_already_set();
        // The slot takes over the reference held by item; what numpy.empty left there is dropped
        // first and may be null, hence the X variant.
        Py_XDECREF(out[i]);
        out[i] = item;
        start = f.ends[i];
    }
    return result;
}

enum class Kind { other, boolean, integer, floating };

// Asks pandas's own predicates, so nullable dtypes such as Int64 are recognised along with the
// NumPy ones. Boolean and other columns are both left as they are by the caller.
Kind kind_of(const py::object& dtype, const py::object& types) {
    if (truthy(types.attr(KS("is_bool_dtype"))(dtype))) return Kind::boolean;
    if (truthy(types.attr(KS("is_integer_dtype"))(dtype))) return Kind::integer;
    if (truthy(types.attr(KS("is_float_dtype"))(dtype))) return Kind::floating;
    return Kind::other;
}

template <class T, class Fmt>
Formatted format_array(const py::array& values, const py::object& mask_obj, Fmt fmt) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> mask;
    const bool* mask_data = nullptr;
    if (!mask_obj.is_none()) {
        // Converted to a contiguous bool array, which lets format_buffer index the mask without a
        // stride.
        mask = mask_obj;
        mask_data = mask.data();
    }
    const auto n = static_cast<std::size_t>(values.shape(0));
    const auto* data = static_cast<const T*>(values.data());
    const std::ptrdiff_t stride = values.strides(0);
    // Pointers, length and stride are taken before this line, while the GIL is held. mask is
    // declared earlier than release and so is destroyed after the GIL is back, as its reference
    // count requires.
    py::gil_scoped_release release;
    return format_buffer<T>(data, mask_data, n, stride, fmt);
}

// Formats one column's values; false when its buffer is of an unexpected kind (left unchanged).
bool format_column(Kind kind, const py::object& series, Formatted& out) {
    py::object array = series.attr(KS("array"));
    py::object values_obj, mask = py::none();
    // Nullable extension arrays keep their values and a missing mask side by side.
    if (py::hasattr(array, KS("_data")) && py::hasattr(array, KS("_mask"))) {
        values_obj = array.attr(KS("_data"));
        mask = array.attr(KS("_mask"));
    } else {
        values_obj = series.attr(KS("to_numpy"))();
    }
    if (!py::isinstance<py::array>(values_obj)) return false;
    py::array values = py::reinterpret_borrow<py::array>(values_obj);
    if (values.ndim() != 1) return false;
    // The dtype's kind letter and item size together pick the C++ type: 'i' with 4 bytes is read
    // as int32. An object array has kind 'O', matches no branch and ends in false.
    const char code = values.dtype().kind();
    const auto size = values.dtype().itemsize();
    // Integers have no value that stands for missing, so for them only the mask can mark a row.
    auto int_fmt = [](auto v, std::string& s) {
        format_int(v, s);
        return false;
    };
    auto float_fmt = [](auto v, std::string& s) {
        if (std::isnan(static_cast<double>(v))) return true;
        format_float(static_cast<double>(v), s);
        return false;
    };
    if (kind == Kind::integer && code == 'i') {
        switch (size) {
            case 1: out = format_array<std::int8_t>(values, mask, int_fmt); return true;
            case 2: out = format_array<std::int16_t>(values, mask, int_fmt); return true;
            case 4: out = format_array<std::int32_t>(values, mask, int_fmt); return true;
            case 8: out = format_array<std::int64_t>(values, mask, int_fmt); return true;
        }
    } else if (kind == Kind::integer && code == 'u') {
        switch (size) {
            case 1: out = format_array<std::uint8_t>(values, mask, int_fmt); return true;
            case 2: out = format_array<std::uint16_t>(values, mask, int_fmt); return true;
            case 4: out = format_array<std::uint32_t>(values, mask, int_fmt); return true;
            case 8: out = format_array<std::uint64_t>(values, mask, int_fmt); return true;
        }
    } else if (kind == Kind::floating && code == 'f') {
        switch (size) {
            case 4: out = format_array<float>(values, mask, float_fmt); return true;
            case 8: out = format_array<double>(values, mask, float_fmt); return true;
        }
    }
    // Also reached when the kind fits but the size has no case, such as 2-byte floats; out is
    // still untouched then and the caller falls back to format_by_python.
    return false;
}

// The Python formatting, for a column whose values are not in a plain buffer (rare).
py::object format_by_python(Kind kind, const py::object& series) {
    py::object fmt = py::str(kind == Kind::integer ? "{:,}" : "{:,.2f}").attr(KS("format"));
    py::object isna = loaded_module("pandas").attr(KS("isna"));
    py::list out;
    for (py::handle v : series.attr(KS("tolist"))()) {
        // Missing values are kept as objects here too, in line with to_objects.
        if (truthy(isna(v))) out.append(v);
        else out.append(fmt(v));
    }
    return out;
}

py::object humanize_dataframe_for_display(py::object df) {
    if (df.is_none()) return df;
    // If "empty" cannot be read, the check is skipped and the column count below decides.
    // Exceptions outside Exception, such as KeyboardInterrupt, go on to the caller.
    try {
        if (truthy(df.attr(KS("empty")))) return df;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (py::len(df.attr(KS("columns"))) == 0) return df;
    py::object copy = df.attr(KS("copy"))();
    py::list names;
    for (py::handle label : copy.attr(KS("columns"))) {
        // Labels need not be text, so they go through str first. "customer_name" becomes "Customer
        // Name", and "_id" becomes "Id" because the leading space is stripped.
        py::str text(label);
        names.append(text.attr(KS("replace"))("_", " ").attr(KS("strip"))().attr(KS("title"))());
    }
    copy.attr(KS("columns")) = names;
    py::object types = loaded_module("pandas").attr(KS("api")).attr(KS("types"));
    const Py_ssize_t ncols = py::len(names);
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        // Columns are read and replaced by position, since the new names may repeat: "a_b" and "a
        // b" both become "A B", and access by name would return two columns.
        py::object series = copy.attr(KS("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        Kind kind = kind_of(series.attr(KS("dtype")), types);
        if (kind != Kind::integer && kind != Kind::floating) continue;
        Formatted f;
        py::object values;
        if (format_column(kind, series, f)) values = to_objects(f, series.attr(KS("array")));
        else values = format_by_python(kind, series);
        // isetitem puts in a new column instead of writing into the numeric one, so the dtype can
        // change to object.
        copy.attr(KS("isetitem"))(i, values);
    }
    return copy;
}

}  // namespace

void bind_humanize(py::module_& m) {
    m.def("_humanize_dataframe_for_display", &humanize_dataframe_for_display, py::arg("df"),
          "A display copy of a result DataFrame: column names spaced and title-cased, integers and floats as "
          "thousands-separated texts (floats with two decimals); None, an empty frame or one without columns "
          "comes back as it is.");
}

}  // namespace kestrum::quavel
