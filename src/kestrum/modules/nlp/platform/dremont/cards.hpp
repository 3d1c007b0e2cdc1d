#pragma once
// Answer cards: the view-content list, the card renderer with its styles and scripts, the support
// labels pass, the answer badges and the cause-effect graph and chart. The cores below work on
// plain text and values, without Python objects; the bind_ functions convert at the boundary.
#include "dremont.hpp"
#include "kestrum/native/config_reads.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::dremont::cards {

// ---- support labels -------------------------------------------------------------------------

inline constexpr std::size_t kPanelLabelCount = 16;
inline constexpr std::size_t kFieldNameCount = 8;

// The panel labels, in the order they are replaced.
extern const std::array<const char*, kPanelLabelCount> kPanelLabels;
// The technical field names as matched, and the text translated for each.
extern const std::array<const char*, kFieldNameCount> kFieldNames;
extern const std::array<const char*, kFieldNameCount> kFieldNameTexts;

// The translations of one request: panel labels and field names, in table order, as UTF-8.
struct LabelTranslations {
    std::array<std::string, kPanelLabelCount> labels;
    std::array<std::string, kFieldNameCount> fields;
};

// Replaces the panel labels and field names of `html` by their translations. Only text outside
// tags, comments and pre/code/script/style elements is rewritten; each text run is matched on its
// own (its start counts as the start of the content). Case is ignored as Python's re.IGNORECASE
// does for str patterns; whitespace and word characters are Unicode's.
std::string localize_labels(std::string_view html, const LabelTranslations& translations);

// Fetches the 24 translations through the module's `_` (GIL held). A translation that is not a
// str raises TypeError.
LabelTranslations fetch_label_translations();

// ---- badges ---------------------------------------------------------------------------------

enum class Level { Green = 0, Yellow = 1, Orange = 2, Red = 3 };
const char* level_name(Level level);
const char* level_color(Level level);

// A badge's computed content: its level and the value shown in its title.
struct BadgeValue {
    Level level = Level::Red;
    std::string shown;     // "85", "n/a", "12,000"
    bool percent = false;  // the confidence badge writes a percent sign after the value
};

struct BadgeSet {
    std::optional<BadgeValue> confidence;
    std::optional<BadgeValue> tokens;
};

// The HTML of the badges ("" when there is none), given the translated titles.
std::string badges_html(const BadgeSet& badges, std::string_view confidence_title,
                        std::string_view tokens_title);

// Computes the badges of one card mapping with the given thresholds mapping (GIL held); raises as
// the same arithmetic on Python values would.
BadgeSet compute_badges(const py::handle& card, const py::handle& thresholds);

// Thresholds read from a settings object, defaults on any failure.
py::dict resolve_thresholds(const py::object& config);

// Reads of a settings object: from its sections directly while it is the standard library's
// ConfigParser with its own reads and the interpolation that changes nothing (the values, failures
// and fallbacks those reads give; see kestrum/native/config_reads.hpp), else through its methods.
class PlainSettings {
public:
    explicit PlainSettings(const py::object& config);

    struct Value {
        bool plain = true;   // false: read it through the settings object's methods
        bool found = false;  // false: the library's read raises NoSectionError or NoOptionError
        py::object value;    // the raw value (a text, or None for an option without one)
    };
    // The raw value `get(section, option)` gives before conversion, or nullopt when it must be read
    // through the object's methods. `option` is in lower case.
    std::optional<Value> read(const char* section, const char* option) const;
    // `getboolean(section, option, fallback=fallback)`, raising what it raises.
    bool get_boolean(const char* section, const char* option, bool fallback) const;

private:
    py::object config_;
    kestrum::native::PlainConfig reads_;
};

// ---- styles and scripts ---------------------------------------------------------------------

std::string_view carousel_styles();
std::string_view flipping_card_styles();
std::string_view flipping_card_resizing_scripts();

struct InitActions {
    bool optimize = false;
    bool minimize = false;
    bool maximize = false;
};
// The script blocks that size one card, `card_id` written as given (a decimal number).
std::string initialization_scripts(std::string_view card_id, const InitActions& actions);
// Reads the three known actions from any container (`in`).
InitActions read_actions(const py::handle& actions);

// ---- binding --------------------------------------------------------------------------------

void bind_card_styles(py::module_& m);
void bind_labels(py::module_& m);
void bind_badges(py::module_& m);
void bind_view_content(py::module_& m);
void bind_card_render(py::module_& m);
void bind_cause_effect_elements(py::module_& m);
void bind_cause_effect_chart(py::module_& m);

// Binds every answer-card name above, in dependency order.
void bind_cards(py::module_& m);

// Raises TypeError as `str + value` does when `value` is not a str.
[[noreturn]] void raise_concat_type_error(const py::handle& value);
// The UTF-8 text of a value that is concatenated to HTML (must be a str).
std::string concat_text(const py::handle& value);

inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

inline py::object item(const py::handle& mapping, const char* key) {
    return steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}

}  // namespace kestrum::dremont::cards
