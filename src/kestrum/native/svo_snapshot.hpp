#pragma once
// The bridge between a parsed document of the language pipeline and the plain parse snapshot of
// svo_core: one array export of the token attributes, the document text sliced by offsets, and
// positions turned back into the document's own tokens.
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "kestrum/native/svo_core.hpp"

namespace kestrum::native::svo {

namespace py = pybind11;

// Releases the GIL around the core's work on long documents; on a sentence the work takes a few
// microseconds, less than handing the GIL over and taking it back.
class LongWorkRelease {
public:
    explicit LongWorkRelease(const ParseSnapshot& snap) {
        if (snap.size() > 256) release_.emplace();
    }

private:
    std::optional<py::gil_scoped_release> release_;
};

// A snapshot of a whole document (a Doc; for a Span or a Token, its document).
ParseSnapshot snapshot_document(const py::handle& doc);

// The document a token, span or document belongs to.
py::object document_of(const py::handle& obj);

// A token's position in its document.
int token_position(const py::handle& token);
std::vector<int> token_positions(const py::handle& tokens);

// The document's tokens at the given positions, as a new list.
py::list tokens_at(const py::handle& doc, const std::vector<int>& positions);
py::list groups_at(const py::handle& doc, const std::vector<std::vector<int>>& groups);

}  // namespace kestrum::native::svo
