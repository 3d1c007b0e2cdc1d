#pragma once
// Reads of a settings object from the standard library ConfigParser's own section dicts: what its
// `get`, `getboolean`, `getfloat` and `getint` (with a fallback) give, without their calls through
// `_get_conv`, `_get`, `get`, `_unify_values` and a ChainMap, while all of those are the library's own.
#include <pybind11/pybind11.h>

#include <optional>

namespace kestrum::native {

namespace py = pybind11;

// Takes note of configparser's classes and the functions a typed read goes through, as they are now (a
// module calls it when it loads; the first PlainConfig does it otherwise).
void remember_config_reads();

// A settings object, read here only while it is exactly configparser.ConfigParser, each of `get`, `_get`,
// `_get_conv`, `_unify_values`, `optionxform`, `getboolean`, `getfloat`, `getint`, `_convert_to_boolean`
// and `BOOLEAN_STATES` the class's own as noted (none replaced on the class, none shadowed on the
// instance), configparser's `_ChainMap` the one noted, and its interpolation exactly
// configparser.Interpolation (the one that hands values back unchanged) with the noted `before_get`, not
// shadowed on the instance. Otherwise (and for a section whose options are not an exact dict, a value that
// is not a text, a text the conversion refuses) nothing is read here and the caller reads through the
// object's methods, which give or raise what they give or raise.
class PlainConfig {
public:
    explicit PlainConfig(py::handle config);

    // True when the object's reads may be taken here (a read may still leave one to the object).
    bool plain() const { return plain_; }

    enum class Found { parser, missing, value };
    // What `get(section, option)` finds before conversion: `value` (set into `value`), `missing` where it
    // raises NoSectionError or NoOptionError (a read with a fallback gives the fallback), `parser` where
    // the object's own read is left to run. `option` is in lower case (as optionxform makes it).
    Found raw(py::handle section, py::handle option, py::object& value) const;

    enum class Kind { boolean, real, whole };
    // `getboolean`, `getfloat` or `getint(section, option, fallback=fallback)`, or nullopt where the
    // object's method is to be called instead. `option` is in lower case.
    std::optional<py::object> typed(Kind kind, py::handle section, py::handle option, py::handle fallback) const;

private:
    py::object sections_, defaults_, default_section_;
    bool plain_ = false;
};

// settings.getboolean(section, option), with `fallback` when given: read from the parser's own dicts
// (PlainConfig) while `plain` holds, else through the method, which gives or raises what it gives or
// raises. `option` is in lower case.
py::object boolean_setting(const py::object& settings, py::handle section, py::handle option,
                           const py::object* fallback, bool plain);

}  // namespace kestrum::native
