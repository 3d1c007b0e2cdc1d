// Entity eid links: the key cells of a result become titled links to the objects' show pages and
// each key column takes its model's name, in the caller's own column list and rows.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "cells.hpp"
#include "sql_text.hpp"
#include "kestrum/native/dict_items.hpp"
#include "kestrum/native/entity_titles.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/shared_titles.hpp"
#include "text.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::dremont {

namespace {

std::string resource_name(const py::object& model) {
    py::object table = attr_or(model, "__tablename__", py::none());
    if (!table.is_none() && PyUnicode_Check(table.ptr()) && truthy(table)) return utf8(table);
    return cells::lower(utf8(model.attr(KS("__name__"))));
}

// The text of an eid: digits of an int read in C++, str() of anything else.
std::string eid_text(const py::handle& eid) {
    if (PyLong_CheckExact(eid.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(eid.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return std::to_string(v);
        PyErr_Clear();
    }
    return str_utf8(eid);
}

py::object markup_type() {
    static py::object* markup = new py::object(py::module_::import("markupsafe").attr(KS("Markup")));
    return *markup;
}

// `Markup(html)` of a text: markupsafe's `__new__` hands a `str` (which has no `__html__`) with no
// encoding to `str.__new__(Markup, html)`, which is called here directly while Markup's own `__new__`,
// its `__init__` (object's) and its metaclass (`type`) are the ones seen at load.
// Markup's own `__new__`, read when the module is loaded (bind_links): read at the first link instead,
// a replacement in place then would pass for Markup's own and never be called.
PyObject* g_markup_own_new = nullptr;

py::object markup_of(const std::string& html) {
    PyObject* own_new = g_markup_own_new;
    py::str text = to_py(html);
    PyObject* cls = markup_type().ptr();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (own_new != nullptr && Py_IS_TYPE(cls, &PyType_Type) && type->tp_init == PyBaseObject_Type.tp_init) {
        PyObject* now = PyDict_GetItemWithError(type->tp_dict, KS("__new__").ptr());
        if (now == own_new) {
            py::tuple args = py::make_tuple(text);
            PyObject* made = PyUnicode_Type.tp_new(type, args.ptr(), nullptr);
            if (made == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(made);
        }
        if (now == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    return markup_type()(text);
}

py::object link_markup(const std::string& resource, const py::object& eid, const py::object& title) {
    static constexpr std::string_view kStyle =
        "\" class=\"dw-entity-link\" style=\"color:var(--dw-text-link,#1677ff);text-decoration:none;"
        "cursor:pointer\" onmouseover=\"this.style.textDecoration='underline'\" "
        "onmouseout=\"this.style.textDecoration='none'\">";
    std::string href = "/" + resource + "/show/" + eid_text(eid);
    std::string caption = str_utf8(title);
    std::string html;
    html.reserve(href.size() + caption.size() + kStyle.size() + 16);
    html += "<a href=\"";
    html += html_escape(href);
    html += kStyle;
    html += html_escape(caption);
    html += "</a>";
    // Marked as the engine's own markup: the renderers pass it through unchanged.
    return markup_of(html);
}

// link_markup's anchor written in one pass: the href's "/<resource>/show/" escaped once for the column
// (html.escape maps each character alone, so the escaped parts make the escaped whole).
py::object link_markup_direct(const std::string& escaped_prefix, const py::object& eid, const py::object& title) {
    static constexpr std::string_view kStyle =
        "\" class=\"dw-entity-link\" style=\"color:var(--dw-text-link,#1677ff);text-decoration:none;"
        "cursor:pointer\" onmouseover=\"this.style.textDecoration='underline'\" "
        "onmouseout=\"this.style.textDecoration='none'\">";
    std::string id = eid_text(eid);
    std::string caption = str_utf8(title);
    std::string html;
    html.reserve(escaped_prefix.size() + id.size() + caption.size() + kStyle.size() + 32);
    html += "<a href=\"";
    html += escaped_prefix;
    html_escape_append(html, id);
    html += kStyle;
    html_escape_append(html, caption);
    html += "</a>";
    return markup_of(html);
}

template <bool Direct>
py::object anchor_markup(const std::string& resource, const std::string& escaped_prefix, const py::object& eid,
                         const py::object& title) {
    if constexpr (Direct) return link_markup_direct(escaped_prefix, eid, title);
    else return link_markup(resource, eid, title);
}

// `from module import name` as import_name does it; `Direct` reads an imported module's sys.modules
// entry directly (importing it again would only look it up there).
template <bool Direct>
py::object host_name(const char* module, const char* name) {
    if constexpr (!Direct) {
        return kestrum::native::import_name(module, name);
    } else {
        py::module_ mod = kestrum::native::loaded_module(module);
        if (!py::hasattr(mod, name))
            kestrum::native::raise_python(PyExc_ImportError,
                                          std::string("cannot import name '") + name + "' from '" + module + "'");
        return mod.attr(name);
    }
}

// `wanted`, or `wanted (2)`, `wanted (3)`, ... so that it matches no other entry of `columns`.
py::str unique_header(const py::list& columns, size_t own_index, const std::string& wanted) {
    auto taken = [&](const std::string& name) {
        for (size_t i = 0; i < py::len(columns); ++i)
            if (i != own_index && PyUnicode_Check(columns[i].ptr()) && utf8(columns[i]) == name) return true;
        return false;
    };
    if (!taken(wanted)) return to_py(wanted);
    for (long k = 2;; ++k) {
        std::string candidate = wanted + " (" + std::to_string(k) + ")";
        if (!taken(candidate)) return to_py(candidate);
    }
}

// The anchors of one rendering by model class name and eid text (None: no object with that eid).
// `Direct` keeps them per class in hash maps; otherwise in one ordered map of (class, eid) pairs.
template <bool Direct>
class AnchorCache {
public:
    py::object* find(const std::string& class_name, const std::string& text) {
        if constexpr (Direct) {
            auto by = by_class_.find(class_name);
            if (by == by_class_.end()) return nullptr;
            auto it = by->second.find(text);
            return it == by->second.end() ? nullptr : &it->second;
        } else {
            auto it = flat_.find({class_name, text});
            return it == flat_.end() ? nullptr : &it->second;
        }
    }
    // The anchors of one class by eid text (`Direct` only).
    std::unordered_map<std::string, py::object>& of_class(const std::string& class_name) {
        static_assert(Direct);
        return by_class_[class_name];
    }
    // Keeps an anchor already there.
    py::object* emplace(const std::string& class_name, const std::string& text, py::object anchor) {
        if constexpr (Direct) {
            return &by_class_[class_name].emplace(text, std::move(anchor)).first->second;
        } else {
            return &flat_.emplace(std::make_pair(class_name, text), std::move(anchor)).first->second;
        }
    }

private:
    std::unordered_map<std::string, std::unordered_map<std::string, py::object>> by_class_;
    std::map<std::pair<std::string, std::string>, py::object> flat_;
};

template <bool Direct>
using TextMap = std::conditional_t<Direct, std::unordered_map<std::string, py::object>, std::map<std::string, py::object>>;

// The anchors of a column's objects, loaded in a few queries instead of one per cell: every eid the
// column names, in chunks of at most 500 bound values. An eid without an object gets no anchor, as the
// per-cell lookup would find (without asking the database again); a failed load leaves the cache as
// it was.
// The session of one rendering's links: made first, or at its first use while it can wait (see
// kestrum::native::session_can_wait; `Direct` only).
class LinkSession {
public:
    LinkSession(py::object session_class, py::object engine, bool may_wait)
        : class_(std::move(session_class)), engine_(std::move(engine)),
          waiting_(may_wait && kestrum::native::session_can_wait(class_, engine_)) {
        if (!waiting_) session_ = class_(engine_);
    }
    py::object get() {
        if (!session_) session_ = class_(engine_);
        return session_;
    }
    // The session's bind: the engine itself while the session can wait.
    py::object bind() { return waiting_ ? engine_ : py::object(get().attr(KS("get_bind"))()); }
    // (session class, engine) while the session can wait and is not made yet, else None.
    py::object waiting() const { return waiting_ && !session_ ? py::object(py::make_tuple(class_, engine_)) : py::none(); }
    // Closes the session when it was made (once).
    void close() {
        if (!session_) return;
        py::object made = std::move(session_);
        session_ = py::object();
        made.attr(KS("close"))();
    }

private:
    py::object class_, engine_, session_;
    bool waiting_;
};

// The eid a row's cell names and its text, read once for the prefetch and the rewrite of the cells;
// no eid for a cell that names none (missing, None, a link already, not an eid).
struct RowKey {
    py::object eid;
    std::string text;
};

template <bool Direct>
void prefetch_anchors(LinkSession& link_session, const py::object& model, const std::string& resource,
                      const std::string& class_name, const py::object& col, const py::list& sql_rows,
                      const py::object& label_of, AnchorCache<Direct>& anchor_cache,
                      const std::string& escaped_prefix, std::vector<RowKey>* row_keys = nullptr) {
    // Titles shared with the result's other labelling step, when its executor opened them.
    py::object shared = host_name<Direct>("kestrum.modules.nlp.platform.tamberl", "_entity_title_cache")
                            .attr(KS("get"))();
    if (!PyDict_Check(shared.ptr())) shared = py::none();
    py::object engine = shared.is_none() ? py::object(py::none()) : link_session.bind();
    // The model's table of shared titles, found (or made at the first store) once for the column.
    py::object shared_table =
        shared.is_none() ? py::object() : kestrum::native::shared_title_table(shared, engine, model, false);
    py::list eids;
    TextMap<Direct> wanted;  // eid text -> eid
    TextMap<Direct> loaded;
    py::object missing = py::none();
    for (py::handle row : sql_rows) {
        if (row_keys) row_keys->emplace_back();
        py::object val = cells::row_value(row, col, missing);
        if (val.is_none() || cells::looks_like_anchor_html(val)) continue;
        py::object eid = cells::coerce_eid(val);
        if (eid.is_none()) continue;
        std::string text = eid_text(eid);
        if (row_keys) row_keys->back() = RowKey{eid, text};
        if (wanted.count(text) || loaded.count(text) || anchor_cache.find(class_name, text)) continue;
        if (shared_table) {
            PyObject* title = PyDict_GetItemWithError(shared_table.ptr(), eid.ptr());
            if (title != nullptr) {
                loaded[text] = anchor_markup<Direct>(resource, escaped_prefix, eid,
                                                     py::reinterpret_borrow<py::object>(title));
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        wanted.emplace(text, eid);
        eids.append(eid);
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(eids));
    if (n == 0) {
        for (auto& [text, anchor] : loaded) anchor_cache.emplace(class_name, text, anchor);
        return;
    }
    try {
        kestrum::native::load_titles_by_key(
            [&]() { return link_session.get(); }, link_session.waiting(), model, eids,
            [&](const py::object& obj) { return label_of(obj); },
            [&](const py::object& raw_key, const py::object& title) {
                py::object key = cells::coerce_eid(raw_key);
                if (key.is_none()) return;
                auto it = wanted.find(eid_text(key));
                if (it == wanted.end()) return;
                loaded[it->first] = anchor_markup<Direct>(resource, escaped_prefix, it->second, title);
                if (!shared.is_none()) {
                    if (!shared_table) shared_table = kestrum::native::shared_title_table(shared, engine, model, true);
                    if (PyDict_SetItem(shared_table.ptr(), key.ptr(), title.ptr()) < 0) throw py::error_already_set();
                }
            });
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return;
    }
    for (auto& [text, anchor] : loaded) anchor_cache.emplace(class_name, text, anchor);
    for (auto& [text, eid] : wanted) anchor_cache.emplace(class_name, text, py::none());
}

// The host's model lookup bound at load (see bind_links).
PyObject* g_bound_obtain = nullptr;

// What the host's model lookup is made of as loaded: the lookup only hands the name on to the engine
// utilities' own (`getattr(importlib.import_module(_ENGINE_UTILS), "dw_obtain_model_by_name")(name)`),
// its code and its module's `_engine`, `_ENGINE_UTILS` and `importlib` as they were (strong references;
// none when the bound lookup is not a plain function of that shape's module).
struct HostObtain {
    PyObject* code = nullptr;
    PyObject* globals = nullptr;
    PyObject* engine_helper = nullptr;
    PyObject* engine_code = nullptr;
    PyObject* utils_name = nullptr;
    PyObject* importlib = nullptr;
    PyObject* import_module = nullptr;
};
HostObtain g_host_obtain;

void read_host_obtain(PyObject* bound) {
    if (bound == nullptr || !PyFunction_Check(bound)) return;
    PyObject* globals = PyFunction_GET_GLOBALS(bound);
    PyObject* helper = kestrum::native::dict_item(globals, "_engine");
    PyObject* utils_name = kestrum::native::dict_item(globals, "_ENGINE_UTILS");
    PyObject* importlib = kestrum::native::dict_item(globals, "importlib");
    if (helper == nullptr || !PyFunction_Check(helper) || utils_name == nullptr || !PyUnicode_CheckExact(utils_name) ||
        importlib == nullptr || !PyModule_Check(importlib))
        return;
    py::object import_module = py::getattr(importlib, KS("import_module"), py::none());
    if (import_module.is_none()) return;
    HostObtain h;
    h.code = PyFunction_GET_CODE(bound);
    h.globals = globals;
    h.engine_helper = helper;
    h.engine_code = PyFunction_GET_CODE(helper);
    h.utils_name = utils_name;
    h.importlib = importlib;
    h.import_module = import_module.release().ptr();
    for (PyObject* kept : {h.code, h.globals, h.engine_helper, h.engine_code, h.utils_name, h.importlib}) Py_INCREF(kept);
    g_host_obtain = h;
}

// The engine utilities' model lookup the host's bound lookup `obtain` would call now, while it and what it
// calls are as loaded (the utilities' module read from sys.modules, as import_module finds it once loaded);
// null otherwise.
py::object host_obtain_target(const py::object& obtain) {
    const HostObtain& h = g_host_obtain;
    using kestrum::native::dict_item;
    if (h.code == nullptr || obtain.ptr() != g_bound_obtain || PyFunction_GET_CODE(obtain.ptr()) != h.code ||
        dict_item(h.globals, "_engine") != h.engine_helper || PyFunction_GET_CODE(h.engine_helper) != h.engine_code ||
        dict_item(h.globals, "_ENGINE_UTILS") != h.utils_name || dict_item(h.globals, "importlib") != h.importlib)
        return py::object();
    PyObject* import_module = PyObject_GetAttr(h.importlib, KS("import_module").ptr());
    if (import_module == nullptr) throw py::error_already_set();
    const bool same = import_module == h.import_module;
    Py_DECREF(import_module);
    if (!same) return py::object();
    py::module_ utils = kestrum::native::loaded_module(utf8(py::reinterpret_borrow<py::object>(h.utils_name)).c_str());
    return py::getattr(utils, KS("dw_obtain_model_by_name"));
}

// `Direct`: the anchors kept in hash maps and written in one pass, the SELECT list's aliases read once,
// the host's modules read from sys.modules, and while the module's model lookup is the one bound at
// load, each name looked up once per call (the column names' and the statement's tables share the
// answers) and the key names of each mapper read once.
template <bool Direct>
void resolve_cells(py::list sql_columns, py::list sql_rows, py::object sql_statement, SelectList& select_list) {
    std::vector<std::pair<py::object, py::object>> col_models;  // (column, model), detection order
    auto known = [&](const py::handle& col) {
        for (auto& cm : col_models)
            if (cm.first.equal(col)) return true;
        return false;
    };
    py::object parse = state("_parse_entity_type_from_column");
    py::object obtain = state("dw_obtain_model_by_name");
    const bool once = Direct && obtain.ptr() == g_bound_obtain;
    std::unordered_map<std::string, py::object> looked_up;  // name -> model, when `once`
    py::object target;  // the lookup the host's own calls, read at the first name (`once`)
    bool target_read = false;
    auto obtain_text = [&](const py::object& name) -> py::object {
        if (!once || !PyUnicode_CheckExact(name.ptr())) return obtain(name);
        std::string key = utf8(name);
        auto it = looked_up.find(key);
        if (it != looked_up.end()) return it->second;
        if (!target_read) {
            target = host_obtain_target(obtain);
            target_read = true;
        }
        py::object model = target ? target(name) : obtain(name);
        looked_up.emplace(std::move(key), model);
        return model;
    };
    for (py::handle col : py::list(sql_columns)) {
        py::object etype = parse(col);
        if (etype.is_none() || !truthy(etype)) continue;
        py::object model = obtain_text(etype);
        if (!model.is_none() && !known(col)) col_models.emplace_back(py::reinterpret_borrow<py::object>(col), model);
    }
    py::list unresolved;
    for (py::handle col : py::list(sql_columns))
        if (!known(col)) unresolved.append(col);
    if (py::len(unresolved) && !sql_statement.is_none() && truthy(sql_statement)) {
        py::dict pk = build_pk_col_to_model_from_sql(
            sql_statement, [&](const std::string& name) { return obtain_text(to_py(name)); }, once);
        for (py::handle col : unresolved) {
            std::string key = text::strip(cells::text_or_empty(col));
            while (!key.empty() && key.front() == '"') key.erase(0, 1);
            while (!key.empty() && key.back() == '"') key.pop_back();
            py::str k = to_py(cells::lower(key));
            if (pk.contains(k) && !known(col)) col_models.emplace_back(py::reinterpret_borrow<py::object>(col), pk[k]);
        }
    }
    if (col_models.empty()) return;

    std::optional<LinkSession> session;
    try {
        py::object engine = host_name<Direct>("kestrum.modules.nlp.platform.db", "get_engine")();
        py::object label_of = host_name<Direct>("corvane_framework.models", "build_model_str_label");
        session.emplace(state("Session"), engine, Direct);
        AnchorCache<Direct> anchor_cache;
        py::object missing = py::none();
        for (auto& [col, model] : col_models) {
            std::string resource = resource_name(model), class_name = utf8(model.attr(KS("__name__")));
            const std::string escaped_prefix = Direct ? html_escape("/" + resource + "/show/") : std::string();
            // Rows that are all plain dicts have their cells' eids read once, by the prefetch, for the
            // rewrite below too (`Direct`).
            bool plain_rows = Direct;
            if constexpr (Direct) {
                for (py::handle row : sql_rows)
                    if (!PyDict_CheckExact(row.ptr())) {
                        plain_rows = false;
                        break;
                    }
            }
            std::vector<RowKey> row_keys;
            if (plain_rows) row_keys.reserve(py::len(sql_rows));
            prefetch_anchors(*session, model, resource, class_name, col, sql_rows, label_of, anchor_cache,
                             escaped_prefix, plain_rows ? &row_keys : nullptr);
            if constexpr (Direct) {
                if (plain_rows && row_keys.size() == static_cast<size_t>(PyList_GET_SIZE(sql_rows.ptr()))) {
                    auto& anchors = anchor_cache.of_class(class_name);
                    for (size_t i = 0; i < row_keys.size(); ++i) {
                        const RowKey& key = row_keys[i];
                        if (!key.eid) continue;
                        if (static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(sql_rows.ptr())) break;
                        py::object row = py::reinterpret_borrow<py::object>(
                            PyList_GET_ITEM(sql_rows.ptr(), static_cast<Py_ssize_t>(i)));
                        auto it = anchors.find(key.text);
                        py::object* anchor_of = it == anchors.end() ? nullptr : &it->second;
                        if (anchor_of == nullptr) {
                            py::object found = py::none();
                            try {
                                found = session->get().attr(KS("get"))(model, key.eid);
                            } catch (py::error_already_set& e) {
                                if (!is_exception(e)) throw;
                                found = py::none();
                            }
                            py::object anchor = found.is_none() ? py::object(py::none())
                                                                : anchor_markup<Direct>(resource, escaped_prefix,
                                                                                         key.eid, label_of(found));
                            anchor_of = &anchors.emplace(key.text, anchor).first->second;
                        }
                        if (anchor_of->is_none()) continue;
                        if (PyDict_SetItem(row.ptr(), col.ptr(), anchor_of->ptr()) < 0) throw py::error_already_set();
                    }
                    continue;
                }
            }
            for (py::handle row : sql_rows) {
                py::object val = cells::row_value(row, col, missing);
                if (val.is_none() || cells::looks_like_anchor_html(val)) continue;
                py::object eid = cells::coerce_eid(val);
                if (eid.is_none()) continue;
                std::string text = eid_text(eid);
                py::object* anchor_of = anchor_cache.find(class_name, text);
                if (anchor_of == nullptr) {
                    py::object found = py::none();
                    try {
                        found = session->get().attr(KS("get"))(model, eid);
                    } catch (py::error_already_set& e) {
                        if (!is_exception(e)) throw;
                        found = py::none();
                    }
                    py::object anchor = found.is_none() ? py::object(py::none())
                                                        : anchor_markup<Direct>(resource, escaped_prefix, eid,
                                                                                 label_of(found));
                    anchor_of = anchor_cache.emplace(class_name, text, anchor);
                }
                if (anchor_of->is_none()) continue;
                if (PyDict_CheckExact(row.ptr())) {
                    if (PyDict_SetItem(row.ptr(), col.ptr(), anchor_of->ptr()) < 0) throw py::error_already_set();
                } else {
                    row[col] = *anchor_of;
                }
            }
        }
        session->close();
        session.reset();
        SelectAliases select_aliases;
        for (auto& [col, model] : col_models) {
            std::string suffix = Direct ? aggregate_label_suffix(col, sql_statement, select_aliases, select_list)
                                        : aggregate_label_suffix(col, sql_statement);
            std::string wanted = utf8(model.attr(KS("__name__"))) + suffix;
            if (PyUnicode_Check(col.ptr()) && utf8(col) == wanted) continue;
            try {
                py::object idx_obj = sql_columns.attr(KS("index"))(col);
                size_t idx = idx_obj.cast<size_t>();
                py::str new_col = unique_header(sql_columns, idx, wanted);
                if (new_col.equal(col)) continue;
                sql_columns[idx] = new_col;
                for (py::handle row : sql_rows) {
                    if (PyDict_CheckExact(row.ptr())) {
                        // A plain dict: the same pop and store, through the dict's own calls.
                        PyObject* value = PyDict_GetItemWithError(row.ptr(), col.ptr());
                        if (value == nullptr) {
                            if (PyErr_Occurred()) throw py::error_already_set();
                            continue;
                        }
                        py::object held = py::reinterpret_borrow<py::object>(value);
                        if (PyDict_DelItem(row.ptr(), col.ptr()) < 0 ||
                            PyDict_SetItem(row.ptr(), new_col.ptr(), held.ptr()) < 0)
                            throw py::error_already_set();
                        continue;
                    }
                    if (!PySequence_Contains(row.attr(KS("keys"))().ptr(), col.ptr())) continue;
                    py::object value = row.attr(KS("pop"))(col);
                    row[new_col] = value;
                }
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
            }
        }
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        py::object error = e.value();
        if (session) {
            try {
                session->close();
            } catch (py::error_already_set&) {
            }
        }
        // Counted for the callers that reuse a rendered view: a view whose links could not be made is
        // made again where it is shown again, as its failure is logged again.
        py::dict d = self_module().attr(KS("__dict__"));
        PyObject* count = PyDict_GetItemString(d.ptr(), "_entity_link_failures");
        long long failures = count != nullptr && PyLong_CheckExact(count) ? PyLong_AsLongLong(count) : 0;
        d["_entity_link_failures"] = py::int_(failures + 1);
        state("dw_log")(1, "_resolve_entity_eid_cells: could not resolve entity eids:", error);
    }
}

}  // namespace

void resolve_entity_eid_cells(py::list sql_columns, py::list sql_rows, py::object sql_statement,
                              SelectList& select_list) {
    if (py::len(sql_rows) == 0 || py::len(sql_columns) == 0) return;
    if (kestrum::native::switch_on(PyModule_GetDict(self_module().ptr()),
                                   KS("_entity_links_direct").ptr(), true))
        resolve_cells<true>(sql_columns, sql_rows, sql_statement, select_list);
    else resolve_cells<false>(sql_columns, sql_rows, sql_statement, select_list);
}

void resolve_entity_eid_cells(py::list sql_columns, py::list sql_rows, py::object sql_statement) {
    SelectList select_list;
    resolve_entity_eid_cells(std::move(sql_columns), std::move(sql_rows), std::move(sql_statement), select_list);
}

void bind_links(py::module_& m) {
    // False: the anchors kept in one ordered map and each written from its parts, every model name looked
    // up and the SELECT list read where they are met, the host's modules imported at each use.
    m.attr(KS("_entity_links_direct")) = true;
    // How many times the entity links of a view could not be made (and the failure was logged).
    m.attr(KS("_entity_link_failures")) = 0;
    g_bound_obtain = py::object(m.attr(KS("dw_obtain_model_by_name"))).release().ptr();
    read_host_obtain(g_bound_obtain);
    g_markup_own_new = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(markup_type().ptr())->tp_dict,
                                               KS("__new__").ptr());
    if (g_markup_own_new == nullptr && PyErr_Occurred()) throw py::error_already_set();
    Py_XINCREF(g_markup_own_new);  // kept for the process
    m.def("_resolve_entity_eid_cells", py::overload_cast<py::list, py::list, py::object>(&resolve_entity_eid_cells),
          py::arg("sql_columns"), py::arg("sql_rows"),
          py::arg("sql_statement") = "",
          "Replaces key cells by titled links to the objects' show pages and names key columns after their "
          "models, in place.");
}

}  // namespace kestrum::dremont
