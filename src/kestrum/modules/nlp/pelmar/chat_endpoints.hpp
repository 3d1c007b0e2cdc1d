#pragma once
// The NL Chat and NL Sentence handlers (routes 1 to 21) and the helpers they share. Handlers are
// registered on their declared endpoints by name; every neighbour is reached at call time.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::pelmar::chat {

namespace py = pybind11;

void set_module(py::module_& m);
py::module_& mod();                                 // pelmar itself
py::object attr(const char* name);                  // a pelmar attribute, read now
// `llm.invoke(messages)` on kelvane's timed hop (kelvane_llm_timeout_seconds), in a copy of the
// request's context: a provider that does not answer frees the worker thread with an error.
py::object timed_llm_invoke(const py::object& llm, const py::object& messages);
py::object record_model(const char* name);          // a record class of the package's models module
[[noreturn]] void http_error(int status, const py::object& detail);
[[noreturn]] void http_error(int status, const std::string& detail);
py::object translated(const char* english);
// 422 as the framework answers a body it refuses: one error whose `loc` is "body" then `location`
// (a member's name, an index in it), with `message`.
[[noreturn]] void invalid_member(const std::vector<py::object>& location, const std::string& message);
// Whether a value is no str or a str with a UTF-8 form (no lone surrogate).
bool has_utf8_form(const py::handle& text);
inline constexpr const char* kNoUtf8Form = "Text must not hold lone surrogates (it has no UTF-8 form)";
// The first row of `model` whose eid equals `eid`, or None.
py::object first_by_eid(const py::object& session, const py::object& model, const py::object& eid);
// Whether an int `key` can be the key of a `model` record on the session's database (a key beyond its
// column's range names none); true for any other value.
bool fits_key(const py::object& session, const py::object& model, const py::object& key);
// session.get(model, key), or None when no record can have the key.
py::object get_by_key(const py::object& session, const py::object& model, const py::object& key);
py::object eq(const py::handle& a, const py::handle& b);
py::object select(const py::handle& what);
std::string text_of(const py::handle& value);

// Whether the current user may change the chat (the host's can_write).
bool may_write(const py::object& record);
// A sentence may be changed by whoever may change a chat holding it (the sentence itself when no
// chat holds it).
bool may_write_sentence(const py::object& sentence);
void require_write_chat(const py::object& chat);
void require_write_sentence(const py::object& sentence);

// Body members that name mapped non-key columns of `model`, each converted to what its column holds;
// 400 naming the column when a value cannot be stored, 422 for a sentence text longer than allowed. `skip` names columns left out.
py::dict assignable_values(const py::object& model, const py::dict& payload,
                           const std::vector<std::string>& skip = {});
// The longest sentence text a client may store or have answered: `[nlp] max_sentence_characters`, read
// now (2000 when missing or not a whole number; 0 or less: no limit).
long long max_sentence_characters();
// 422 naming the limit when `text` (a sentence's text in `field`) is longer than the limit allows.
void check_sentence_length(const char* field, const py::handle& text);
// The same for the sentence-text members of `values` (nl_sentence, nl_asks_sentence).
void check_sentence_lengths(const py::dict& values);
// The record's column values (secret columns left out).
py::dict column_values(const py::object& record);

// The placeholder of a sentence whose answering path is not provided (NotImplementedError).
std::string not_available_placeholder(const py::object& sentence);

// Restores the request locale with its token whatever way the guarded scope is left.
class LocaleGuard {
public:
    explicit LocaleGuard(py::object token) : token_(std::move(token)) {}
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;
    ~LocaleGuard();
    // Restores it now; a failure of the host's reset raises here (the destructor then does nothing).
    void reset_now();

private:
    py::object token_;
    bool done_ = false;
};

// Plain cores.
struct PageItem {
    std::string key;  // the option's search text, lower-cased
    py::ssize_t index;
};
// Filters by `needle` (empty: every item), sorts stably by key; returns the order of the kept items.
std::vector<py::ssize_t> filter_and_sort(std::vector<PageItem> items, const std::string& needle);

void bind_context(py::module_& m);
void bind_content(py::module_& m);
void bind_edits(py::module_& m);
void bind_suggestions(py::module_& m);

}  // namespace kestrum::pelmar::chat
