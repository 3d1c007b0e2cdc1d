// The entity type and attribute a token belongs to by its content: a text classifier whose classes
// name them, or a search of the stored values of the classified attributes of the host database.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "kestrum/native/plain_read.hpp"
#include "kestrum/native/py_bridge.hpp"
#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_type_text.hpp"
#include "kestrum/native/svo_snapshot.hpp"
#include "ostrin.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::ostrin {

// settings_reads.cpp
py::object settings_read(const py::object& config, const char* method, const char* section, const char* option,
                         const py::object& fallback);

namespace {

// Whether a code point is a combining mark a decomposed Latin, Greek or Cyrillic letter carries.
bool combining_mark(Py_UCS4 c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// The plain letter standing for a letter that no decomposition splits ("ø", "ł", "đ"), or 0.
Py_UCS4 plain_letter(Py_UCS4 c) {
    switch (c) {
        case 0x00F8: return U'o';  // ø
        case 0x0142: return U'l';  // ł
        case 0x0111: return U'd';  // đ
        case 0x0131: return U'i';  // dotless i
        case 0x0127: return U'h';  // ħ
        default: return 0;
    }
}

}  // namespace

py::object value_folded(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    py::object folded = py::reinterpret_borrow<py::object>(text).attr(KS("casefold"))();
    if (PyUnicode_IS_ASCII(folded.ptr())) return folded;
    static PyObject* normalize = [] {
        py::object f = py::module_::import("unicodedata").attr(KS("normalize"));
        f.inc_ref();
        return f.ptr();
    }();
    py::object decomposed = py::reinterpret_borrow<py::object>(normalize)(py::str("NFKD"), folded);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(decomposed.ptr());
    std::u32string out;
    out.reserve(std::size_t(n));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(decomposed.ptr(), i);
        if (combining_mark(c)) {
            changed = true;
            continue;
        }
        if (Py_UCS4 p = plain_letter(c)) {
            c = p;
            changed = true;
        }
        out.push_back(c);
    }
    if (!changed) return decomposed;
    PyObject* made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size()));
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

namespace {

py::list texts_of(const py::object& table, const char* column_name) {
    py::list out;
    for (py::handle v : column(table, column_name))
        if (!is_missing(v)) out.append(v);
    return out;
}

// The names of a classification list (its texts, missing cells left out). A list vinsk holds in its cache
// `vinsk_cache` (by path and modification time: a changed file gives a new table, and the held tables are
// never changed in place) has its names read once for the process, kept in the module's
// `_value_search_classified_texts` by the table's identity (the table held with them); any other table is
// read at each call.
py::list classified_texts(const py::object& table, const char* column_name, const char* vinsk_cache) {
    auto read = [&] { return texts_of(table, column_name); };
    if (!native::held_in_module_cache("kestrum.modules.nlp.nlp_chat_logic.vinsk", vinsk_cache, table)) return read();
    py::object store = name("_value_search_classified_texts");
    if (!PyDict_Check(store.ptr())) return read();
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(table.ptr())), column_name);
    return native::kept_column(store.ptr(), table, key, 16, read);
}

// Whether a schema name is one of the classified names, case aside: a connector's database may spell
// the classified "country" as "Country".
bool in_list_ignoring_case(const py::list& list, py::handle value) {
    if (is_missing(value)) return false;
    if (in_list(list, value)) return true;
    if (!PyUnicode_Check(value.ptr())) return false;
    py::object wanted = py::str(value).attr(KS("casefold"))();
    for (py::handle item : list)
        if (PyUnicode_Check(item.ptr()) && py::str(item).attr(KS("casefold"))().equal(wanted)) return true;
    return false;
}

bool text_type_of(py::handle type) {
    std::string t = py::str(native::sql_type_text(type).attr(KS("upper"))());
    for (const char* word : {"CHAR", "TEXT", "STRING", "UNICODE", "CLOB"})
        if (t.find(word) != std::string::npos) return true;
    return false;
}

// Whether a column's type is a text type. A type written as a text (a schema table's cell) is a pure
// function of that text: the answer is kept for the process by the text, the store emptied once it holds
// 1,024 of them.
bool text_type(py::handle type) {
    if (is_missing(type)) return false;
    if (!PyUnicode_CheckExact(type.ptr())) return text_type_of(type);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(type.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return text_type_of(type);
    }
    static auto* kept = new std::unordered_map<std::string, bool>();  // never freed: lives with the process
    std::string key(utf8, static_cast<std::size_t>(size));
    if (auto found = kept->find(key); found != kept->end()) return found->second;
    const bool text = text_type_of(type);
    if (kept->size() >= 1024) kept->clear();
    kept->emplace(std::move(key), text);
    return text;
}

// The search text as a LIKE pattern: "%", "_" and the escape character itself match literally.
const char* const kEscape = "/";

py::object like_pattern(const py::object& text) {
    py::object escaped =
        py::str(text).attr(KS("replace"))(kEscape, "//").attr(KS("replace"))("%", "/%").attr(KS("replace"))("_", "/_");
    return py::str("%") + escaped + py::str("%");
}

// The key a connector's cached column values are kept under: its id (else its alias) with where it
// points (server type, host, port, database), so that a connector row pointed elsewhere, or another
// host database's connector of the same id, never reads the values cached for the first.
py::object connector_cache_key(const py::object& connector) {
    py::object id = py::str("connector");
    for (const char* field : {"eid", "database_alias", "database_name"}) {
        py::object v = py::getattr(connector, field, py::none());
        if (!v.is_none() && !is_missing(v) && py::bool_(v)) {
            id = v;
            break;
        }
    }
    py::list key;
    key.append(id);
    for (const char* field : {"database_server_type", "host_name", "database_host_port", "database_name"}) {
        py::object v = py::getattr(connector, field, py::none());
        key.append(v.is_none() || is_missing(v) ? py::object(py::none()) : py::object(py::str(v)));
    }
    return py::tuple(key);
}

// How many distinct values of a connector's column the value search keeps in memory; a column with
// more is searched by a query at each search.
py::object distinct_cap() {
    try {
        return py::module_::import("builtins")
            .attr(KS("int"))(settings_read(scoped_config(), "get", "nlp", "attribute_value_search_max_distinct_count",
                                           py::str("1000")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::int_(1000);
    }
}

// The rows of a query on the connector, its first column as a list, or None when it failed.
py::object connector_first_column(const py::object& connector, const std::string& query) {
    py::tuple result = name("dw_execute_sql")(py::none(), py::none(), query, py::arg("DbConnector_entity") = connector,
                                              py::arg("use_db_query_if_available") = false, py::arg("log_level") = 2,
                                              py::arg("readable_df_values_with_entity_names") = false);
    py::object frame = result[1];
    if (!py::bool_(result[4]) || frame.is_none()) return py::none();
    py::list out;
    if (py::len(frame) == 0) return out;
    py::list first =
        frame.attr(KS("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)].attr(KS("tolist"))();
    for (py::handle v : first)
        if (!is_missing(v) && PyUnicode_Check(v.ptr())) out.append(v);
    return out;
}

// The value the store `cache` (a dict: key -> (expiry, value), or anything else for no store) keeps under
// `key` while its time to live runs, borrowed; nullptr when it keeps none.
PyObject* live_value(const py::object& cache, const py::tuple& key, const py::object& now) {
    if (!PyDict_Check(cache.ptr())) return nullptr;
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (!hit || !PyTuple_Check(hit) || PyTuple_GET_SIZE(hit) != 2) return nullptr;
    const int live = PyObject_RichCompareBool(PyTuple_GET_ITEM(hit, 0), now.ptr(), Py_GT);
    if (live < 0) throw py::error_already_set();
    return live ? PyTuple_GET_ITEM(hit, 1) : nullptr;
}

// Keeps `value` in the store for the value cache's time to live (the store emptied first once it holds
// 4,096 entries).
void keep_value(const py::object& cache, const py::tuple& key, const py::object& now, const py::object& value) {
    if (!PyDict_Check(cache.ptr())) return;
    if (PyDict_Size(cache.ptr()) >= 4096) PyDict_Clear(cache.ptr());
    cache[key] = py::make_tuple(now + name("_ATTRIBUTE_VALUE_SYNONYM_CACHE_TTL_SECONDS"), value);
}

// What the column reads of one search share, each made at the first read that needs it: the cap on the
// distinct values kept, the connector's store key and the host engine with its URL's text (none of them
// changes while one search runs), where each column read made them again.
class ColumnReads {
public:
    const py::object& cap() {
        if (!cap_) cap_ = distinct_cap();
        return cap_;
    }
    const py::object& connector_key(const py::object& connector) {
        if (!connector_key_) connector_key_ = connector_cache_key(connector);
        return connector_key_;
    }
    const py::object& engine() {
        if (!engine_) engine_ = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
        return engine_;
    }

private:
    py::object cap_, connector_key_, engine_;
};

// The distinct text values of a connector's column and their casefolded forms, (values, folded), read
// once per the value cache's time to live (kept in the module's `_value_search_column_values`), or None
// when the column has more than the cap (or could not be read).
py::object column_values(const py::object& connector, const py::object& dialect, const std::string& table,
                         const std::string& db_column, ColumnReads& reads) {
    py::object cache = name("_value_search_column_values");
    // The cap is part of the key: a changed cap takes effect at once, not when the entry expires.
    py::object cap = reads.cap();
    py::tuple key = py::make_tuple(reads.connector_key(connector), table, db_column, cap);
    py::object now = py::module_::import("time").attr(KS("monotonic"))();
    if (PyObject* hit = live_value(cache, key, now)) return py::reinterpret_borrow<py::object>(hit);
    std::string quoted = native::quote_sql_identifier(dialect, db_column);
    std::string query = "SELECT DISTINCT " + quoted + " FROM " + native::quote_sql_identifier(dialect, table) +
                        " WHERE " + quoted + " IS NOT NULL LIMIT " + std::to_string(py::cast<long long>(cap) + 1);
    py::object entry = py::none();
    try {
        py::object values = connector_first_column(connector, query);
        if (!values.is_none() && py::int_(py::len(values)) <= cap) {
            py::list folded;
            for (py::handle v : values) folded.append(value_folded(py::str(v)));
            entry = py::make_tuple(values, folded);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        Logger()(1, "value search: the distinct values could not be read:", table, db_column, e.value());
    }
    keep_value(cache, key, now, entry);
    return entry;
}

// The text of a host engine's URL, as str() gives it. SQLAlchemy's URL is an immutable value (a tuple):
// its text is made once while the engine's URL is the same object (the last one asked kept, with its text).
py::object engine_url_text(const py::object& engine) {
    static auto* kept = new std::pair<py::object, py::object>();  // never freed: lives with the process
    py::object url = engine.attr(KS("url"));
    if (!PyTuple_Check(url.ptr())) return py::str(url);
    if (!kept->first || kept->first.ptr() != url.ptr()) *kept = {url, py::str(url)};
    return kept->second;
}

// The distinct text values of a host model attribute, read through the ORM executor once per the value
// cache's time to live and kept in the module's `_value_search_column_values` by the host engine (its
// identity and address: a new host database reads afresh), or None over the cap or when unreadable.
py::object host_column_values(const py::object& entity_name, const py::object& field, ColumnReads& reads) {
    py::object engine = reads.engine();
    py::object cache = name("_value_search_column_values");
    py::object cap = reads.cap();
    py::tuple key = py::make_tuple(py::str("host"), py::int_(reinterpret_cast<std::uintptr_t>(engine.ptr())),
                                   engine_url_text(engine), entity_name, field, cap);
    py::object now = py::module_::import("time").attr(KS("monotonic"))();
    if (PyObject* hit = live_value(cache, key, now)) return py::reinterpret_borrow<py::object>(hit);
    py::object entry = py::none();
    try {
        py::object model = name("dw_obtain_model_by_name")(entity_name);
        py::object attribute = model.is_none() ? py::object(py::none()) : py::getattr(model, py::str(field), py::none());
        py::object queryable = py::module_::import("sqlalchemy.orm.attributes").attr(KS("QueryableAttribute"));
        if (!attribute.is_none() && py::isinstance(attribute, queryable)) {
            py::object statement =
                name("select")(attribute).attr(KS("distinct"))().attr(KS("limit"))(py::int_(py::cast<long long>(cap) + 1));
            py::tuple result = name("dw_execute_orm")(py::none(), py::none(), statement, py::arg("session") = py::none(),
                                                      py::arg("commit_session") = false,
                                                      py::arg("use_db_query_if_available") = false,
                                                      py::arg("log_level") = 2);
            py::object frame = result[1];
            if (py::bool_(result[4]) && !frame.is_none()) {
                py::list values, folded;
                if (py::len(frame) > 0) {
                    py::list first = frame.attr(KS("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]
                                         .attr(KS("tolist"))();
                    for (py::handle v : first)
                        if (!is_missing(v) && PyUnicode_Check(v.ptr())) {
                            values.append(v);
                            folded.append(value_folded(py::str(v)));
                        }
                }
                if (py::int_(py::len(values)) <= cap) entry = py::make_tuple(values, folded);
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        Logger()(1, "value search: the distinct values could not be read:", entity_name, field, e.value());
    }
    keep_value(cache, key, now, entry);
    return entry;
}

// The stored value of a host model attribute equal to `word`, case aside, or None: one ORM statement with
// the word a bound parameter, asked once per the value cache's time to live and kept beside the column's
// values (a column over the cap is asked this way for each word a sentence tries on it).
py::object host_equal_value(const py::object& entity_name, const py::object& field, const py::object& word) {
    py::object engine = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
    py::object cache = name("_value_search_column_values");
    py::object stripped = py::str(word).attr(KS("strip"))();
    py::tuple key = py::make_tuple(py::str("host equal"), py::int_(reinterpret_cast<std::uintptr_t>(engine.ptr())),
                                   engine_url_text(engine), entity_name, field, stripped);
    py::object now = py::module_::import("time").attr(KS("monotonic"))();
    if (PyObject* hit = live_value(cache, key, now)) return py::reinterpret_borrow<py::object>(hit);
    py::object found = py::none();
    try {
        py::object model = name("dw_obtain_model_by_name")(entity_name);
        py::object attribute = model.is_none() ? py::object(py::none()) : py::getattr(model, py::str(field), py::none());
        py::object queryable = py::module_::import("sqlalchemy.orm.attributes").attr(KS("QueryableAttribute"));
        if (attribute.is_none() || !py::isinstance(attribute, queryable)) return py::none();
        py::module_ sa = py::module_::import("sqlalchemy");
        py::object lower = sa.attr(KS("func")).attr(KS("lower"));
        py::object statement = name("select")(attribute)
                                   .attr(KS("where"))(lower(attribute).attr(KS("__eq__"))(
                                       lower(sa.attr(KS("bindparam"))("value_word", stripped))))
                                   .attr(KS("limit"))(1);
        py::tuple result = name("dw_execute_orm")(py::none(), py::none(), statement, py::arg("session") = py::none(),
                                                  py::arg("commit_session") = false,
                                                  py::arg("use_db_query_if_available") = false, py::arg("log_level") = 2);
        py::object frame = result[1];
        if (!py::bool_(result[4]) || frame.is_none()) return py::none();  // not read: asked again next time
        if (py::len(frame) > 0) {
            py::object cell = frame.attr(KS("iloc"))[py::make_tuple(0, 0)];
            if (PyUnicode_Check(cell.ptr())) found = cell;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    keep_value(cache, key, now, found);
    return found;
}

bool word_char(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }

// Where `wanted` (casefolded) stands in `folded`: 2 for the whole value, 1 for whole words of it, 0 for
// inside a word, -1 for nowhere.
int match_kind(PyObject* folded, PyObject* wanted) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(folded), w = PyUnicode_GET_LENGTH(wanted);
    if (w == 0 || w > n) return -1;
    if (n == w) return PyUnicode_Compare(folded, wanted) == 0 ? 2 : -1;
    int best = -1;
    for (Py_ssize_t from = 0; from + w <= n;) {
        Py_ssize_t at = PyUnicode_Find(folded, wanted, from, n, 1);
        if (at < 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        const bool left = at == 0 || !word_char(PyUnicode_READ_CHAR(folded, at - 1));
        const bool right = at + w == n || !word_char(PyUnicode_READ_CHAR(folded, at + w));
        if (left && right) return 1;
        best = 0;
        from = at + 1;
    }
    return best;
}

// The singular forms a one-word plural may stand for ("engineers": engineer; "boxes": box; "cities":
// city), most likely first; none for a word of several words, a short word or one not ending in "s".
std::vector<py::object> singular_forms(const py::object& folded_word) {
    std::vector<py::object> out;
    const std::string w = py::cast<std::string>(folded_word);
    if (w.size() < 4 || w.back() != 's' || w.find(' ') != std::string::npos) return out;
    if (w[w.size() - 2] == 's' || w[w.size() - 2] == 'u') return out;  // "class", "status"
    if (w.size() > 4 && w.compare(w.size() - 3, 3, "ies") == 0) out.push_back(py::str(w.substr(0, w.size() - 3) + "y"));
    out.push_back(py::str(w.substr(0, w.size() - 1)));
    if (w.size() > 4 && w.compare(w.size() - 2, 2, "es") == 0) out.push_back(py::str(w.substr(0, w.size() - 2)));
    return out;
}

// The stored value of a connector's text column that best holds the search text (the whole value, case
// aside, before one holding it as whole words, before one holding it anywhere), or None. `whole_words`
// leaves out a value holding it only inside a word. The column's distinct values are kept in memory up to
// the cap; a column with more is asked by a query whose pattern is a literal of the connector's dialect.
py::object connector_column_value(const py::object& connector, const py::object& dialect, const py::object& table,
                                  const py::object& db_column, const py::object& search_text, bool whole_words,
                                  ColumnReads& reads) {
    if (is_missing(table) || is_missing(db_column) || !PyUnicode_Check(table.ptr()) || !PyUnicode_Check(db_column.ptr()))
        return py::none();
    py::object wanted = value_folded(py::str(search_text).attr(KS("strip"))());
    if (py::len(wanted) == 0) return py::none();
    const std::string t = py::cast<std::string>(table), c = py::cast<std::string>(db_column);
    py::object kept = column_values(connector, dialect, t, c, reads);
    py::list values, folded;
    if (!kept.is_none()) {
        values = kept[py::int_(0)];
        folded = kept[py::int_(1)];
    } else {
        std::string quoted = native::quote_sql_identifier(dialect, c);
        std::string query = "SELECT DISTINCT " + quoted + " FROM " + native::quote_sql_identifier(dialect, t) +
                            " WHERE LOWER(" + quoted + ") LIKE LOWER(" +
                            native::quote_sql_string(dialect, py::cast<std::string>(like_pattern(search_text))) +
                            ") ESCAPE " + native::quote_sql_string(dialect, kEscape) + " LIMIT 50";
        py::object found = connector_first_column(connector, query);
        if (found.is_none()) return py::none();
        values = found;
        for (py::handle v : values) folded.append(value_folded(py::str(v)));
    }
    int best_kind = whole_words ? 0 : -1;
    py::object best = py::none();
    for (std::size_t j = 0; j < folded.size(); ++j) {
        int kind = match_kind(PyList_GET_ITEM(folded.ptr(), Py_ssize_t(j)), wanted.ptr());
        if (kind > best_kind) {
            best_kind = kind;
            best = values[j];
            if (kind == 2) break;
        }
    }
    // "the engineers", "how many managers": a plural word is a stored value in the singular when no
    // stored value holds the word as written, nor the words of one.
    if (best_kind < 2 && !kept.is_none())
        for (const py::object& singular : singular_forms(wanted))
            for (std::size_t j = 0; j < folded.size(); ++j)
                if (PyUnicode_Compare(PyList_GET_ITEM(folded.ptr(), Py_ssize_t(j)), singular.ptr()) == 0) {
                    if (best_kind < 1) return values[j];
                }
    return best;
}

// The host database's value search, run on one connection of the host engine for the whole search. The
// statement of a model attribute is the one the ORM executor would run, its pattern a bound parameter, and
// is made once per attribute; a found row's value is read as the executor's record would give it. Taken
// only while the module's dw_execute_orm and tamberl's session factory are the ones bound at load and no
// caller has asked that executor for a records-only call; a statement that fails is handed to the
// executor itself (a fresh session, its rollback and its log lines).
//
// On a SQLite host engine (Python's own driver) that nothing observes (native::engine_reads_plainly: no
// listeners, no echo, no execution options of its own, the default do_execute), the statements run on one
// pooled DBAPI connection for the whole search instead: the SQL text the Connection would run, with the
// same parameters in the same order, the first row read and its value passed through the result processor
// the Connection's result would apply (SQLite's driver describes no column types, so the processor is the
// type's own for no type code). A statement whose compiled form does more with its bound values than pass
// them on runs through a Connection as before; PostgreSQL and MariaDB always take a Connection.
class HostValueSearch {
public:
    HostValueSearch() {
        static PyObject* own_get_session = [] {
            PyObject* f = tamberl().attr(KS("_get_session")).ptr();
            Py_INCREF(f);
            return f;
        }();
        if (!is_own("dw_execute_orm")) return;
        py::module_ t = tamberl();
        if (t.attr(KS("_get_session")).ptr() != own_get_session) return;
        if (py::bool_(t.attr(KS("_records_only")).attr(KS("get"))())) return;
        enabled_ = true;
    }
    HostValueSearch(const HostValueSearch&) = delete;
    HostValueSearch& operator=(const HostValueSearch&) = delete;
    ~HostValueSearch() {
        if (!connection_ && !pooled_) return;
        // Closing gives the connections back to the pool; an error while a Python error is in flight is
        // set aside so that error stays the one raised.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (connection_) {
            try {
                connection_.attr(KS("close"))();
            } catch (py::error_already_set&) {
            }
        }
        if (pooled_) {
            try {
                pooled_->give_back();
            } catch (py::error_already_set&) {
            }
        }
        PyErr_Restore(type, value, trace);
    }

    bool enabled() const { return enabled_; }

    // (value,) for the row found, None for no row; throws the statement's error.
    py::object first_value(const py::object& attribute, const py::object& pattern) {
        py::object statement = statement_of(attribute);
        open();
        py::object cell;
        if (py::object form = plain_form(statement, true); !form.is_none()) {
            py::object raw_row = run_plain(form, pattern);
            if (raw_row.is_none()) return py::none();
            cell = raw_row[py::int_(0)];
            py::object processor = form[py::int_(3)];
            if (!processor.is_none()) cell = processor(cell);
        } else {
            py::object row = run_on_connection(statement, pattern);
            if (row.is_none()) return py::none();
            cell = row[py::int_(0)];
        }
        // The executor's record holds the one selected value as a row tuple: the value's items when it is a
        // list or tuple, else the value alone; its first item is the value compared. A text, number or None
        // of the exact built-in types has neither items nor a mapping: the value itself.
        PyObject* c = cell.ptr();
        if (c == Py_None || PyUnicode_CheckExact(c) || PyLong_CheckExact(c) || PyFloat_CheckExact(c) ||
            PyBool_Check(c))
            return py::make_tuple(cell);
        py::tuple items = (PyList_Check(cell.ptr()) || PyTuple_Check(cell.ptr())) ? py::tuple(cell)
                          : py::hasattr(cell, KS("_mapping")) ? py::tuple(cell.attr(KS("_mapping")).attr(KS("values"))())
                          : py::hasattr(cell, KS("_fields"))  ? py::tuple(cell)
                                                          : py::make_tuple(cell);
        return py::make_tuple(items[py::int_(0)]);
    }

    // Whether the statements of `attributes` could run: one statement holding each of them inside a CASE
    // whose condition is false, so that the database reads their tables and columns without searching any
    // row. Throws the statement's error, the connection's transaction given up as after a failing search.
    void check_statements(const std::vector<py::object>& attributes) {
        if (attributes.empty()) return;
        py::object statement = check_of(attributes);
        open();
        if (py::object form = plain_form(statement, false); !form.is_none())
            run_plain(form, py::str("%"));
        else
            run_on_connection(statement, py::str("%"));
    }

private:
    static py::module_ tamberl() { return py::module_::import("kestrum.modules.nlp.platform.tamberl"); }

    // The connection the statements run on: a pooled DBAPI connection while the engine is a SQLite one
    // that reads plainly, else a Connection of the engine (made at the first statement, as before).
    void open() {
        if (connection_ || pooled_) return;
        py::object engine = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
        py::object dialect = engine.attr(KS("dialect"));
        if (py::bool_(name("_value_search_plain_reads")) && py::str(dialect.attr(KS("name"))).equal(py::str("sqlite")) &&
            py::str(dialect.attr(KS("driver"))).equal(py::str("pysqlite")) && native::engine_reads_plainly(engine)) {
            dialect_ = dialect;
            // Taken and given back as raw_connection() and its close() take and give it.
            pooled_ = std::make_unique<native::PooledConnection>(engine);
        } else {
            connection_ = engine.attr(KS("connect"))();
        }
    }

    // The first row of a statement run through the Connection, or None; a failure gives up the
    // connection's transaction, so the next statement starts a fresh one, and is thrown.
    py::object run_on_connection(const py::object& statement, const py::object& pattern) {
        if (!connection_) connection_ = py::module_::import("corvane_framework.db").attr(KS("get_engine"))().attr(KS("connect"))();
        py::dict parameters;
        parameters["value_pattern"] = pattern;
        try {
            return connection_.attr(KS("execute"))(statement, parameters).attr(KS("first"))();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            give_up_transaction(connection_);
            throw;
        }
    }

    // The first row (a tuple) of a statement's plain form run on the DBAPI connection, or None; a failure
    // gives up the connection's transaction, as on a Connection, and is thrown.
    py::object run_plain(const py::object& form, const py::object& pattern) {
        py::tuple bound = form[py::int_(1)];
        py::tuple pattern_at = form[py::int_(2)];
        py::tuple parameters(py::len(bound));
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(bound.ptr()); ++j)
            parameters[j] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(bound.ptr(), j));
        for (py::handle at : pattern_at) parameters[py::cast<Py_ssize_t>(at)] = pattern;
        try {
            py::object cursor = pooled_->dbapi().attr(KS("execute"))(form[py::int_(0)], parameters);
            py::object row = cursor.attr(KS("fetchone"))();
            cursor.attr(KS("close"))();
            return row;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            native::roll_back_or_give_back(pooled_);
            throw;
        }
    }

    // The plain form of a statement on the engine's dialect, kept in the module's
    // `_value_search_plain_forms` by the statement's identity (the statement and dialect held with it):
    // (SQL text, the bound values in order, the positions of the pattern, the first column's result
    // processor or None), or None when the statement must run through a Connection. `reads` says whether
    // the first column's value is read.
    py::object plain_form(const py::object& statement, bool reads) {
        if (!pooled_) return py::none();
        py::object cache = name("_value_search_plain_forms");
        py::object key = py::int_(reinterpret_cast<std::uintptr_t>(statement.ptr()));
        if (PyDict_Check(cache.ptr())) {
            PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
            if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 3 &&
                PyTuple_GET_ITEM(hit, 0) == statement.ptr() && PyTuple_GET_ITEM(hit, 1) == dialect_.ptr())
                return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 2));
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
        }
        py::object form = make_plain_form(statement, reads);
        if (PyDict_Check(cache.ptr())) {
            constexpr Py_ssize_t kBound = 512;
            if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
            py::tuple entry = py::make_tuple(statement, dialect_, form);
            if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
        return form;
    }

    py::object make_plain_form(const py::object& statement, bool reads) {
        auto truthy = [](const py::object& v) {
            int r = PyObject_IsTrue(v.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        py::object compiled = statement.attr(KS("compile"))(py::arg("dialect") = dialect_);
        // Bound values passed on as they are, by position (SQLite's paramstyle).
        if (truthy(compiled.attr(KS("_bind_processors"))) || truthy(compiled.attr(KS("post_compile_params"))) ||
            truthy(compiled.attr(KS("literal_execute_params"))) || truthy(compiled.attr(KS("escaped_bind_names"))) ||
            !truthy(compiled.attr(KS("positional"))))
            return py::none();
        py::object names = compiled.attr(KS("positiontup"));
        if (names.is_none()) return py::none();
        py::dict given;
        given["value_pattern"] = py::str("%");
        py::dict values = compiled.attr(KS("construct_params"))(given);
        py::list bound;
        py::list pattern_at;
        Py_ssize_t j = 0;
        for (py::handle n : names) {
            if (py::str(n).equal(py::str("value_pattern"))) {
                pattern_at.append(j);
                bound.append(py::none());
            } else {
                if (!values.contains(n)) return py::none();
                bound.append(values[n]);
            }
            ++j;
        }
        py::object processor = py::none();
        if (reads) {
            py::list columns = compiled.attr(KS("_result_columns"));
            if (columns.size() != 1) return py::none();
            processor = py::object(columns[0]).attr(KS("type")).attr(KS("_cached_result_processor"))(dialect_, py::none());
        }
        return py::make_tuple(compiled.attr(KS("string")), py::tuple(bound), py::tuple(pattern_at), processor);
    }

    static void give_up_transaction(const py::object& connection) {
        try {
            connection.attr(KS("rollback"))();
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            connection.attr(KS("invalidate"))();
        }
    }

    // The statement of one model attribute, kept in the module's `_value_search_statements` by the attribute's
    // identity (the attribute is held with it, so its identity is not taken by another).
    static py::object statement_of(const py::object& attribute) {
        py::object cache = name("_value_search_statements");
        py::object key = py::int_(reinterpret_cast<std::uintptr_t>(attribute.ptr()));
        if (PyDict_Check(cache.ptr())) {
            PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
            if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2 && PyTuple_GET_ITEM(hit, 0) == attribute.ptr())
                return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
        }
        py::object pattern = py::module_::import("sqlalchemy").attr(KS("bindparam"))("value_pattern");
        py::object as_text = name("cast")(attribute, name("String"));
        py::object statement = name("select")(attribute.attr(KS("label"))("ATTRIBUTE_VALUE"))
                                   .attr(KS("where"))(as_text.attr(KS("ilike"))(pattern, py::arg("escape") = kEscape))
                                   .attr(KS("limit"))(1);
        if (PyDict_Check(cache.ptr())) {
            constexpr Py_ssize_t kBound = 512;
            if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
            py::tuple entry = py::make_tuple(attribute, statement);
            if (PyDict_SetItem(cache.ptr(), key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
        return statement;
    }

    // The check statement of a list of attributes, kept in the module's `_value_search_checks` by the
    // attributes' identities (held with it), as the statements of single attributes are.
    static py::object check_of(const std::vector<py::object>& attributes) {
        py::object cache = name("_value_search_checks");
        py::tuple held(attributes.size());
        py::tuple ids(attributes.size());
        for (std::size_t j = 0; j < attributes.size(); ++j) {
            held[j] = attributes[j];
            ids[j] = py::int_(reinterpret_cast<std::uintptr_t>(attributes[j].ptr()));
        }
        if (PyDict_Check(cache.ptr())) {
            PyObject* hit = PyDict_GetItemWithError(cache.ptr(), ids.ptr());
            if (hit && PyTuple_Check(hit) && PyTuple_GET_SIZE(hit) == 2) {
                PyObject* kept = PyTuple_GET_ITEM(hit, 0);
                bool same = PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == Py_ssize_t(attributes.size());
                for (std::size_t j = 0; same && j < attributes.size(); ++j)
                    same = PyTuple_GET_ITEM(kept, Py_ssize_t(j)) == attributes[j].ptr();
                if (same) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
            }
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
        }
        py::module_ sa = py::module_::import("sqlalchemy");
        py::list columns;
        for (std::size_t j = 0; j < attributes.size(); ++j) {
            py::object inner = statement_of(attributes[j]).attr(KS("scalar_subquery"))();
            columns.append(sa.attr(KS("case"))(py::make_tuple(sa.attr(KS("false"))(), inner))
                               .attr(KS("label"))("CHECKED_" + std::to_string(j)));
        }
        py::object statement = sa.attr(KS("select"))(*columns);
        if (PyDict_Check(cache.ptr())) {
            constexpr Py_ssize_t kBound = 256;
            if (PyDict_Size(cache.ptr()) >= kBound) PyDict_Clear(cache.ptr());
            py::tuple entry = py::make_tuple(held, statement);
            if (PyDict_SetItem(cache.ptr(), ids.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
        return statement;
    }

    bool enabled_ = false;
    py::object connection_;
    std::unique_ptr<native::PooledConnection> pooled_;  // the pool's connection (a SQLite engine that reads plainly)
    py::object dialect_;  // the engine's dialect
};

// The function bound at load for the whole text of a token (set at bind).
PyObject* g_loaded_whole_entity = nullptr;

// A function bound at load, kept when it is the named module's own native one (not a stand-in a test put
// in its place before this module loaded); else null.
PyObject* native_function(const py::object& f, const char* module_name) {
    if (!PyCFunction_Check(f.ptr())) return nullptr;
    py::object owner = py::getattr(f, KS("__module__"), py::none());
    if (!PyUnicode_Check(owner.ptr()) || py::cast<std::string>(owner) != module_name) return nullptr;
    f.inc_ref();  // kept for the life of the process, as the module is
    return f.ptr();
}

// A value that is no stored value of one column but whose words are, in two text columns of one record
// of `entity_name` ("Jan Keller": first name "Jan", last name "Keller"): (first attribute, its part,
// [(second attribute, its part)]), or None. Each part is a whole stored value, case aside, and a record
// holds both; the columns' distinct values are those the value search keeps.
py::object split_value(const py::object& connector, const py::object& attributes, const py::list& entities,
                       const py::list& types, bool typed, const py::object& entity_name, const py::object& text,
                       ColumnReads& reads) {
    if (!typed) return py::none();
    py::list words = py::str(text).attr(KS("split"))();
    const std::size_t n = words.size();
    if (n < 2 || n > 6) return py::none();
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    py::list tables = column(attributes, "ATTR_TYPE_ENTITY_TYPE_NAME");
    py::list db_columns = column(attributes, "ENTITY_ATTR_DB_NAME");
    py::object dialect = connector_dialect(connector);
    struct Column {
        std::size_t row;
        py::list values, folded;
    };
    std::vector<Column> columns;
    for (std::size_t i = 0; i < entities.size(); ++i) {
        if (!py::object(entities[i]).equal(entity_name) || !text_type(types[i])) continue;
        if (!PyUnicode_Check(py::handle(tables[i]).ptr()) || !PyUnicode_Check(py::handle(db_columns[i]).ptr())) continue;
        py::object kept = column_values(connector, dialect, py::cast<std::string>(tables[i]),
                                        py::cast<std::string>(db_columns[i]), reads);
        if (kept.is_none()) continue;
        columns.push_back({i, kept[py::int_(0)], kept[py::int_(1)]});
    }
    if (columns.size() < 2) return py::none();
    auto whole_in = [](const Column& c, const py::object& folded_part) -> py::object {
        for (std::size_t j = 0; j < c.folded.size(); ++j)
            if (PyUnicode_Compare(PyList_GET_ITEM(c.folded.ptr(), Py_ssize_t(j)), folded_part.ptr()) == 0)
                return c.values[j];
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    };
    py::str blank(" ");
    for (std::size_t k = 1; k < n; ++k) {
        py::object head = blank.attr(KS("join"))(words[py::slice(0, Py_ssize_t(k), 1)]);
        py::object tail = blank.attr(KS("join"))(words[py::slice(Py_ssize_t(k), Py_ssize_t(n), 1)]);
        py::object head_folded = value_folded(head), tail_folded = value_folded(tail);
        for (const Column& a : columns) {
            py::object first = whole_in(a, head_folded);
            if (first.is_none()) continue;
            for (const Column& b : columns) {
                if (b.row == a.row) continue;
                py::object second = whole_in(b, tail_folded);
                if (second.is_none()) continue;
                // One record holds both.
                std::string qa = native::quote_sql_identifier(dialect, py::cast<std::string>(db_columns[a.row]));
                std::string qb = native::quote_sql_identifier(dialect, py::cast<std::string>(db_columns[b.row]));
                std::string query = "SELECT " + qa + " FROM " +
                                    native::quote_sql_identifier(dialect, py::cast<std::string>(tables[a.row])) +
                                    " WHERE " + qa + " = " + native::quote_sql_string(dialect, py::cast<std::string>(first)) +
                                    " AND " + qb + " = " + native::quote_sql_string(dialect, py::cast<std::string>(second)) +
                                    " LIMIT 1";
                py::object rows = connector_first_column(connector, query);
                if (rows.is_none() || py::len(rows) == 0) continue;
                py::list others;
                others.append(py::make_tuple(names[b.row], second));
                return py::make_tuple(names[a.row], first, others);
            }
        }
    }
    return py::none();
}

// The parser's document type (spacy.tokens.Doc), looked up once and kept for the process.
PyTypeObject* parsed_document_type() {
    static PyObject* type = py::object(py::module_::import("spacy.tokens").attr(KS("Doc"))).release().ptr();
    return reinterpret_cast<PyTypeObject*>(type);
}

py::tuple attribute_value_search(const py::object& entity, const py::object& /*locale*/, const py::list& object_tokens,
                       const py::list& subject_tokens, const py::object& /*threshold*/, const py::object& attributes,
                       const py::object& schema_subjects, const py::object& schema_objects, const py::object& connector,
                       const py::object& factor) {
    Logger log;
    py::object entity_type_name = py::str(" ");
    py::object attribute_name = py::str(" ");
    py::object entity_types = name("initialize_entity_types_classification")(py::arg("redis_db") = py::none());
    py::object attribute_types = name("initialize_attribute_types_classification")(py::arg("redis_db") = py::none());
    py::list classified_entities =
        classified_texts(entity_types, "entity_type_name", "_entity_types_classification_cache");
    py::list classified_attributes =
        classified_texts(attribute_types, "attribute_type_name", "_attribute_types_classification_cache");
    py::list so_far;
    bool any_so_far = (!schema_subjects.is_none() && py::len(schema_subjects) > 0) ||
                      (!schema_objects.is_none() && py::len(schema_objects) > 0);
    if (any_so_far) {
        py::list all;
        for (const py::object* group : {&schema_subjects, &schema_objects}) {
            if (group->is_none()) continue;
            for (py::handle e : *group) all.append(e.attr(KS("schema_entity_type_name")));
        }
        so_far = py::list(unique_list_of(all));
    }
    // The snapshot of the sentence's parsed document, made once for the noun walk and the search text.
    py::object snapped_doc;
    native::svo::ParseSnapshot snap;
    auto snapshot_of = [&](const py::object& doc) -> const native::svo::ParseSnapshot& {
        if (!snapped_doc || snapped_doc.ptr() != doc.ptr()) {
            snap = native::svo::snapshot_document(doc);
            snapped_doc = doc;
        }
        return snap;
    };
    // The entity type of the noun the value qualifies, among those the sentence names so far: the nearest
    // such noun before it ("the invoices of customers in Berlin": customers; "couriers of deliveries to
    // Lyon": deliveries), whatever the parse attached the preposition to. Its attributes are searched first
    // and win a tie.
    py::object preferred = py::none();
    if (any_so_far) {
        py::object token = object_tokens.size() > 0 ? py::object(object_tokens[0])
                           : subject_tokens.size() > 0 ? py::object(subject_tokens[0]) : py::object(py::none());
        std::vector<std::pair<py::object, py::object>> terms;  // (last word of the term, entity type)
        for (const py::object* group : {&schema_subjects, &schema_objects}) {
            if (group->is_none()) continue;
            for (py::handle e : *group) {
                py::object type = e.attr(KS("schema_entity_type_name"));
                py::object term = py::getattr(e, KS("svo_name"), py::none());
                if (PyUnicode_Check(term.ptr())) {
                    py::list words = py::str(term).attr(KS("casefold"))().attr(KS("split"))();
                    if (words.size() > 0) terms.emplace_back(words[words.size() - 1], type);
                }
                if (PyUnicode_Check(type.ptr())) terms.emplace_back(py::str(type).attr(KS("casefold"))(), type);
            }
        }
        if (!token.is_none() && !terms.empty() && py::hasattr(token, KS("doc"))) {
            py::object doc = token.attr(KS("doc"));
            const long at = py::cast<long>(token.attr(KS("i")));
            // A parsed document's tag, text and lemma of each token are its snapshot's: read there, without a
            // token object made for each word looked at.
            const native::svo::ParseSnapshot* words =
                Py_TYPE(doc.ptr()) == parsed_document_type() ? &snapshot_of(doc) : nullptr;
            for (long i = at - 1; words && i >= 0 && i < words->size() && preferred.is_none(); --i) {
                const native::svo::TokenSnapshot& t = words->tokens[static_cast<std::size_t>(i)];
                if (t.pos != "NOUN" && t.pos != "PROPN") continue;
                py::object word = py::str(t.text.data(), t.text.size()).attr(KS("casefold"))();
                py::object lemma = py::str(t.lemma.data(), t.lemma.size()).attr(KS("casefold"))();
                for (const auto& [last, type] : terms)
                    if (last.equal(word) || last.equal(lemma)) {
                        preferred = type;
                        break;
                    }
            }
            for (long i = at - 1; !words && i >= 0 && preferred.is_none(); --i) {
                py::object t = doc[py::int_(i)];
                const std::string pos = py::cast<std::string>(t.attr(KS("pos_")));
                if (pos != "NOUN" && pos != "PROPN") continue;
                // The noun as written or as its lemma ("couriers", "courier").
                py::object word = py::str(t.attr(KS("text"))).attr(KS("casefold"))();
                py::object lemma = py::str(py::getattr(t, KS("lemma_"), t.attr(KS("text")))).attr(KS("casefold"))();
                for (const auto& [last, type] : terms)
                    if (last.equal(word) || last.equal(lemma)) {
                        preferred = type;
                        break;
                    }
            }
        }
    }
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    const bool local = py::cast<bool>(name("_is_local_connector")(connector));
    // The attributes' stored types, when the table has them: the column read (kept for the table as every
    // column of it) tells, and only a table that lacks it is asked whether it holds the column.
    bool typed = true;
    py::list types;
    try {
        types = column(attributes, "ATTRIBUTE_TYPE_NAME");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) ||
            py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME")))
            throw;
        typed = false;
        types = py::list();
    }
    const std::pair<py::list, py::object> passes[2] = {{so_far, factor}, {classified_entities, py::float_(1.0)}};
    // The classified names asked of each row of both passes.
    const ListMembers in_classified_entities(classified_entities), in_classified_attributes(classified_attributes);
    std::optional<HostValueSearch> host_search;
    // The model of an entity type's name, looked up once per call: the models do not change meanwhile.
    py::dict models_by_name;
    // Each row's model attribute and whether its stored type is a text type, found at the row's first
    // look (both passes, and the passes run again, read them).
    std::vector<py::object> attribute_rows(entities.size());
    std::vector<signed char> text_rows(entities.size(), -1);
    auto text_row = [&](std::size_t i) {
        if (text_rows[i] < 0) text_rows[i] = text_type(types[i]) ? 1 : 0;
        return text_rows[i] == 1;
    };
    // The tokens' whole texts, made once for both passes while the loaded maker (a function of the token
    // alone) is the one bound.
    std::optional<py::object> loaded_search_text;
    // The search text the number test was last asked of, and its answer (with the test asked).
    std::optional<std::pair<py::object, bool>> numeric_of;
    py::object numeric_test;
    // Both passes. While `skip_losing` holds, a host row whose best possible score (100 times the pass's
    // factor) cannot beat the best so far is neither searched nor scored: its search could not change the
    // answer. Its statement is still checked (one statement for all such rows, reading no row), and a
    // check or a search that fails gives up and the passes run again searching every row, so that every
    // failure is met, and logged, as it is without skipping. False when they must run again.
    // (the value,) of a host text attribute holding the search text as a whole stored value, else as whole
    // words of one, from its cached, capped distinct values; None when none does (or the values are over
    // the cap).
    // The column reads' shared parts (cap, store keys), made once for the whole search.
    ColumnReads reads;
    auto host_whole_words_value = [&](const py::object& entity_name, const py::object& attribute,
                                      const py::object& text) -> py::object {
        py::object kept = host_column_values(entity_name, attribute, reads);
        if (kept.is_none()) return py::none();
        py::object wanted = value_folded(py::str(text).attr(KS("strip"))());
        if (py::len(wanted) == 0) return py::none();
        py::list texts = kept[py::int_(0)], folded = kept[py::int_(1)];
        int best_kind = 0;
        py::object best_value = py::none();
        for (std::size_t j = 0; j < folded.size(); ++j) {
            int kind = match_kind(PyList_GET_ITEM(folded.ptr(), Py_ssize_t(j)), wanted.ptr());
            if (kind > best_kind) {
                best_kind = kind;
                best_value = texts[j];
                if (kind == 2) break;
            }
        }
        // A plural word standing for a singular stored value, when nothing holds it as written.
        if (best_value.is_none())
            for (const py::object& singular : singular_forms(wanted))
                for (std::size_t j = 0; j < folded.size() && best_value.is_none(); ++j)
                    if (PyUnicode_Compare(PyList_GET_ITEM(folded.ptr(), Py_ssize_t(j)), singular.ptr()) == 0)
                        best_value = texts[j];
        return best_value.is_none() ? py::object(py::none()) : py::object(py::make_tuple(best_value));
    };
    // A connector's table and column names and its dialect, read at the first search of one of its columns.
    py::list connector_tables, connector_columns;
    py::object dialect_of_connector = py::none();
    py::object found_value = py::none();  // the stored value of the best match
    py::object searched_text = py::none();
    // The LIKE pattern of the search text, made once for every row of both passes while the text is the same.
    std::pair<py::object, py::object> pattern_of;
    auto search_pattern = [&](const py::object& text) -> py::object {
        if (!pattern_of.first || pattern_of.first.ptr() != text.ptr()) pattern_of = {text, like_pattern(text)};
        return pattern_of.second;
    };
    auto run_passes = [&](bool skip_losing) -> bool {
        entity_type_name = py::str(" ");
        attribute_name = py::str(" ");
        found_value = py::none();
        py::object best = py::int_(0);
        // On a connector, whether the best so far is a stored value whole: a whole stored value of any
        // column searched wins over one that merely holds the words, whatever the pass ("albums by Led
        // Zeppelin": the artist's name, not an album title holding it).
        bool best_whole = false;
        // A row searched in the first pass is not searched again in the second: its stored value (or the
        // lack of one) is kept by row and scored with the second pass's factor.
        std::map<std::size_t, py::object> searched_values;
        std::vector<py::object> unsearched;  // the attributes of the rows skipped, each row once
        std::set<std::size_t> unsearched_rows;
        std::set<std::size_t> strict_rows;  // the rows searched for whole words only
        // The host's rows that no classification lists: searched, the sentence's entity types first, only
        // when no classified attribute holds the text.
        std::vector<std::size_t> deferred;
        for (std::size_t pass = 0; pass < 2; ++pass) {
            const py::list& pass_entities = passes[pass].first;
            const py::object& pass_factor = passes[pass].second;
            py::list searched = pass_entities;
            if (searched.size() == 0) searched.append("*");
            std::vector<std::size_t> candidates;
            py::object whole = name("obtain_whole_entity");
            const bool loaded_whole = whole.ptr() == g_loaded_whole_entity;
            py::object search_text;
            if (loaded_whole && loaded_search_text) {
                search_text = *loaded_search_text;
            } else {
                py::list parts;
                // The loaded maker's text of a token is the whole entity's text in its document's snapshot:
                // taken there directly, without the entity's tokens made.
                for (const py::list* tokens : {&object_tokens, &subject_tokens})
                    for (py::handle token : *tokens) {
                        if (!loaded_whole) {
                            parts.append(py::str(py::tuple(whole(token))[1]));
                            continue;
                        }
                        const native::svo::ParseSnapshot& words = snapshot_of(native::svo::document_of(token));
                        parts.append(py::str(native::svo::whole_entity(words, native::svo::token_position(token)).text));
                    }
                search_text = py::str("").attr(KS("join"))(parts);
                if (loaded_whole) loaded_search_text = search_text;
            }
            searched_text = search_text;
            // A number is no text value of a column that is not classified: it is a bound or an amount. The
            // second pass searching the same text asks the number test once, as the first did.
            py::object is_float = name("dw_is_float");
            if (!numeric_of || numeric_of->first.ptr() != search_text.ptr() || numeric_test.ptr() != is_float.ptr()) {
                numeric_of.emplace(search_text, py::bool_(is_float(search_text)));
                numeric_test = is_float;
            }
            const bool numeric_text = numeric_of->second;
            const ListMembers in_searched(searched);
            for (std::size_t i = 0; i < entities.size(); ++i) {
                if (local) {
                    if (in_classified_entities.has(entities[i]) && in_searched.has(entities[i]) &&
                        in_classified_attributes.has(names[i])) {
                        candidates.push_back(i);
                    } else if (!numeric_text && typed && text_row(i) &&
                               (pass == 0 ? in_searched.has(entities[i]) : in_classified_entities.has(entities[i]))) {
                        // The host's other text attributes: those of the entity types the sentence names,
                        // then those of the types whose records a value may name, for whole words only.
                        strict_rows.insert(i);
                        candidates.push_back(i);
                    }
                } else if (typed && text_row(i)) {
                    // A connector's text columns: every one of the entity types the sentence names so far,
                    // then every one of the database (a classified attribute as before, any other only
                    // for a value holding the search text as whole words).
                    const bool classified = in_list_ignoring_case(classified_entities, entities[i]) &&
                                            in_list_ignoring_case(classified_attributes, names[i]);
                    if (!classified) {
                        if (numeric_text) continue;
                        strict_rows.insert(i);
                    }
                    if (pass == 1 || in_searched.has(entities[i])) candidates.push_back(i);
                }
            }
            if (pass == 0 && !preferred.is_none())
                std::stable_partition(candidates.begin(), candidates.end(),
                                      [&](std::size_t i) { return py::object(entities[i]).equal(preferred); });
            // A stored value of any type is compared as text; the best score so far names the attribute.
            auto score_value = [&](std::size_t i, py::handle value) {
                py::list values;
                values.append(py::str(value));
                py::object score = py::object(call_best_text_match(search_text, values, py::int_(0))[2]) * pass_factor;
                const bool whole = !local && PyUnicode_Check(search_text.ptr()) &&
                                   value_folded(py::str(value)).equal(value_folded(py::str(search_text).attr(KS("strip"))()));
                if (best_whole && !whole) return;
                if (score > best || (whole && !best_whole && score > py::int_(0))) {
                    entity_type_name = entities[i];
                    attribute_name = names[i];
                    best = score;
                    best_whole = whole;
                    found_value = py::reinterpret_borrow<py::object>(value);
                }
            };
            if (!local) {
                for (std::size_t i : candidates) {
                    py::object value = py::none();
                    if (auto kept = searched_values.find(i); kept != searched_values.end()) {
                        value = kept->second;
                    } else {
                        try {
                            if (connector_tables.size() == 0) {
                                connector_tables = column(attributes, "ATTR_TYPE_ENTITY_TYPE_NAME");
                                connector_columns = column(attributes, "ENTITY_ATTR_DB_NAME");
                                dialect_of_connector = connector_dialect(connector);
                            }
                            value = connector_column_value(connector, dialect_of_connector, connector_tables[i],
                                                           connector_columns[i], search_text, strict_rows.count(i) > 0, reads);
                            searched_values.emplace(i, value);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            log(1, "value search on the connector failed for:", entities[i], names[i], e.value());
                        }
                    }
                    if (value.is_none() || is_missing(value)) continue;
                    score_value(i, value);
                }
                continue;
            }
            if (py::str(name("native_data_access_dialect")).equal(py::str("RQL"))) {
                for (std::size_t i : candidates) {
                    (void)i;
                    name("dw_execute_rql")(entity, entity, search_text, "find_attribute_value_rset");
                }
                continue;
            }
            // The model attribute of a row, or None: a row named by a text is looked up once per call (its
            // model is, and a model's attribute is the same one meanwhile).
            auto attribute_of = [&](std::size_t i) -> py::object {
                py::object entity_name = entities[i];
                py::object model;
                if (PyUnicode_CheckExact(entity_name.ptr())) {
                    if (attribute_rows[i]) return attribute_rows[i];
                    PyObject* known = PyDict_GetItemWithError(models_by_name.ptr(), entity_name.ptr());
                    if (!known && PyErr_Occurred()) throw py::error_already_set();
                    if (known) {
                        model = py::reinterpret_borrow<py::object>(known);
                    } else {
                        model = name("dw_obtain_model_by_name")(entity_name);
                        models_by_name[entity_name] = model;
                    }
                } else {
                    model = name("dw_obtain_model_by_name")(entity_name);
                }
                py::object attribute = model.is_none() ? py::object(py::none())
                                                       : py::getattr(model, py::str(names[i]), py::none());
                if (PyUnicode_CheckExact(entity_name.ptr())) attribute_rows[i] = attribute;
                return attribute;
            };
            auto stored_value = [&](std::size_t i) -> py::object {
                py::object attribute = attribute_of(i);
                if (attribute.is_none()) return py::none();
                if (!host_search) host_search.emplace();
                if (host_search->enabled()) {
                    try {
                        return host_search->first_value(attribute, search_pattern(search_text));
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                    }
                }
                py::object as_text = name("cast")(attribute, name("String"));
                py::object statement = name("select")(attribute.attr(KS("label"))("ATTRIBUTE_VALUE"))
                                           .attr(KS("where"))(as_text.attr(KS("ilike"))(search_pattern(search_text),
                                                                                py::arg("escape") = kEscape))
                                           .attr(KS("limit"))(1);
                // Only the rows are read: the result table takes the statement's own column label, and a
                // search that finds nothing gets the plain empty table, without a named column built for it.
                py::tuple executed = name("dw_execute_orm")(entity, entity, statement,
                                                            py::arg("orm_command_parameters") = py::dict(),
                                                            py::arg("readable_df_values_with_entity_names") = false);
                py::object rset = executed[0];
                if (rset.is_none() || py::len(rset) == 0) return py::none();
                py::object value = rset[py::int_(0)];
                if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) value = value[py::int_(0)];
                // (value,) for the row found, None for no row: a stored NULL is still compared, as its text.
                return py::make_tuple(value);
            };
            bool skipping = false;
            if (skip_losing) {
                if (!host_search) host_search.emplace();
                skipping = host_search->enabled();
            }
            // A score is at most 100: times the factor, no better than the best so far (a later row wins
            // only with a higher score).
            const double ceiling = skipping ? 100.0 * py::cast<double>(pass_factor) : 0.0;
            for (std::size_t i : candidates) {
                if (strict_rows.count(i)) {
                    if (std::find(deferred.begin(), deferred.end(), i) == deferred.end()) deferred.push_back(i);
                    continue;
                }
                const bool losing = skipping && py::cast<double>(best) >= ceiling;
                auto kept = searched_values.find(i);
                if (kept == searched_values.end()) {
                    if (losing) {
                        py::object attribute = attribute_of(i);
                        if (!attribute.is_none() && unsearched_rows.insert(i).second) unsearched.push_back(attribute);
                        continue;
                    }
                    if (skipping) {
                        py::object attribute = attribute_of(i);
                        py::object value = py::none();
                        if (!attribute.is_none()) {
                            try {
                                value = host_search->first_value(attribute, search_pattern(search_text));
                            } catch (py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                                return false;
                            }
                        }
                        kept = searched_values.emplace(i, value).first;
                    } else {
                        kept = searched_values.emplace(i, stored_value(i)).first;
                    }
                }
                if (kept->second.is_none() || losing) continue;
                score_value(i, py::tuple(kept->second)[0]);
            }
            if (pass == 1 && !(best > py::int_(0))) {
                for (std::size_t i : deferred) {
                    py::object found_here = host_whole_words_value(entities[i], names[i], search_text);
                    if (found_here.is_none() && host_column_values(entities[i], names[i], reads).is_none()) {
                        // Over the cap: the first stored value holding the text, by the LIKE statement.
                        py::object attribute = attribute_of(i);
                        if (!host_search) host_search.emplace();
                        if (!attribute.is_none() && host_search->enabled()) {
                            try {
                                py::object row = host_search->first_value(attribute, search_pattern(search_text));
                                py::object wanted = value_folded(py::str(search_text).attr(KS("strip"))());
                                if (!row.is_none() && PyUnicode_Check(py::handle(row[py::int_(0)]).ptr()) &&
                                    match_kind(value_folded(py::str(row[py::int_(0)])).ptr(), wanted.ptr()) >= 1)
                                    found_here = row;
                            } catch (py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                            }
                        }
                    }
                    if (!found_here.is_none()) score_value(i, py::tuple(found_here)[0]);
                }
            }
        }
        if (!unsearched.empty()) {
            try {
                host_search->check_statements(unsearched);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;
            }
        }
        return true;
    };
    // Skipping is taken only while nothing else could tell: the scores come from the module's own matcher,
    // whose trace lines (relevance 3) are not printed.
    const bool skip_losing = py::bool_(name("_value_search_skips_losing_rows")) && is_own("best_text_match") &&
                             !log.enabled(3);
    if (!skip_losing || !run_passes(true)) run_passes(false);
    // What was found, for the caller's condition: (entity type, attribute, the stored value, the other
    // attributes and their parts of a value split across columns, or None).
    py::object found = py::none();
    if (!is_blank(attribute_name) && !found_value.is_none()) {
        found = py::make_tuple(entity_type_name, attribute_name, found_value, py::none());
    } else if (!local && !connector.is_none() && PyUnicode_Check(searched_text.ptr())) {
        std::vector<std::size_t> order;
        std::set<std::string> seen;
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < entities.size(); ++i) {
                if (is_missing(entities[i]) || !PyUnicode_Check(py::handle(entities[i]).ptr())) continue;
                if (pass == 0 && !in_list(so_far, entities[i])) continue;
                if (seen.insert(py::cast<std::string>(entities[i])).second) order.push_back(i);
            }
        for (std::size_t e : order) {
            py::object split = split_value(connector, attributes, entities, types, typed, entities[e], searched_text, reads);
            if (split.is_none()) continue;
            entity_type_name = entities[e];
            attribute_name = split[py::int_(0)];
            found = py::make_tuple(entity_type_name, attribute_name, split[py::int_(1)], split[py::int_(2)]);
            log(1, "A value across two attributes:", searched_text, entity_type_name, split);
            break;
        }
    }
    name("_value_search_found").attr(KS("set"))(found);
    log(2, "");
    log(2, "determine_attribute_from_value_search for:");
    log(2, "SVO_subject_tokens:", subject_tokens);
    log(2, "SVO_object_tokens:", object_tokens);
    log(2, "Entity Type - Attribute determined:", entity_type_name, attribute_name);
    log(2, "");
    return py::make_tuple(attribute_name, entity_type_name);
}

// The text attribute of `entity_type_name` one of whose stored values is `word` as a whole, case aside,
// and that value: (attribute, value), or None. A connector's columns are read as the value search reads
// them; the host's through the cached, capped DISTINCT read of its model attributes. A word that is a
// number is no such value.
}  // namespace

// The country names an adjective of nationality may stand for ("French": 'France', "American": 'USA'),
// and the continent an adjective of a continent does ("Asian": 'Asia'): a value of a country or continent
// column is written as the place's name, the sentence says its adjective. Only a name the column stores
// is taken.
const std::vector<std::string>* country_names_of(const std::string& adjective) {
    static const std::map<std::string, std::vector<std::string>> kCountries = {
        {"afghan", {"Afghanistan"}}, {"albanian", {"Albania"}}, {"algerian", {"Algeria"}},
        {"american", {"United States", "USA", "US", "United States of America", "America"}},
        {"argentine", {"Argentina"}}, {"argentinian", {"Argentina"}}, {"armenian", {"Armenia"}},
        {"australian", {"Australia"}}, {"austrian", {"Austria"}}, {"belgian", {"Belgium"}},
        {"bolivian", {"Bolivia"}}, {"brazilian", {"Brazil"}}, {"british", {"United Kingdom", "UK", "Great Britain", "Britain"}},
        {"bulgarian", {"Bulgaria"}}, {"canadian", {"Canada"}}, {"chilean", {"Chile"}}, {"chinese", {"China"}},
        {"colombian", {"Colombia"}}, {"croatian", {"Croatia"}}, {"cuban", {"Cuba"}}, {"czech", {"Czech Republic", "Czechia"}},
        {"danish", {"Denmark"}}, {"dutch", {"Netherlands", "The Netherlands", "Holland"}}, {"egyptian", {"Egypt"}},
        {"english", {"England"}}, {"estonian", {"Estonia"}}, {"ethiopian", {"Ethiopia"}}, {"filipino", {"Philippines"}},
        {"finnish", {"Finland"}}, {"french", {"France"}}, {"german", {"Germany"}}, {"greek", {"Greece"}},
        {"hungarian", {"Hungary"}}, {"icelandic", {"Iceland"}}, {"indian", {"India"}}, {"indonesian", {"Indonesia"}},
        {"iranian", {"Iran"}}, {"iraqi", {"Iraq"}}, {"irish", {"Ireland"}}, {"israeli", {"Israel"}},
        {"italian", {"Italy"}}, {"japanese", {"Japan"}}, {"kenyan", {"Kenya"}}, {"korean", {"South Korea", "Korea"}},
        {"latvian", {"Latvia"}}, {"lithuanian", {"Lithuania"}}, {"malaysian", {"Malaysia"}}, {"mexican", {"Mexico"}},
        {"moroccan", {"Morocco"}}, {"nigerian", {"Nigeria"}}, {"norwegian", {"Norway"}}, {"pakistani", {"Pakistan"}},
        {"peruvian", {"Peru"}}, {"polish", {"Poland"}}, {"portuguese", {"Portugal"}}, {"romanian", {"Romania"}},
        {"russian", {"Russia", "Russian Federation"}}, {"saudi", {"Saudi Arabia"}}, {"scottish", {"Scotland"}},
        {"serbian", {"Serbia"}}, {"slovak", {"Slovakia"}}, {"slovenian", {"Slovenia"}}, {"spanish", {"Spain"}},
        {"swedish", {"Sweden"}}, {"swiss", {"Switzerland"}}, {"thai", {"Thailand"}}, {"turkish", {"Turkey"}},
        {"ukrainian", {"Ukraine"}}, {"uruguayan", {"Uruguay"}}, {"venezuelan", {"Venezuela"}},
        {"vietnamese", {"Vietnam", "Viet Nam"}}, {"welsh", {"Wales"}},
        // The adjectives of the continents, for a column that stores the continent ("Asian countries").
        {"african", {"Africa"}}, {"antarctic", {"Antarctica"}}, {"asian", {"Asia"}}, {"european", {"Europe"}},
        {"oceanian", {"Oceania"}},
    };
    auto found = kCountries.find(adjective);
    return found == kCountries.end() ? nullptr : &found->second;
}

namespace {

py::object stored_whole_value(py::object entity_type_name, py::object word, py::object attributes,
                              py::object connector) {
    if (!PyUnicode_Check(word.ptr()) || attributes.is_none()) return py::none();
    py::object wanted = value_folded(py::str(word).attr(KS("strip"))());
    if (py::len(wanted) < 2 || py::bool_(name("dw_is_float")(wanted))) return py::none();
    if (!py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME"))) return py::none();
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
    const bool local = py::cast<bool>(name("_is_local_connector")(connector));
    py::object dialect = local ? py::object(py::none()) : connector_dialect(connector);
    ColumnReads reads;
    // The entity type's text columns, and each one's kept (values, folded) read at its first search: the
    // word, its singulars and the countries it names are searched through the same reads (None: over the
    // cap or unreadable).
    struct Column {
        std::size_t row;
        bool read = false;
        py::object kept;
    };
    std::vector<Column> columns;
    for (std::size_t i = 0; i < entities.size(); ++i)
        if (py::object(entities[i]).equal(entity_type_name) && text_type(types[i])) columns.push_back({i});
    // A connector's table and column names, read at its first text column.
    py::list tables, db_columns;
    auto kept_of = [&](Column& c) -> const py::object& {
        if (c.read) return c.kept;
        c.read = true;
        const std::size_t i = c.row;
        if (local) {
            c.kept = host_column_values(entity_type_name, names[i], reads);
            return c.kept;
        }
        if (tables.size() == 0) {
            tables = column(attributes, "ATTR_TYPE_ENTITY_TYPE_NAME");
            db_columns = column(attributes, "ENTITY_ATTR_DB_NAME");
        }
        py::object table = tables[i];
        py::object db_column = db_columns[i];
        c.kept = !PyUnicode_Check(table.ptr()) || !PyUnicode_Check(db_column.ptr())
                     ? py::object(py::none())
                     : column_values(connector, dialect, py::cast<std::string>(table), py::cast<std::string>(db_column),
                                     reads);
        return c.kept;
    };
    auto search = [&](const py::object& wanted, const py::object& word) -> py::object {
        for (Column& c : columns) {
            const std::size_t i = c.row;
            const py::object& kept = kept_of(c);
            if (kept.is_none()) {
                if (!local) continue;
                // Over the cap: the stored value equal to the word, case aside, asked with the word bound.
                py::object equal = host_equal_value(entity_type_name, names[i], word);
                if (!equal.is_none()) return py::make_tuple(names[i], equal);
                continue;
            }
            py::list values = kept[py::int_(0)];
            py::list folded = kept[py::int_(1)];
            for (std::size_t j = 0; j < folded.size(); ++j)
                if (PyUnicode_Compare(PyList_GET_ITEM(folded.ptr(), Py_ssize_t(j)), wanted.ptr()) == 0)
                    return py::make_tuple(names[i], values[j]);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return py::none();
    };
    py::object hit = search(wanted, word);
    if (!hit.is_none()) return hit;
    // A plural word standing for a singular stored value ("managers": 'Manager').
    for (const py::object& singular : singular_forms(wanted)) {
        hit = search(singular, singular);
        if (!hit.is_none()) return hit;
    }
    // An adjective of nationality standing for the country a column stores ("French singers": 'France').
    if (const auto* countries = country_names_of(py::cast<std::string>(wanted)))
        for (const std::string& country : *countries) {
            py::str written(country);
            hit = search(value_folded(written), written);
            if (!hit.is_none()) return hit;
        }
    return py::none();
}

// A name of several words that no column of `entity_type_name` stores whole but whose words two of its
// text columns of one record do ("Margaret Park": first name 'Margaret', last name 'Park'), on a
// connector: (first attribute, its stored part, [(second attribute, its stored part)]), or None.
py::object stored_split_value(py::object entity_type_name, py::object text, py::object attributes,
                              py::object connector) {
    if (!PyUnicode_Check(text.ptr()) || attributes.is_none() || connector.is_none()) return py::none();
    if (py::cast<bool>(name("_is_local_connector")(connector))) return py::none();
    if (!py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))("ATTRIBUTE_TYPE_NAME"))) return py::none();
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list types = column(attributes, "ATTRIBUTE_TYPE_NAME");
    ColumnReads reads;
    return split_value(connector, attributes, entities, types, true, entity_type_name, text, reads);
}

// Whether the text attribute `attribute_name` of `entity_type_name` stores `word`: `at_least` 2 as a
// whole value (a plural for a singular value too), 1 as whole words of one, 0 inside any value. A column
// that cannot be read, or that holds more values than the search keeps, is taken to store it.
bool stored_in_column(py::object entity_type_name, py::object attribute_name, py::object word, py::object attributes,
                      py::object connector, int at_least) {
    if (!PyUnicode_Check(word.ptr()) || attributes.is_none()) return true;
    py::object wanted = value_folded(py::str(word).attr(KS("strip"))());
    if (py::len(wanted) == 0) return true;
    for (const char* c : {"ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME", "ATTRIBUTE_TYPE_NAME"})
        if (!py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))(c))) return true;
    py::list entities = column(attributes, "ENTITY_TYPE_NAME");
    py::list names = column(attributes, "ENTITY_ATTR_NAME");
    const bool local = py::cast<bool>(name("_is_local_connector")(connector));
    ColumnReads reads;
    for (std::size_t i = 0; i < entities.size(); ++i) {
        if (!py::object(entities[i]).equal(entity_type_name) || !py::object(names[i]).equal(attribute_name)) continue;
        py::object kept;
        if (local) {
            kept = host_column_values(entity_type_name, names[i], reads);
        } else {
            for (const char* c : {"ATTR_TYPE_ENTITY_TYPE_NAME", "ENTITY_ATTR_DB_NAME"})
                if (!py::bool_(attributes.attr(KS("columns")).attr(KS("__contains__"))(c))) return true;
            py::object table = column(attributes, "ATTR_TYPE_ENTITY_TYPE_NAME")[i];
            py::object db_column = column(attributes, "ENTITY_ATTR_DB_NAME")[i];
            if (!PyUnicode_Check(table.ptr()) || !PyUnicode_Check(db_column.ptr())) return true;
            kept = column_values(connector, connector_dialect(connector), py::cast<std::string>(table),
                                 py::cast<std::string>(db_column), reads);
        }
        if (kept.is_none()) return true;
        py::list folded = kept[py::int_(1)];
        for (py::handle f : folded)
            if (match_kind(f.ptr(), wanted.ptr()) >= at_least) return true;
        for (const py::object& singular : singular_forms(wanted))
            for (py::handle f : folded)
                if (PyUnicode_Compare(f.ptr(), singular.ptr()) == 0) return true;
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return true;
}

py::tuple classification(const py::list& object_tokens, const py::list& subject_tokens, const py::object& entity,
                         const py::object& locale, const py::object& threshold, const py::object& attributes) {
    Logger log;
    py::object entity_type_name = py::str(" ");
    py::object attribute_name = py::str(" ");
    py::object entity_types = name("initialize_entity_types_classification")(py::arg("redis_db") = py::none());
    py::object attribute_types = name("initialize_attribute_types_classification")(py::arg("redis_db") = py::none());
    py::object data = name("train_entity_types_classification_data")(
        entity, locale, attributes, py::arg("key_attribute_types") = column(attribute_types, "attribute_type_name"),
        py::arg("include_entity_type_names") = column(entity_types, "entity_type_name"));
    // The process-wide pipeline: built by the first classification call, whatever later calls' locale.
    PyObject* dict = PyModule_GetDict(module().ptr());
    PyObject* existing = PyDict_GetItemString(dict, "nlp_for_classification");
    py::object nlp;
    if (existing) {
        nlp = py::reinterpret_borrow<py::object>(existing);
    } else {
        nlp = name("initialize_nlp_model")(locale, py::arg("redis_db") = py::none(), py::arg("cache_nlp") = false,
                                           py::arg("classification_data") = data);
        module().attr(KS("nlp_for_classification")) = nlp;
    }
    py::object tokens = py::tuple(name("create_tokens_list")(nlp, py::none(), subject_tokens, py::list(), object_tokens,
                                                             py::arg("obtain_tokens_html") = false))[0];
    py::list token_cells = column(tokens, "token");
    py::list classes = column(tokens, "best_class");
    py::list probabilities = column(tokens, "best_class_probability");
    for (std::size_t i = 0; i < classes.size(); ++i) {
        py::object probability = py::object(probabilities[i]) * py::int_(100);
        if (probability > threshold) {
            py::list words = py::str(classes[i]).attr(KS("split"))();
            if (words.size() >= 2) {
                entity_type_name = words[0];
                attribute_name = words[1];
            }
        } else {
            py::object token = token_cells[i];
            log(2, "");
            log(2, "NOT determine_attribute_from_classification for:", token, py::getattr(token, KS("pos_"), py::none()),
                py::getattr(token, KS("dep_"), py::none()), probability);
            log(2, "");
        }
    }
    log(2, "");
    log(2, "determine_attribute_from_classification for:");
    log(2, "SVO_subject_tokens:", subject_tokens);
    log(2, "SVO_object_tokens:", object_tokens);
    log(2, "Entity Type - Attribute determined:", entity_type_name, attribute_name);
    log(2, tokens);
    log(2, "");
    return py::make_tuple(attribute_name, entity_type_name);
}

py::tuple by_classification_or_value_search(py::object element_seq, py::object sub_sentence, py::object locale,
                                            py::object attributes, py::object method, py::object schema_subjects,
                                            py::object schema_objects, py::object subject_or_object,
                                            py::object threshold, py::object enabled, py::object entity,
                                            py::object synonyms_df, py::object connector) {
    py::tuple nothing = py::make_tuple(" ", " ");
    if (!py::bool_(enabled) || sub_sentence.is_none() || entity.is_none()) return nothing;
    auto token_at = [&](const char* side, const char* field) {
        py::list out;
        if (PyUnicode_Check(subject_or_object.ptr()) && py::str(subject_or_object).equal(py::str(side))) {
            py::object tokens = sub_sentence.attr(field);
            if (py::int_(py::len(tokens)) > element_seq) out.append(tokens[element_seq]);
        }
        return out;
    };
    py::list subject_tokens = token_at("Subject", "subject_tokens");
    py::list object_tokens = token_at("Object", "object_tokens");
    py::object subjects_pos = name("SUBJECTS_POS");
    py::list keyword_types;
    keyword_types.append("object_modifier");
    keyword_types.append("chart_type");
    auto filtered = [&](const py::list& tokens) {
        py::list kept;
        for (py::handle token : tokens) {
            py::object pos = token.attr(KS("pos_"));
            if (PySequence_Contains(subjects_pos.ptr(), pos.ptr()) != 1) continue;
            if (pos.equal(py::str("PRON")) || pos.equal(py::str("ADP"))) continue;
            py::tuple r = call_identify_keywords(locale, py::str(token.attr(KS("text"))).attr(KS("lower"))(),
                                                 keyword_types, synonyms_df);
            if (py::len(r[1]) == 0) continue;  // a modifier or chart keyword names no stored value
            kept.append(token);
        }
        return kept;
    };
    subject_tokens = filtered(subject_tokens);
    object_tokens = filtered(object_tokens);
    if (subject_tokens.size() == 0 && object_tokens.size() == 0) return nothing;
    py::tuple found;
    if (PyUnicode_Check(method.ptr()) && py::str(method).equal(py::str("nlp classification")))
        found = classification(object_tokens, subject_tokens, entity, locale, threshold, attributes);
    else
        found = attribute_value_search(entity, locale, object_tokens, subject_tokens, threshold, attributes, schema_subjects,
                             schema_objects, connector, py::float_(1.5));
    return py::make_tuple(found[1], found[0]);
}

}  // namespace

py::object call_classification_or_value_search(py::handle element_seq, py::handle sub_sentence, py::handle locale,
                                               py::handle attributes, py::handle method, py::handle schema_subjects,
                                               py::handle schema_objects, py::handle subject_or_object,
                                               py::handle threshold, py::handle enabled, py::handle entity,
                                               py::handle synonyms_df, py::handle connector) {
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    if (is_own("determine_attribute_in_schema_from_classification_or_attribute_value_search"))
        return as_python_call([&] {
            return py::object(by_classification_or_value_search(
                own(element_seq), own(sub_sentence), own(locale), own(attributes), own(method), own(schema_subjects),
                own(schema_objects), own(subject_or_object), own(threshold), own(enabled), own(entity),
                own(synonyms_df), own(connector)));
        });
    return name("determine_attribute_in_schema_from_classification_or_attribute_value_search")(
        element_seq, sub_sentence, locale, attributes, method, schema_subjects, schema_objects,
        py::arg("identify_attribute_as_subject_or_object") = subject_or_object,
        py::arg("match_probability_threshold") = threshold, py::arg("entity") = entity,
        py::arg("determine_attributes_from_classification") = enabled, py::arg("synonyms_df") = synonyms_df,
        py::arg("DbConnector_entity") = connector);
}

void bind_attribute_search(py::module_& m) {
    // The value search's statements by model attribute (see HostValueSearch).
    m.attr(KS("_value_search_statements")) = py::dict();
    // Whether the value search leaves unsearched the host rows that could not beat the best match so far.
    m.attr(KS("_value_search_skips_losing_rows")) = true;
    g_loaded_whole_entity =
        native_function(m.attr(KS("obtain_whole_entity")), "kestrum.modules.nlp.nlp_chat_logic.svo_extraction");
    // The statements that check the rows left unsearched, by their attributes (see HostValueSearch).
    m.attr(KS("_value_search_checks")) = py::dict();
    // The names of vinsk's kept classification lists, by list (see classified_texts).
    m.attr(KS("_value_search_classified_texts")) = py::dict();
    // Whether the host search runs on a pooled DBAPI connection of a SQLite engine that reads plainly, and the
    // plain forms of its statements on that engine's dialect, by statement (see HostValueSearch).
    m.attr(KS("_value_search_plain_reads")) = true;
    m.attr(KS("_value_search_plain_forms")) = py::dict();
    // A connector's distinct text values by (connector, table, column) (see column_values).
    m.attr(KS("_value_search_column_values")) = py::dict();
    define("_stored_whole_value",
           py::cpp_function(&stored_whole_value, py::name("_stored_whole_value"), py::scope(m),
                            py::arg("entity_type_name"), py::arg("word"), py::arg("schema_entity_attributes"),
                            py::arg("DbConnector_entity") = py::none()));
    define("_stored_split_value",
           py::cpp_function(&stored_split_value, py::name("_stored_split_value"), py::scope(m),
                            py::arg("entity_type_name"), py::arg("text"), py::arg("schema_entity_attributes"),
                            py::arg("DbConnector_entity") = py::none()));
    define("_stored_in_column",
           py::cpp_function(&stored_in_column, py::name("_stored_in_column"), py::scope(m),
                            py::arg("entity_type_name"), py::arg("attribute_name"), py::arg("word"),
                            py::arg("schema_entity_attributes"), py::arg("DbConnector_entity") = py::none(),
                            py::arg("at_least") = 2));
    // What the last value search of this context found (see attribute_value_search), read by its caller right after it.
    m.attr(KS("_value_search_found")) =
        py::module_::import("contextvars").attr(KS("ContextVar"))("nlp_value_search_found", py::arg("default") = py::none());
    define("determine_attribute_in_schema_from_classification_or_attribute_value_search",
           py::cpp_function(&by_classification_or_value_search,
                            py::name("determine_attribute_in_schema_from_classification_or_attribute_value_search"),
                            py::scope(m), py::arg("object_element_seq"), py::arg("SVO_sub_sentence"), py::arg("locale"),
                            py::arg("schema_entity_attributes"), py::arg("classification_or_value_search_method"),
                            py::arg("schema_subjects"), py::arg("schema_objects"),
                            py::arg("identify_attribute_as_subject_or_object"), py::arg("match_probability_threshold"),
                            py::arg("determine_attributes_from_classification") = true,
                            py::arg("entity") = py::none(), py::arg("synonyms_df") = py::none(),
                            py::arg("DbConnector_entity") = py::none()));
}

}  // namespace kestrum::ostrin
