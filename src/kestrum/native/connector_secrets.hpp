#pragma once
// A DB connector's password kept out of the texts that are logged or answered: the forms it may take
// in an error text (as stored, revealed when sealed, URL-encoded) and their masking. Call with the GIL.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kestrum::native {

// The non-empty forms of the connector's password, longest first, so that no form leaves a part of a
// longer one behind; none when it has no password.
std::vector<std::string> connector_password_forms(const pybind11::object& connector);

// `text` with every occurrence of every form replaced by "***".
std::string mask_password_forms(std::string text, const std::vector<std::string>& forms);

// str(error) masked.
std::string masked_error_text(const pybind11::handle& error, const std::vector<std::string>& forms);

// The error as it may be logged: itself when its text holds no form of the password, else an error of
// the same type (or a plain Exception when that type cannot be made from one text) with it masked.
pybind11::object loggable_connector_error(const pybind11::object& error, const std::vector<std::string>& forms);

}  // namespace kestrum::native
