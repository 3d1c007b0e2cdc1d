// Binding of the answer-card names, and the small conversions they share.
#include "cards.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::cards {

// Registers the answer-card functions in a fixed order and supplies the conversion of values
// joined to HTML, which accepts str and raises Python's own concatenation TypeError for other
// types.
[[noreturn]] void raise_concat_type_error(const py::handle& value) {
    const std::string type_name = py::str(py::type::handle_of(value).attr(KS("__name__"))).cast<std::string>();
    const std::string message = "can only concatenate str (not \"" + type_name + "\") to str";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// No str() conversion is attempted: the integer 5 raises, naming "int", instead of becoming "5".
// Subclasses of str pass.
std::string concat_text(const py::handle& value) {
    if (!PyUnicode_Check(value.ptr())) raise_concat_type_error(value);
    return utf8(value);
}

void bind_cards(py::module_& m) {
    bind_card_styles(m);
    bind_labels(m);
    bind_badges(m);
    bind_view_content(m);
    bind_card_render(m);
    bind_cause_effect_elements(m);
    bind_cause_effect_chart(m);
}

}  // namespace kestrum::dremont::cards
