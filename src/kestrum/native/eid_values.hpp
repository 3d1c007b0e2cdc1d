#pragma once
// Entity ids in result cells: the one coercion of a cell value to an integer eid, and a one-pass
// membership mask of a column's cells against a set of ids (the scoping of result tables).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace kestrum::native {

namespace py = pybind11;

// A text stripped of surrounding white space and read as an integer when it is made of decimal
// digits only (str.strip, str.isdecimal, int); None otherwise.
py::object digits_text_to_int(py::handle text);

// The integer eid of one cell value, or None: a truth value gives None; an integer gives itself; a
// float its integer when integral (None for fractional, infinite and missing values); anything
// else its text form, stripped, when made of digits only. Any ordinary error gives None.
py::object coerce_eid_value(py::handle value);

// A set of integer ids, held as 64-bit integers with the rare larger ones kept as Python ints.
class EidSet {
public:
    void add(py::handle python_int);
    bool empty() const { return small_.empty() && big_.empty(); }
    bool contains_small(std::int64_t v) const { return small_.count(v) != 0; }
    bool contains_python(py::handle python_int) const;

private:
    std::unordered_set<std::int64_t> small_;
    std::vector<py::object> big_;
};

// mask[i] is true when coerce_eid_value(cells[i]) is in `ids`. `cells` is a list; ints, floats
// and texts are read without calling Python, other objects go through coerce_eid_value.
std::vector<char> eid_membership_mask(const py::list& cells, const EidSet& ids);

}  // namespace kestrum::native
