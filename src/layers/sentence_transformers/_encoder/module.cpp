/*
 * Sets the Python module's docstring and registers its bindings through bind_encoder, inside
 * module_init.
 */
#include "encoder.hpp"
#include "kestrum/native/py_bridge.hpp"

PYBIND11_MODULE(_encoder, m) {
    kestrum::native::module_init([&] {
        m.doc() = "BERT sentence encoder: WordPiece tokenising and the forward pass in C++.";
        kestrum::encoder::bind_encoder(m);
    });
}
