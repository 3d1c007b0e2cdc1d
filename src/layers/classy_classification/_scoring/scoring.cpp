// Class probabilities of one embedding: cosine similarity to every class centroid, then a softmax.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace py = pybind11;

namespace {

// The c_style and forcecast flags convert other dtypes or strided input to contiguous floats,
// which the flat index k * dims + d below relies on.
std::vector<double> score(py::array_t<float, py::array::c_style | py::array::forcecast> vector,
                          py::array_t<float, py::array::c_style | py::array::forcecast> centroids) {
    if (centroids.ndim() != 2 || vector.ndim() != 1 || centroids.shape(1) != vector.shape(0))
        throw py::value_error("the embedding and the class centroids differ in size");
    const auto classes = static_cast<size_t>(centroids.shape(0));
    const auto dims = static_cast<size_t>(vector.shape(0));
    const float* v = vector.data();
    const float* c = centroids.data();
    std::vector<double> out(classes, 0.0);
    {
        // Data pointers and sizes are fetched before this point, so the block touches no Python
        // object while the GIL is released.
        py::gil_scoped_release release;
        double vnorm = 0;
        for (size_t d = 0; d < dims; ++d) vnorm += double(v[d]) * v[d];
        vnorm = std::sqrt(vnorm);
        for (size_t k = 0; k < classes; ++k) {
            double dot = 0, cnorm = 0;
            for (size_t d = 0; d < dims; ++d) {
                dot += double(v[d]) * c[k * dims + d];
                cnorm += double(c[k * dims + d]) * c[k * dims + d];
            }
            double denom = vnorm * std::sqrt(cnorm);
            // A zero vector or centroid has no direction, so it scores 0 instead of dividing by
            // zero; that class still gets a share in the softmax.
            out[k] = denom > 0 ? dot / denom : 0.0;
        }
        // Subtracting the top score makes the largest exponential 1, so total is at least 1 when
        // there are classes; the guard avoids dereferencing end() when there are none. Cosines 1
        // and 0 become 1 and 0.368, then about 0.731 and 0.269.
        double top = classes ? *std::max_element(out.begin(), out.end()) : 0.0;
        double total = 0;
        for (double& x : out) total += (x = std::exp(x - top));
        for (double& x : out) x /= total;
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_scoring, m) {
    m.doc() = "Cosine-to-centroid softmax scoring of the few-shot classifier.";
    m.def("score", &score, py::arg("vector"), py::arg("centroids"),
          "Probabilities (summing to 1, class order) of one embedding against the class centroids.");
}
