// The category budget of one generator and the shares of the three suggestion methods.
#include <cfenv>
#include <cmath>

#include "kelvane.hpp"
#include "kestrum/native/py_bridge.hpp"

namespace kestrum::kelvane {

namespace {

// The first categories take the remainder, one each, so the parts add up to count: 10 over 3 gives
// 4, 3, 3, and 2 over 3 gives 1, 1, 0.
py::list split_budget(const py::object& count, const py::object& num_categories) {
    // Python's floor division and remainder (a zero count of categories raises ZeroDivisionError).
    py::object pair = py::reinterpret_steal<py::object>(PyNumber_Divmod(count.ptr(), num_categories.ptr()));
    if (!pair) throw py::error_already_set();
    const long long base = py::cast<long long>(pair[py::int_(0)]);
    const long long remainder = py::cast<long long>(pair[py::int_(1)]);
    const long long n = py::cast<long long>(num_categories);
    py::list out;
    for (long long i = 0; i < n; ++i) out.append(py::int_(i < remainder ? base + 1 : base));
    return out;
}

// A NaN weight also becomes 0, because its comparison with 0 is false.
double floored(double weight) { return weight > 0 ? weight : 0.0; }

long long half_even(double value) {
    // Ties to the even neighbour, as Python's round().
    double r = std::nearbyint(value);
    // nearbyint follows the thread's rounding mode, so under any other mode the tie rule is worked
    // out by hand: 2.5 gives 2 and 3.5 gives 4.
    if (std::fegetround() != FE_TONEAREST) {
        double f = std::floor(value);
        double diff = value - f;
        r = diff > 0.5 ? f + 1 : diff < 0.5 ? f : (std::fmod(f, 2.0) == 0 ? f : f + 1);
    }
    return static_cast<long long>(r);
}

// Weights are relative and need not total 100. With the default weights a count of 10 gives 4, 4
// and 2, from 4.0, 3.5 and 2.5. Without an LLM its weight is 0 and the other two divide the count,
// giving 6 and 4.
py::dict resolve_method_shares(const py::object& count, const py::object& available) {
    const bool llm_available = truthy(available);
    py::object config = settings();
    const double llm = llm_available ? floored(setting_float(config, "kelvane_llm_proportion", 40.0)) : 0.0;
    const double native = floored(setting_float(config, "kelvane_native_proportion", 35.0));
    const double plan = floored(setting_float(config, "kelvane_deterministic_plan_proportion", 25.0));
    const double total = llm + native + plan;
    py::dict shares;
    // With no positive weight there is nothing to divide by, so all shares are 0.
    if (total <= 0) {
        shares["llm"] = 0;
        shares["native"] = 0;
        shares["deterministic_plan"] = 0;
        return shares;
    }
    const double n = py::cast<double>(count);
    // Each share is rounded on its own, so the sum can differ from count.
    shares["llm"] = half_even(n * llm / total);
    shares["native"] = half_even(n * native / total);
    shares["deterministic_plan"] = half_even(n * plan / total);
    return shares;
}

}  // namespace

void bind_budget(py::module_& m) {
    m.def("_split_budget", &split_budget, py::arg("count"), py::arg("num_categories"));
    m.def("_resolve_method_shares", &resolve_method_shares, py::arg("count"), py::kw_only(), py::arg("llm_available"));
}

}  // namespace kestrum::kelvane
