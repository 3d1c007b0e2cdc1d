#pragma once
// Pieces shared by the attempt, the ladder and the native rung.
#include <pybind11/pybind11.h>

#include <string>

namespace kestrum::quavel {

namespace py = pybind11;

struct AnsweringSchema {
    py::object types, attributes, relations, command_type, connector;
    // Set when a connector was given and its schema could not be read.
    py::object failed_connector = py::none();
    py::object failure = py::none();
    bool failed() const { return !failed_connector.is_none(); }
};

std::string connector_label(const py::object& connector);
py::tuple connector_schema(const py::object& entity, const py::object& connector);
py::tuple host_schema(const py::object& self, const py::object& entity, const py::object& redis_db);
// The connector's schema, else (logged with failure_text) the host's own schema; the failure is kept.
AnsweringSchema read_answering_schema(const py::object& self, const py::object& entity, const py::object& connector,
                                      const py::object& redis_db, const char* failure_text);

}  // namespace kestrum::quavel
