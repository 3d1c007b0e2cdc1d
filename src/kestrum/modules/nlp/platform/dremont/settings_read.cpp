// Options of the settings object read from its sections directly (kestrum/native/config_reads.hpp).
#include "cards.hpp"

#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont::cards {

// Both members are built from the same object, so direct reads and calls on the object itself
// consult one configuration.
PlainSettings::PlainSettings(const py::object& config) : config_(config), reads_(config) {}

// An empty optional means the reader answered parser and gave no result of its own; a Value
// without found set means the option is missing. Callers have to tell these two apart.
std::optional<PlainSettings::Value> PlainSettings::read(const char* section, const char* option) const {
    Value out;
    switch (reads_.raw(kestrum::native::interned(section), kestrum::native::interned(option), out.value)) {
        case kestrum::native::PlainConfig::Found::parser: return std::nullopt;
        case kestrum::native::PlainConfig::Found::missing: return out;
        case kestrum::native::PlainConfig::Found::value: out.found = true; return out;
    }
    return std::nullopt;
}

bool PlainSettings::get_boolean(const char* section, const char* option, bool fallback) const {
    std::optional<py::object> got = reads_.typed(kestrum::native::PlainConfig::Kind::boolean,
                                                 kestrum::native::interned(section),
                                                 kestrum::native::interned(option), py::bool_(fallback));
    // Without a typed result, the question goes to the object's own getboolean, with fallback
    // passed by keyword in both directions of the choice.
    if (got) return truthy(*got);
    py::dict kwargs;
    kwargs["fallback"] = py::bool_(fallback);
    return truthy(config_.attr(KS("getboolean"))(section, option, **kwargs));
}

}  // namespace kestrum::dremont::cards
