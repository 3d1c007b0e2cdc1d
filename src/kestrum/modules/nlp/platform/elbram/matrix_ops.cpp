// The thinc operations the loaded spaCy pipelines' models run with: NumPy's, but for the matrix product
// their inference makes (each input row against each weight row: x (M x K) times y transposed, y N x K),
// computed here with AVX2/FMA in the calling thread. BLIS, which thinc uses for it otherwise, spends most
// of a short sentence's product on packing the small matrices it gets. Any other product (a transposed x,
// a given output, another dtype or layout, a processor without AVX2/FMA) is NumPy operations' own.
//
// Each output value is one dot product summed in eight lanes, then across them, then the remainder: the
// same value for the same inputs at every call; it differs from BLIS's sum in rounding only.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <pybind11/numpy.h>

#include "elbram.hpp"
#include "kestrum/native/interned_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"

#define KESTRUM_AVX2 __attribute__((target("avx2,fma")))

namespace kestrum::elbram {

namespace {

constexpr const char* kModuleName = "kestrum.modules.nlp.platform.elbram";

bool cpu_has_avx2_fma() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
}

KESTRUM_AVX2 inline float lanes_sum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    __m128 high = _mm_movehdup_ps(s);
    s = _mm_add_ps(s, high);
    high = _mm_movehl_ps(high, s);
    s = _mm_add_ss(s, high);
    return _mm_cvtss_f32(s);
}

// Rows x Cols outputs from Rows rows of a and Cols rows of b (row length k, both contiguous).
template <int Rows, int Cols>
KESTRUM_AVX2 void product_block(const float* a, const float* b, float* c, std::size_t k, std::size_t ldc) {
    __m256 acc[Rows][Cols];
    for (int r = 0; r < Rows; ++r)
        for (int q = 0; q < Cols; ++q) acc[r][q] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8) {
        __m256 x[Rows];
        for (int r = 0; r < Rows; ++r) x[r] = _mm256_loadu_ps(a + r * k + i);
        for (int q = 0; q < Cols; ++q) {
            const __m256 y = _mm256_loadu_ps(b + q * k + i);
            for (int r = 0; r < Rows; ++r) acc[r][q] = _mm256_fmadd_ps(x[r], y, acc[r][q]);
        }
    }
    for (int r = 0; r < Rows; ++r)
        for (int q = 0; q < Cols; ++q) {
            float sum = lanes_sum(acc[r][q]);
            for (std::size_t t = i; t < k; ++t) sum += a[r * k + t] * b[q * k + t];
            c[r * ldc + q] = sum;
        }
}

template <int Cols>
KESTRUM_AVX2 void product_rows(const float* a, const float* b, float* c, std::size_t rows, std::size_t k,
                               std::size_t ldc) {
    switch (rows) {
        case 3: product_block<3, Cols>(a, b, c, k, ldc); break;
        case 2: product_block<2, Cols>(a, b, c, k, ldc); break;
        default: product_block<1, Cols>(a, b, c, k, ldc); break;
    }
}

// c (m x n) = a (m x k) times b (n x k) transposed. The rows of a go in bands of about 24 KiB, which stay
// in the first-level cache while every block of 4 rows of b passes them (a short sentence's rows are one
// band); 3 x 4 accumulators fill the registers with the 3 + 1 operands they need.
KESTRUM_AVX2 void product_nt(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) {
    const std::size_t band = std::max<std::size_t>(3, (24 * 1024 / sizeof(float) / k) / 3 * 3);
    for (std::size_t from = 0; from < m; from += band) {
        const std::size_t to = std::min(m, from + band);
        for (std::size_t j = 0; j < n; j += 4) {
            const std::size_t cols = n - j < 4 ? n - j : 4;
            for (std::size_t i = from; i < to; i += 3) {
                const std::size_t rows = to - i < 3 ? to - i : 3;
                const float* ai = a + i * k;
                const float* bj = b + j * k;
                float* cij = c + i * n + j;
                switch (cols) {
                    case 4: product_rows<4>(ai, bj, cij, rows, k, n); break;
                    case 3: product_rows<3>(ai, bj, cij, rows, k, n); break;
                    case 2: product_rows<2>(ai, bj, cij, rows, k, n); break;
                    default: product_rows<1>(ai, bj, cij, rows, k, n); break;
                }
            }
        }
    }
}

using Matrix = py::array_t<float, py::array::c_style>;

// A float32 C-contiguous, aligned, two-dimensional NumPy array (exactly ndarray): rows can be read as they lie.
bool plain_matrix(const py::handle& value) {
    if (Py_TYPE(value.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
    py::array array = py::reinterpret_borrow<py::array>(value);
    if (array.ndim() != 2 || !array.dtype().equal(py::dtype::of<float>())) return false;
    const int flags = array.flags();
    return (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) && (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

py::object numpy_ops_class() { return py::module_::import("thinc.backends").attr(KS("NumpyOps")); }

// NumpyOps.gemm, read when the class is made (held for the process): every other product goes to it.
PyObject* g_numpy_gemm = nullptr;

py::object pipeline_gemm(const py::object& self, const py::object& x, const py::object& y, const py::object& out,
                         const py::object& trans1, const py::object& trans2) {
    if (cpu_has_avx2_fma() && out.is_none() && !native::py_truthy(trans1) && native::py_truthy(trans2) &&
        plain_matrix(x) && plain_matrix(y)) {
        py::array a = py::reinterpret_borrow<py::array>(x), b = py::reinterpret_borrow<py::array>(y);
        const py::ssize_t m = a.shape(0), k = a.shape(1), n = b.shape(0);
        if (b.shape(1) == k && m > 0 && n > 0 && k > 0) {
            Matrix c({m, n});
            const float* pa = static_cast<const float*>(a.data());
            const float* pb = static_cast<const float*>(b.data());
            float* pc = c.mutable_data();
            {
                py::gil_scoped_release release;
                product_nt(pa, pb, pc, static_cast<std::size_t>(m), static_cast<std::size_t>(n),
                           static_cast<std::size_t>(k));
            }
            return std::move(c);
        }
    }
    return py::handle(g_numpy_gemm)(self, x, y, py::arg("out") = out, py::arg("trans1") = trans1,
                                    py::arg("trans2") = trans2);
}

py::object pipeline_ops_class() {
    py::module_ self = py::module_::import(kModuleName);
    py::object made = py::getattr(self, KS("_PipelineOps"), py::none());
    if (!made.is_none()) return made;
    py::dict body;
    body["__module__"] = kModuleName;
    body["__doc__"] = "thinc's NumPy operations with the inference's matrix product computed by the engine.";
    py::object base = numpy_ops_class();
    if (g_numpy_gemm == nullptr) g_numpy_gemm = py::object(base.attr(KS("gemm"))).release().ptr();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "PipelineOps", py::make_tuple(base), body);
    cls.attr(KS("gemm")) = py::cpp_function(&pipeline_gemm, py::name("gemm"), py::is_method(cls), py::arg("x"),
                                        py::arg("y"), py::kw_only(), py::arg("out") = py::none(),
                                        py::arg("trans1") = false, py::arg("trans2") = false,
                                        "x times y (each transposed when asked), as NumPy operations give it.");
    self.attr(KS("_PipelineOps")) = cls;
    return cls;
}

// The operations instance the pipelines are built with (one per process), or None while the switch is off.
py::object pipeline_ops() {
    py::module_ self = py::module_::import(kModuleName);
    if (!native::switch_on(PyModule_GetDict(self.ptr()), KS("_own_matrix_products").ptr(), true)) return py::none();
    py::object made = py::getattr(self, KS("_pipeline_ops"), py::none());
    if (!made.is_none()) return made;
    made = pipeline_ops_class()();
    self.attr(KS("_pipeline_ops")) = made;
    return made;
}

}  // namespace

py::object built_with_pipeline_ops(const std::function<py::object()>& load) {
    py::object ops = pipeline_ops();
    if (ops.is_none()) return load();
    py::module_ backends = py::module_::import("thinc.backends");
    py::object previous = backends.attr(KS("get_current_ops"))();
    backends.attr(KS("set_current_ops"))(ops);
    py::object built;
    try {
        built = load();
    } catch (...) {
        try {
            backends.attr(KS("set_current_ops"))(previous);
        } catch (py::error_already_set&) {
            // the load's own error is the one raised
        }
        throw;
    }
    backends.attr(KS("set_current_ops"))(previous);
    return built;
}

void bind_matrix_ops(py::module_& m) {
    // False builds the pipelines with thinc's own current operations (BLIS for the matrix products).
    m.attr(KS("_own_matrix_products")) = true;
    m.attr(KS("_PipelineOps")) = py::none();
    m.attr(KS("_pipeline_ops")) = py::none();
    m.def("pipeline_ops", &pipeline_ops,
          "The thinc operations the loaded pipelines' models run with (None while `_own_matrix_products` is off).");
    m.def("built_with_pipeline_ops", [](const py::object& load) { return built_with_pipeline_ops([&] { return load(); }); },
          py::arg("load"), "load() with the pipelines' operations current while it runs (the models it builds keep them).");
}

}  // namespace kestrum::elbram
