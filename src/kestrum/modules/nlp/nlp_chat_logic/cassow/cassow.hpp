#pragma once
// cassow: "apply" sentences, which rework the ordering, grouping or filters of the previous query.
#include <pybind11/pybind11.h>

namespace kestrum::cassow {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_chat_logic.cassow";
inline constexpr const char* kOstrinModule = "kestrum.modules.nlp.nlp_chat_logic.ostrin";

// The keywords string the keyword identification finds in `text`, for the given keyword types.
py::object keywords_in(const py::object& locale, const py::object& text, const py::object& keyword_types,
                       const py::object& synonyms_df, const py::object* threshold);

bool is_keyword(const py::object& word, const py::object& keyword_types, const py::object& locale,
                const py::object& synonyms_df);

void bind_apply(py::module_& m);
void bind_previous(py::module_& m);

}  // namespace kestrum::cassow
