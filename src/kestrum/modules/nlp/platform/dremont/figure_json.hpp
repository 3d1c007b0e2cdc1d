#pragma once
// Figures the engine draws from its own data, written as the JSON and the <div> that Plotly's offline
// writer gives for them, without building Plotly's validated objects. Values are written the way
// Plotly's validators and its JSON encoder leave them (a property's keys in name order with a trace's
// type last, texts of numbers as their str(), numpy scalars as Python numbers, NaN and infinities as
// null, '<', '>' and '/' escaped); a value of any other kind throws NotPlain and the caller draws the
// figure through Plotly instead.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::dremont::figure {

namespace py = pybind11;

// A value the plain writer does not write as Plotly would: the figure goes through Plotly.
struct NotPlain {};

// Whether the module's `_figure_json_direct` switch is on (missing: on).
bool direct_enabled();

// JSON texts of single values.
std::string json_text(std::string_view utf8);     // a JSON string of UTF-8 text
std::string json_str(const py::handle& text);     // a Python str (NotPlain for anything else)
std::string json_number(double v);                // repr() of a float, null for NaN and infinities
std::string json_data(const py::handle& value);   // a data value: None, bool, int, float, str, numpy scalar,
                                                  // list or tuple of those
std::string json_label(const py::handle& value);  // a text property: str, or str() of an int or float
std::string json_text_array(const py::handle& values);  // a text array: each item str() unless str or None

// One Plotly object: properties written in name order, None values left out.
class Object {
  public:
    Object& put(std::string key, std::string json);
    Object& put_label(std::string key, const py::handle& value);  // left out when None
    bool has(std::string_view key) const;
    std::string render(std::string_view type = {}) const;  // with a trace's "type" last when given

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// The named colour scale as Plotly expands it, as JSON (kept per name).
const std::string& colorscale_json(const char* name);

// The div `plotly.offline.plot(fig, output_type="div", include_plotlyjs=False)` writes for a figure
// of this data and layout (both JSON, the layout without its template, which is put in its place),
// with a fresh div id.
std::string offline_div(const std::string& data_json, const Object& layout);

// uuid4().hex of a fresh id of `uuid4`: made here as the uuid module's own uuid4 makes it (16 bytes of the
// system's random source, the version and variant bits set) while `uuid4` is that function, else asked of it.
std::string uuid4_hex(const py::handle& uuid4);

}  // namespace kestrum::dremont::figure
