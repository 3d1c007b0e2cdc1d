#pragma once
// Binding helpers shared by the query text, mutability and DataFrame feature files.
#include "tamberl.hpp"

#include <string>
#include <vector>

#include "kestrum/native/sql_text.hpp"

namespace kestrum::tamberl {

// The UTF-8 text of a str argument. Anything else fails the way the interpreter fails when the text
// methods are called on it: `first_method` is called with `method_args` (e.g. "strip" with no
// arguments, or "replace"), so an int raises AttributeError and bytes raise TypeError.
std::string text_argument(const py::handle& value, const char* first_method, const py::tuple& method_args = py::tuple());

// Fill in the upper-case forms of the words with non-ASCII characters with str.upper. Needs the GIL.
void fill_unicode_upper(native::sql_text::Words& words);

// Cut a text into clause words (strip, space out brackets and commas, split at whitespace) with
// upper-case forms as str.upper gives them. Takes the GIL only for non-ASCII words.
native::sql_text::Words clause_words_of(const std::string& text);

// The str items of an iterable, in order (other items can never equal a word and are skipped).
std::vector<std::string> text_items(const py::handle& iterable);

// dw_extract_variable_segments_from_query_section: the {"variable_name", "function"} records of the
// first select-like section of a command.
py::list variable_segments(const py::object& sql);

}  // namespace kestrum::tamberl
