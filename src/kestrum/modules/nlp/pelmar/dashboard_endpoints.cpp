// The host dashboard's endpoints and the reporting pages' grids: the catalogue of chart panels, the
// seeding of a dashboard tab with them, the pinning of a chat's sentence charts to named tabs, and
// each reporting page's static grid with its layout entry seeded into the view preferences.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat_endpoints.hpp"
#include "kestrum/native/fuzzy_py.hpp"
#include "kestrum/native/lazy_text.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/py_text.hpp"
#include "pelmar.hpp"
#include "view_preferences.hpp"

namespace kestrum::pelmar {

using namespace pybind11::literals;

namespace {

constexpr const char* kDefaultTab = "Kestrum Reporting";
constexpr const char* kUnusable = "views_preferences.json cannot be read or parsed; nothing was changed";
constexpr const char* kSentenceModel = "kestrum:nlsentence:";

// What one request may put into the shared document: the entries of its lists and the length of a tab
// name (in characters, as stored). Beyond them the request is refused (422) before anything is read.
constexpr py::ssize_t kMaxTabNamesPerRequest = 20;
constexpr py::ssize_t kMaxSentencesPerRequest = 50;
constexpr py::ssize_t kMaxTabNameLength = 200;

using chat::attr;
using chat::http_error;

bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()); }
bool is_integer(const py::handle& value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

py::object get(const py::dict& d, const char* key) {
    PyObject* found = PyDict_GetItemWithError(d.ptr(), py::str(key).ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

// 422 for a tab name longer than one request may store.
void check_tab_name_length(const py::handle& name) {
    if (py::len(name) > static_cast<std::size_t>(kMaxTabNameLength))
        http_error(422, "a tab name may be at most " + std::to_string(kMaxTabNameLength) + " characters long");
}

// ---- the dashboard's tabs in the document

// "user:all" -> "__dashboard__" (both inserted when missing) -> its "tabs" list (null when absent),
// every tab an object.
struct Dashboard {
    py::dict board;
    py::object tabs;  // the list; a null object while "tabs" is absent
};

Dashboard dashboard_of(py::object& document) {
    py::dict user_all = prefs::member_object(document, "user:all", [] { return py::dict(); });
    Dashboard out;
    out.board = prefs::member_object(user_all, "__dashboard__", [] {
        py::dict board;
        board["tabs"] = py::list();
        return board;
    });
    py::object tabs = get(out.board, "tabs");
    if (tabs) {
        if (!PyList_Check(tabs.ptr())) throw prefs::Misshapen{};
        for (py::handle tab : tabs) {
            if (!PyDict_Check(tab.ptr())) throw prefs::Misshapen{};
        }
        out.tabs = tabs;
    }
    return out;
}

// The tabs by the key the lookup compares: each tab's name as stored (exact) or stripped and
// lower-cased (folded), the first tab of a key winning; a name that is not text matches nothing. Built
// once for a change and kept up to date as tabs are appended, so that finding the tab of each name costs
// one look whatever the number of tabs.
class TabIndex {
public:
    TabIndex(const Dashboard& board, bool fold) : fold_(fold) {
        if (!board.tabs) return;
        std::size_t i = 0;
        for (py::handle tab : board.tabs) {
            py::object name = get(py::reinterpret_borrow<py::dict>(tab), "name");
            if (!name) {
                // The folded lookup takes an absent name as ""; the exact one matches it with nothing.
                if (fold_) first_.emplace(std::u32string(), i);
            } else if (is_text(name)) {
                first_.emplace(key_of(name), i);
            }
            ++i;
        }
    }

    std::u32string key_of(const py::handle& name) const {
        std::u32string text = kestrum::native::fuzzy::u32_of(name.ptr());
        return fold_ ? prefs::folded(text) : text;
    }

    std::optional<std::size_t> find(const std::u32string& wanted) const {
        auto found = first_.find(wanted);
        if (found == first_.end()) return std::nullopt;
        return found->second;
    }

    void appended(const std::u32string& key, std::size_t index) { first_.emplace(key, index); }

private:
    bool fold_;
    std::unordered_map<std::u32string, std::size_t> first_;
};

// The tab found under `wanted`, or a new one named `name` appended to the tabs (and to the index).
py::dict tab_named(Dashboard& board, TabIndex& index, const std::u32string& wanted, const py::str& name) {
    if (auto found = index.find(wanted)) {
        py::object tab = py::reinterpret_borrow<py::list>(board.tabs)[*found];
        return py::reinterpret_borrow<py::dict>(tab);
    }
    py::dict tab;
    tab["id"] = prefs::new_identifier();
    tab["name"] = name;
    tab["module"] = "dashboard";
    tab["cells"] = py::list();
    if (!board.tabs) {
        board.tabs = py::list();
        board.board["tabs"] = board.tabs;
    }
    py::list tabs = py::reinterpret_borrow<py::list>(board.tabs);
    tabs.append(tab);
    index.appended(index.key_of(name), py::len(tabs) - 1);
    return tab;
}

// What the placement reads of a tab's cells: their models (text ones; an absent model is "") and the
// largest row (absent rows count 0; -1 without cells). Misshapen for cells that are not a list of
// objects or a row that is not an integer.
struct TabCells {
    std::vector<std::string> models;
    long long last_row = -1;
};

TabCells cells_of(const py::dict& tab) {
    TabCells out;
    py::object cells = get(tab, "cells");
    if (!cells) return out;
    if (!PyList_Check(cells.ptr())) throw prefs::Misshapen{};
    bool any = false;
    for (py::handle cell : cells) {
        if (!PyDict_Check(cell.ptr())) throw prefs::Misshapen{};
        py::dict record = py::reinterpret_borrow<py::dict>(cell);
        py::object model = get(record, "model");
        if (!model) {
            out.models.emplace_back();
        } else if (is_text(model)) {
            out.models.push_back(kestrum::native::utf8_of(model));
        }
        long long row = 0;
        if (py::object value = get(record, "row")) {
            if (!is_integer(value)) throw prefs::Misshapen{};
            int overflow = 0;
            row = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow != 0) throw prefs::Misshapen{};
        }
        out.last_row = any ? std::max(out.last_row, row) : row;
        any = true;
    }
    return out;
}

py::list cells_list(py::dict& tab) {
    py::object cells = get(tab, "cells");
    if (cells) return py::reinterpret_borrow<py::list>(cells);
    py::list made;
    tab["cells"] = made;
    return made;
}

py::dict chart_cell(const py::object& model, const py::object& chart_url, const py::object& chart_title, long long row,
                    long long col) {
    py::dict cell;
    cell["id"] = prefs::new_identifier();
    cell["model"] = model;
    cell["source_type"] = "plotly_chart";
    cell["chart_url"] = chart_url;
    cell["chart_title"] = chart_title;
    cell["row"] = row;
    cell["col"] = col;
    cell["view_type"] = py::none();
    cell["html_style"] = "";
    cell["min_width"] = py::none();
    cell["max_width"] = py::none();
    cell["min_height"] = py::none();
    cell["max_height"] = py::none();
    return cell;
}

// ---- the chart panels

py::dict list_dashboard_chart_panels() {
    py::dict out;
    out["panels"] = attr("_DASHBOARD_CHART_PANELS");
    return out;
}

py::dict seed_dashboard_charts(py::dict body) {
    py::object tab_name = get(body, "tab_name");
    if (!tab_name) {
        tab_name = py::str(kDefaultTab);
    } else if (!is_text(tab_name)) {
        http_error(400, "tab_name must be a string");
    } else {
        check_tab_name_length(tab_name);
    }

    py::list catalogue = attr("_DASHBOARD_CHART_PANELS");
    py::list wanted;  // models, in placement order
    py::object requested = get(body, "panel_models");
    if (requested && !requested.is_none()) {
        if (!PyList_Check(requested.ptr())) http_error(400, "panel_models must be a list of texts");
        for (py::handle entry : requested) {
            if (!entry.is_none() && !is_text(entry)) http_error(400, "panel_models must be a list of texts");
        }
        wanted = py::reinterpret_borrow<py::list>(requested);
    }
    if (py::len(wanted) == 0) {
        for (py::handle panel : catalogue) wanted.append(py::object(panel["model"]));
    }

    py::dict by_model;
    for (py::handle panel : catalogue) {
        py::object model = panel["model"];
        by_model[model] = panel;
    }
    std::vector<py::object> panels;
    std::vector<std::string> models;
    for (py::handle entry : wanted) {
        if (entry.is_none() || !by_model.contains(entry)) continue;
        panels.push_back(by_model[entry]);
        models.push_back(kestrum::native::utf8_of(entry));
    }
    if (panels.empty()) http_error(400, "No matching chart panels found");

    const py::str name = py::reinterpret_borrow<py::str>(tab_name);
    const std::u32string key = kestrum::native::fuzzy::u32_of(name.ptr());
    long long added = 0;
    py::ssize_t total = 0;
    prefs::Outcome outcome = prefs::update([&](py::object& document) {
        Dashboard board = dashboard_of(document);
        TabIndex index(board, false);
        py::dict tab = tab_named(board, index, key, name);
        TabCells existing = cells_of(tab);
        std::vector<prefs::Placement> placed = prefs::place_cells(existing.models, models, existing.last_row, 2);
        py::list cells = cells_list(tab);
        for (const prefs::Placement& p : placed) {
            const py::object& panel = panels[p.item];
            cells.append(chart_cell(panel["model"], panel["chart_url"], panel["chart_title"], p.row, p.col));
        }
        added = static_cast<long long>(placed.size());
        total = py::len(cells);
        return true;
    });
    if (outcome == prefs::Outcome::unusable) http_error(409, kUnusable);

    py::dict out;
    out["status"] = "ok";
    out["tab_name"] = name;
    out["added"] = added;
    out["total_cells_in_tab"] = total;
    return out;
}

// ---- chat sentences on tabs

py::dict list_nlchat_dashboard_sentences(py::object nl_chat_eid, py::object session) {
    py::object record = chat::get_by_key(session, attr("NLChat"), nl_chat_eid);
    if (record.is_none()) http_error(404, "NLChat not found");
    py::list sentences;
    for (py::handle sentence : record.attr("has_nl_sentence")) {
        py::dict item;
        item["eid"] = sentence.attr("eid");
        item["title"] = sentence.attr("dc_title")();
        sentences.append(item);
    }
    py::dict out;
    out["sentences"] = sentences;
    return out;
}

// The eids as the body gives them (absent or null: none); 400 unless a list of numbers and nulls.
py::list sentence_eids_of(const py::dict& body) {
    py::object value = get(body, "sentence_eids");
    if (!value || value.is_none()) return py::list();
    if (!PyList_Check(value.ptr())) http_error(400, "sentence_eids must be a list of integers");
    if (py::len(value) > kMaxSentencesPerRequest)
        http_error(422, "sentence_eids may hold at most " + std::to_string(kMaxSentencesPerRequest) + " entries");
    for (py::handle entry : value) {
        if (entry.is_none() || is_integer(entry)) continue;
        if (PyFloat_Check(entry.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(entry.ptr()))) continue;
        http_error(400, "sentence_eids must be a list of integers");
    }
    return py::reinterpret_borrow<py::list>(value);
}

// The tab names kept: texts with something besides white space, stripped (absent or null: none).
std::vector<py::str> tab_names_of(const py::dict& body) {
    std::vector<py::str> out;
    py::object value = get(body, "tab_names");
    if (!value || value.is_none()) return out;
    if (!PyList_Check(value.ptr())) http_error(400, "tab_names must be a list");
    if (py::len(value) > kMaxTabNamesPerRequest)
        http_error(422, "tab_names may hold at most " + std::to_string(kMaxTabNamesPerRequest) + " entries");
    for (py::handle entry : value) {
        if (!is_text(entry)) continue;
        py::str stripped = entry.attr("strip")();
        check_tab_name_length(stripped);
        if (py::len(stripped) != 0) out.push_back(stripped);
    }
    return out;
}

struct Pinned {
    py::object record;
    std::string model;
    py::str chart_url;
};

py::dict add_nlsentences_to_dashboard(py::dict body, py::object session) {
    py::list eids = sentence_eids_of(body);
    std::vector<py::str> names = tab_names_of(body);
    if (py::len(eids) == 0 || names.empty()) http_error(400, "sentence_eids and tab_names are required");

    // Each entry as an integer (another number truncated as int() does; null matches nothing); the
    // query asks only for values a record key can hold on this database.
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object model = attr("NLSentence");
    std::vector<py::object> wanted;  // per entry: its integer, or null
    py::list asked;
    py::set seen;
    for (py::handle entry : eids) {
        if (entry.is_none()) {
            wanted.emplace_back();
            continue;
        }
        py::object eid = is_integer(entry) ? py::reinterpret_borrow<py::object>(entry) : int_type(entry);
        wanted.push_back(eid);
        if (!seen.contains(eid) && chat::fits_key(session, model, eid)) {
            seen.add(eid);
            asked.append(eid);
        }
    }
    py::dict found;
    if (py::len(asked) != 0) {
        py::object statement = chat::select(model).attr("where")(model.attr("eid").attr("in_")(asked));
        for (py::handle record : session.attr("execute")(statement).attr("scalars")().attr("all")()) {
            py::object eid = record.attr("eid");
            found[eid] = record;
        }
    }
    std::vector<Pinned> pinned;
    std::vector<std::string> models;
    for (const py::object& eid : wanted) {
        if (!eid || !found.contains(eid)) continue;
        py::object record = found[eid];
        const std::string decimal = py::cast<std::string>(py::str(record.attr("eid")));
        pinned.push_back({record, kSentenceModel + decimal, py::str("/api/nlsentence/" + decimal + "/chart")});
        models.push_back(pinned.back().model);
    }
    if (pinned.empty()) http_error(404, "No matching NL Sentences found");

    py::list results;
    prefs::Outcome outcome = prefs::update([&](py::object& document) {
        Dashboard board = dashboard_of(document);
        TabIndex index(board, true);
        for (const py::str& name : names) {
            const std::u32string key = index.key_of(name);
            py::dict tab = tab_named(board, index, key, name);
            TabCells existing = cells_of(tab);
            std::vector<prefs::Placement> placed = prefs::place_cells(existing.models, models, existing.last_row, 1);
            py::list cells = cells_list(tab);
            for (const prefs::Placement& p : placed) {
                const Pinned& item = pinned[p.item];
                cells.append(chart_cell(py::str(item.model), item.chart_url, item.record.attr("dc_title")(), p.row,
                                        p.col));
            }
            py::dict result;
            result["tab_name"] = tab["name"];
            result["added"] = static_cast<long long>(placed.size());
            result["total_cells_in_tab"] = py::len(cells);
            results.append(result);
        }
        return true;
    });
    if (outcome == prefs::Outcome::unusable) http_error(409, kUnusable);

    py::object received = eids;
    py::object reported = results;
    attr("dw_log")(1, kestrum::native::lazy_text([received, reported] {
        return "add_nlsentences_to_dashboard: sentence_eids=" + kestrum::native::str_utf8_of(received) +
               " results=" + kestrum::native::str_utf8_of(reported);
    }));

    py::dict out;
    out["status"] = "ok";
    out["results"] = results;
    return out;
}

// ---- the reporting pages' grids

// Puts the page's grid entry into the view preferences unless one is there. A file that cannot be
// read or parsed, or whose entries on the way are not objects, is left alone.
void seed_page_grid_config(const py::object& page) {
    const py::object layout = attr("_PREFS_LAYOUT_TYPE");
    const py::object cells = attr("_PAGE_CHART_CELLS")[page];
    prefs::update([&](py::object& document) {
        py::dict user_all = prefs::member_object(document, "user:all", [] { return py::dict(); });
        py::dict entry = prefs::member_object(user_all, py::cast<std::string>(page).c_str(), [] { return py::dict(); });
        if (entry.contains(layout)) return false;
        py::dict grid;
        grid["cells"] = cells;
        entry[layout] = grid;
        return true;
    });
}

py::dict get_reporting_page_config(py::object page) {
    py::dict table = attr("_PAGE_CHART_CELLS");
    if (!is_text(page) || !table.contains(page)) {
        http_error(400, py::str("Unknown reporting page: ") + py::str(page));
    }
    seed_page_grid_config(page);
    py::dict out;
    out["page"] = page;
    out["chart_meta"] = attr("_PAGE_CHART_META")[page];
    out["preferences"] = table[page];
    return out;
}

}  // namespace

void bind_dashboard_endpoints(py::module_& m) {
    py::object reg = m.attr("_register_handler");
    reg("list_dashboard_chart_panels", py::cpp_function(&list_dashboard_chart_panels));
    reg("seed_dashboard_charts", py::cpp_function(&seed_dashboard_charts, py::arg("body")));
    reg("list_nlchat_dashboard_sentences",
        py::cpp_function(&list_nlchat_dashboard_sentences, py::arg("nl_chat_eid"), py::arg("session")));
    reg("add_nlsentences_to_dashboard",
        py::cpp_function(&add_nlsentences_to_dashboard, py::arg("body"), py::arg("session")));
    reg("get_reporting_page_config", py::cpp_function(&get_reporting_page_config, py::arg("page")));
    m.def("_seed_page_grid_config", &seed_page_grid_config, py::arg("resource_key"),
          "Seeds the reporting page's grid entry in views_preferences.json unless the page has one.");
}

}  // namespace kestrum::pelmar
