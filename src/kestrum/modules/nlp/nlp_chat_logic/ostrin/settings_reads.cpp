// Typed reads of the settings object: from a plain ConfigParser's section dicts (see
// native::PlainConfig) while `_settings_direct` is on, else through the object's own methods.
#include "kestrum/native/config_reads.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "ostrin.hpp"

#include <string>
#include <string_view>

namespace kestrum::ostrin {

namespace {

bool settings_direct() {
    return switch_on("_settings_direct");
}

}  // namespace

// config.<method>(section, option, fallback=fallback) for `method` "getboolean", "getint", "getfloat" or
// "get": what the method gives, or raises (a value the conversion refuses is left to the method).
py::object settings_read(const py::object& config, const char* method, const char* section, const char* option,
                         const py::object& fallback) {
    if (settings_direct()) {
        native::PlainConfig plain(config);
        if (plain.plain()) {
            // The option as the library's optionxform makes it (str.lower; the options named here are ASCII).
            std::string lowered(option);
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            py::str key(lowered);
            std::string_view m(method);
            if (m == "get") {
                py::object value;
                switch (plain.raw(spelled(section), key, value)) {
                    case native::PlainConfig::Found::value: return value;
                    case native::PlainConfig::Found::missing: return fallback;
                    case native::PlainConfig::Found::parser: break;
                }
            } else {
                const auto kind = m == "getboolean" ? native::PlainConfig::Kind::boolean
                                  : m == "getint"   ? native::PlainConfig::Kind::whole
                                                    : native::PlainConfig::Kind::real;
                if (std::optional<py::object> read = plain.typed(kind, spelled(section), key, fallback))
                    return *read;
            }
        }
    }
    return config.attr(spelled(method))(section, option, py::arg("fallback") = fallback);
}

void bind_settings_reads(py::module_& m) {
    native::remember_config_reads();  // configparser's reads as they are at load
    m.attr(KS("_settings_direct")) = true;
}

}  // namespace kestrum::ostrin
