// Answer indicator badges of a card's header bar: confidence and token savings-consumption,
// coloured green, yellow, orange or red by the configured thresholds.
//
// Values are the card's own Python numbers. Floats and ints take a C++ path; any other number
// type (Decimal, NumPy scalars) goes through the interpreter's operators, so comparisons, rounding
// and failures are exactly those of the same Python expressions.
#include "cards.hpp"
#include "kestrum/native/interned_text.hpp"

#include <cmath>
#include <limits>

namespace kestrum::dremont::cards {

namespace {

// Turns a card's confidence and token counts into coloured HTML badges in two steps that share a
// BadgeSet. compute_badges reads the card and picks a level and a text for each badge; badges_html
// then writes the markup without touching Python objects. resolve_thresholds supplies the dict of
// limits for the first step, so its keys must match those looked up in confidence_badge and
// token_badge. A card value that is absent gives no badge, not a red one. The binding translates
// the titles between the two steps, for the badges that exist.
constexpr const char* kBadgeStyle =
    "height:24px; min-width:24px; padding:0 4px; border-radius:6px; display:inline-flex; align-items:center; "
    "justify-content:center; font-size:12px; line-height:1; cursor:default;";

// One configurable limit: `setting` is its name in the configuration and `key` its name in the
// resolved dict. `real` selects float or int and decides which of the two defaults counts; the
// other is ignored.
struct Threshold {
    const char* setting;
    const char* key;
    bool real;
    double real_default;
    long long int_default;
};

// With the token defaults, a net of 10000 or more is green, 0 to 9999 yellow, -10000 to -1 orange,
// and -10001 red.
constexpr std::array<Threshold, 6> kThresholds = {{
    {"answer_confidence_high_threshold", "confidence_high", true, 0.85, 0},
    {"answer_confidence_medium_threshold", "confidence_medium", true, 0.7, 0},
    {"answer_confidence_low_threshold", "confidence_low", true, 0.5, 0},
    {"token_savings_consumption_high_threshold", "tokens_high", false, 0, 10000},
    {"token_savings_consumption_medium_threshold", "tokens_medium", false, 0, 0},
    {"token_savings_consumption_low_threshold", "tokens_low", false, 0, -10000},
}};

bool py_ge(const py::handle& a, const py::handle& b) {
    // A rich comparison may return any object, not just a bool, so its truth is taken separately.
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GE)));
}

// A plain number read without the interpreter: an exact int (within 64 bits) or a float.
struct Plain {
    // While this is false the other fields carry no value, and the caller has to use the
    // interpreter's operators.
    bool ok = false;
    bool integer = false;
    long long i = 0;
    // Filled for ints too, so that an int can be compared with a float.
    double d = 0;
};

// The checks accept subclasses, so a Python bool reads as the int 0 or 1.
Plain plain(const py::handle& value) {
    Plain out;
    PyObject* p = value.ptr();
    if (PyFloat_Check(p)) {
        out.ok = true;
        out.d = PyFloat_AS_DOUBLE(p);
    } else if (PyLong_Check(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        // -1 is both a valid value and the error signal, so the error indicator has to decide.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An int beyond 64 bits stays not ok and is left to Python's unlimited arithmetic.
        if (overflow) return out;
        out.ok = out.integer = true;
        out.i = v;
        out.d = static_cast<double>(v);
    }
    return out;
}

bool plain_ge(const Plain& a, const Plain& b) {
    // Two ints are compared as ints because a double cannot hold every large one: 9007199254740993
    // would become 9007199254740992 and seem equal to it.
    if (a.integer && b.integer) return a.i >= b.i;
    return a.d >= b.d;
}

// The limits are tried from high to low and the first one reached wins: 0.7 against 0.85, 0.7 and
// 0.5 is yellow. The quick path needs all four numbers to be plain; a single Decimal sends every
// comparison to the interpreter. NaN reaches no limit and ends as red.
Level level_of(const py::handle& value, const py::handle& high, const py::handle& medium, const py::handle& low) {
    const Plain v = plain(value), h = plain(high), m = plain(medium), l = plain(low);
    if (v.ok && h.ok && m.ok && l.ok) {
        if (plain_ge(v, h)) return Level::Green;
        if (plain_ge(v, m)) return Level::Yellow;
        if (plain_ge(v, l)) return Level::Orange;
        return Level::Red;
    }
    if (py_ge(value, high)) return Level::Green;
    if (py_ge(value, medium)) return Level::Yellow;
    if (py_ge(value, low)) return Level::Orange;
    return Level::Red;
}

// format(n, ",")
std::string group_thousands(long long n) {
    const bool negative = n < 0;
    // Work on the magnitude as unsigned so that the smallest value keeps its digits.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string digits = std::to_string(magnitude);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (negative) out += '-';
    // The first group takes the digits left over from groups of three: 1234567 starts with "1" and
    // becomes "1,234,567". For 123456 the remainder is 0 and must count as 3, or the text would
    // start with a comma.
    const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out.append(digits, 0, lead);
    for (std::size_t i = lead; i < digits.size(); i += 3) {
        out += ',';
        out.append(digits, i, 3);
    }
    return out;
}

// A missing key and a stored None both come back as None, which compute_badges treats as no value.
// Cards that are not dicts are asked through their own `get`.
py::object get_key(const py::handle& mapping, const char* key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
        return v ? py::reinterpret_borrow<py::object>(v) : py::none();
    }
    return mapping.attr(KS("get"))(key);
}

// The level is taken from the raw value and the text from the rounded percentage, so 0.849 against
// a high limit of 0.85 shows 85% and is still yellow.
BadgeValue confidence_badge(const py::handle& confidence, const py::handle& thresholds) {
    py::object high = item(thresholds, "confidence_high");
    py::object medium = item(thresholds, "confidence_medium");
    py::object low = item(thresholds, "confidence_low");
    BadgeValue out;
    out.level = level_of(confidence, high, medium, low);
    out.percent = true;
    const Plain v = plain(confidence);
    if (v.ok && !v.integer) {
        if (std::isnan(v.d)) {
            // Unknown: red (no comparison holds) and no number to show.
            out.shown = "n/a";
            out.percent = false;
            return out;
        }
        const double scaled = v.d * 100;
        // A finite value can also end here, since 1e307 times 100 exceeds the range of a double.
        if (std::isinf(scaled)) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
            throw py::error_already_set();
        }
        // In the default rounding mode nearbyint takes halves to the even neighbour, as Python's
        // round does: 0.125 gives 12.5 and shows 12. Passing through a Python int prints whole
        // digits, with no exponent and no "-0".
        out.shown = py::str(py::int_(py::float_(std::nearbyint(scaled)))).cast<std::string>();
        return out;
    }
    // Within these bounds the product with 100 fits in 64 bits; larger ints fall through to the
    // interpreter. A confidence of 1 shows 100.
    if (v.ok && v.integer && v.i > -92233720368547758LL && v.i < 92233720368547758LL) {
        out.shown = std::to_string(v.i * 100);
        return out;
    }
    // Other numbers: the interpreter's arithmetic; a NaN of another type is also unknown.
    if (truthy(steal(PyObject_RichCompare(confidence.ptr(), confidence.ptr(), Py_NE)))) {
        out.shown = "n/a";
        out.percent = false;
        return out;
    }
    py::object scaled = steal(PyNumber_Multiply(confidence.ptr(), py::int_(100).ptr()));
    // Called with one argument, round gives an int for a Decimal, so Decimal("0.856") shows 86
    // with no decimals.
    py::object rounded = py::module_::import("builtins").attr(KS("round"))(scaled);
    out.shown = str_utf8(rounded);
    return out;
}

// The counts must come as saved input, saved output, consumed input, consumed output, since the
// position alone decides the sign. 64-bit arithmetic is tried first, and whatever it cannot
// represent is computed again from the original objects.
BadgeValue token_badge(const std::array<py::object, 4>& counts, const py::handle& thresholds) {
    // (saved_in or 0) + (saved_out or 0) - ((consumed_in or 0) + (consumed_out or 0)), then int()
    bool all_int = true;
    long long values[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4; ++k) {
        // None keeps the zero already in its slot.
        if (counts[k].is_none()) continue;
        const Plain v = plain(counts[k]);
        if (!(v.ok && v.integer)) {
            all_int = false;
            break;
        }
        values[k] = v.i;
    }
    py::object net_object;
    long long net = 0;
    bool net_plain = false;
    if (all_int) {
        long long saved = 0, consumed = 0;
        // The builtins return true on overflow, and the chain stops there, leaving the exact sum
        // to the interpreter.
        if (!__builtin_add_overflow(values[0], values[1], &saved) &&
            !__builtin_add_overflow(values[2], values[3], &consumed) &&
            !__builtin_sub_overflow(saved, consumed, &net)) {
            net_plain = true;
        }
    }
    if (!net_plain) {
        // Like Python's `or`, replaces every falsy value, so None and 0.0 both become the int 0.
        auto or_zero = [](const py::object& v) -> py::object { return truthy(v) ? v : py::int_(0); };
        py::object saved = steal(PyNumber_Add(or_zero(counts[0]).ptr(), or_zero(counts[1]).ptr()));
        py::object consumed = steal(PyNumber_Add(or_zero(counts[2]).ptr(), or_zero(counts[3]).ptr()));
        // Conversion to int cuts toward zero before the level is chosen: -0.5 becomes 0, which is
        // yellow under the default limits.
        net_object = steal(PyNumber_Long(steal(PyNumber_Subtract(saved.ptr(), consumed.ptr())).ptr()));
    }
    py::object high = item(thresholds, "tokens_high");
    py::object medium = item(thresholds, "tokens_medium");
    py::object low = item(thresholds, "tokens_low");
    BadgeValue out;
    if (net_plain) {
        net_object = py::int_(net);
        out.level = level_of(net_object, high, medium, low);
        out.shown = group_thousands(net);
    } else {
        out.level = level_of(net_object, high, medium, low);
        out.shown = utf8(steal(PyObject_Format(net_object.ptr(), py::str(",").ptr())));
    }
    return out;
}

void append_badge(std::string& out, const BadgeValue& badge, std::string_view title, const char* emoji) {
    const char* color = level_color(badge.level);
    out += "<span class=\"dw-answer-indicator ";
    // Four levels share two classes: yellow counts as green here, and only the inline colours tell
    // all four apart.
    out += (badge.level == Level::Green || badge.level == Level::Yellow) ? "dw-indicator-green" : "dw-indicator-nongreen";
    out += "\" title=\"";
    out += title;
    out += ": ";
    out += badge.shown;
    out += badge.percent ? "%\" style=\"" : "\" style=\"";
    out += kBadgeStyle;
    out += " background:";
    out += color;
    // Two more hex digits make an eight-digit colour whose last pair is the opacity: "#52c41a40"
    // is the text colour at about a quarter strength.
    out += "40; color:";
    out += color;
    out += ";\">";
    out += emoji;
    out += "</span>";
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Green: return "green";
        case Level::Yellow: return "yellow";
        case Level::Orange: return "orange";
        case Level::Red: break;
    }
    return "red";
}

// Each colour must keep the six-digit hex form, because append_badge adds opacity digits to it.
const char* level_color(Level level) {
    switch (level) {
        case Level::Green: return "#52c41a";
        case Level::Yellow: return "#fadb14";
        case Level::Orange: return "#fa8c16";
        case Level::Red: break;
    }
    return "#f5222d";
}

BadgeSet compute_badges(const py::handle& card, const py::handle& thresholds) {
    BadgeSet out;
    py::object confidence = get_key(card, "answer_confidence");
    if (!confidence.is_none()) out.confidence = confidence_badge(confidence, thresholds);
    std::array<py::object, 4> counts = {get_key(card, "saved_input_tokens"), get_key(card, "saved_output_tokens"),
                                        get_key(card, "consumed_input_tokens"), get_key(card, "consumed_output_tokens")};
    // One count that is not None is enough: four zeros give a badge showing 0, four Nones give no
    // badge.
    bool any = false;
    for (const auto& c : counts) any |= !c.is_none();
    if (any) out.tokens = token_badge(counts, thresholds);
    return out;
}

std::string badges_html(const BadgeSet& badges, std::string_view confidence_title, std::string_view tokens_title) {
    if (!badges.confidence && !badges.tokens) return {};
    std::string out = "<span style=\"display:inline-flex; align-items:center; gap:4px; margin-left:8px;\">";
    if (badges.confidence) append_badge(out, *badges.confidence, confidence_title, "\xF0\x9F\x8E\xAF");
    if (badges.tokens) append_badge(out, *badges.tokens, tokens_title, "\xF0\x9F\x92\xB0");
    out += "</span>";
    return out;
}

// Each setting is resolved in its own try block, so one bad value falls back to its default
// without affecting the others.
py::dict resolve_thresholds(const py::object& config) {
    py::dict out;
    const PlainSettings settings(config);
    for (const Threshold& t : kThresholds) {
        py::object value;
        try {
            std::optional<PlainSettings::Value> raw = settings.read("nlp", t.setting);
            if (!raw) {
                // Without an answer from the plain read, the settings object's own typed getter
                // decides.
                value = config.attr(t.real ? "getfloat" : "getint")("nlp", t.setting);
            } else if (!raw->found) {
                value = t.real ? py::object(py::float_(t.real_default)) : py::object(py::int_(t.int_default));
            } else {
                // The conversion the library's typed read applies: float() or int() of the raw value.
                PyObject* conv = t.real ? reinterpret_cast<PyObject*>(&PyFloat_Type) : reinterpret_cast<PyObject*>(&PyLong_Type);
                value = steal(PyObject_CallOneArg(conv, raw->value.ptr()));
            }
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // instead of turning into a default.
            if (!e.matches(PyExc_Exception)) throw;
            value = t.real ? py::object(py::float_(t.real_default)) : py::object(py::int_(t.int_default));
        }
        out[t.key] = value;
    }
    return out;
}

void bind_badges(py::module_& m) {
    m.def("_resolve_answer_indicator_thresholds", &resolve_thresholds, py::arg("dw_config"),
          "The six badge thresholds of section nlp of the settings object; the default for any that is "
          "missing or does not convert.");
    m.def(
        "_answer_indicator_level",
        [](py::object value, py::object high, py::object medium, py::object low) {
            return level_name(level_of(value, high, medium, low));
        },
        py::arg("value"), py::arg("high"), py::arg("medium"), py::arg("low"),
        "\"green\" at or above high, \"yellow\" at or above medium, \"orange\" at or above low, else \"red\".");
    m.def(
        "render_answer_indicator_badges",
        [](py::object card, py::object thresholds) {
            const BadgeSet badges = compute_badges(card, thresholds);
            std::string confidence_title, tokens_title;
            // Titles are looked up only for badges that will be drawn; badges_html ignores the
            // empty one.
            if (badges.confidence) confidence_title = concat_text(translate("Confidence"));
            if (badges.tokens) tokens_title = concat_text(translate("Token Savings-Consumption"));
            return to_py(badges_html(badges, confidence_title, tokens_title));
        },
        py::arg("dw_render_view_content"), py::arg("indicator_thresholds"),
        "The confidence and token badges of one card (empty text when it has neither value).");
}

}  // namespace kestrum::dremont::cards
