// pethra: the name of the command dialect in which the native answering method reads data.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(pethra, m) {
    m.doc() = "The shared constant native_data_access_dialect.";
    m.attr("native_data_access_dialect") = "ORM SQL";
}
