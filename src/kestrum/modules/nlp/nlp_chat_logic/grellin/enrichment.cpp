// Connector schema-enrichment files: where a connector's file lives, reading it, and folding its
// entries into the schema tables (override the row an entry names, else add a row).
#include "grellin.hpp"

namespace kestrum::grellin {

namespace {

// Relative to the working directory of the process; it stands in only when the configuration has
// no value of its own, not when the value is blank.
constexpr const char* kDefaultOverridesDir = "config/db_connectors/schema_overrides/";
const std::string kQ = "\"";

// Goes through utf8, so an alias or path that is not a text object still yields its str() form in
// a log line.
std::string quoted(const py::handle& value) { return kQ + utf8(value) + kQ; }

// Works out where the file would be without looking whether it exists; load_overrides does that.
// The setting and the working directory are both asked for at each call, so the result can differ
// between calls.
py::object overrides_path(const py::object& alias) {
    if (alias.is_none() || !truthy(alias)) return py::none();
    py::object config = py::module_::import(kTamberl).attr(KS("dw_obtain_config"))();
    py::object folder = config.attr(KS("get"))("nlp", "connector_schema_overrides_dir",
                                           py::arg("fallback") = kDefaultOverridesDir);
    // A value of only blanks becomes "" here and counts as no folder. Unstripped, it would be
    // joined into the path as a folder name made of spaces.
    folder = py::str(folder).attr(KS("strip"))();
    if (!truthy(folder)) return py::none();
    // The alias names one file inside the folder, nothing else.
    std::string name = utf8(alias);
    // A separator would let the join below reach another folder: "crm" gives crm.json in the
    // configured one, while "a/crm" or "..\crm" ends here with None. A NUL character cannot be
    // part of a path that Python's file functions accept.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos || name == "." || name == "..")
        return py::none();
    py::module_ os = lib("os");
    // os.path.join drops what stands before an absolute part, so an absolute folder setting
    // replaces the working directory. With /srv/app as working directory, folder "conf" and alias
    // "crm" the result is /srv/app/conf/crm.json.
    return os.attr(KS("path")).attr(KS("join"))(os.attr(KS("getcwd"))(), folder, py::str(name + ".json"));
}

// None covers no path, no file and a failed read or parse, so a broken file leaves the schema
// without enrichment instead of stopping the caller. The structure is not looked at here: a file
// holding [1] loads, and merge_overrides raises for it later.
py::object load_overrides(const py::object& alias) {
    py::object path = overrides_path(alias);
    if (path.is_none()) return py::none();
    // A connector without a file is an ordinary case, so it returns without a log line, unlike the
    // failure below.
    if (!lib("os").attr(KS("path")).attr(KS("isfile"))(path).cast<bool>()) return py::none();
    try {
        py::object file = lib("io").attr(KS("open"))(path, "r", py::arg("encoding") = "utf-8");
        py::object text;
        // The handle is closed on both ways out. After a failed read the error is rethrown and
        // reaches the outer handler, which logs it.
        try {
            text = file.attr(KS("read"))();
        } catch (...) {
            file.attr(KS("close"))();
            throw;
        }
        file.attr(KS("close"))();
        // Runs after the file is closed. Malformed JSON raises a ValueError subclass, which the
        // handler below turns into None; a file holding just null also gives None, though it is
        // logged as loaded.
        py::object document = lib("json").attr(KS("loads"))(text);
        state("dw_log")(2, "load_connector_schema_overrides: loaded overrides for " + quoted(alias) + " from " +
                               quoted(path));
        return document;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and its like are no failed load and must go on to the caller.
        if (!is_ordinary(e)) throw;
        // Logged at relevance 1, against 2 for a successful load, with the exception object handed
        // over as a value of its own.
        log(1,
            "load_connector_schema_overrides: failed to load/parse " + quoted(path) + " for connector " +
                quoted(alias) + ":",
            e.value());
        return py::none();
    }
}

// ---- merge ---------------------------------------------------------------------------------------

[[noreturn]] void shape_error(const std::string& alias, const std::string& where, const py::handle& value,
                              const char* wanted) {
    // The Python type name of the offending value ends the message: a JSON object where a list
    // belongs reads 'connector "crm": relations must be an array, not dict'.
    std::string kind = py::cast<std::string>(py::type::of(value).attr(KS("__name__")));
    std::string message = "merge_connector_schema_overrides: connector \"" + alias + "\": " + where + " must be " +
                          wanted + ", not " + kind;
    // The order matters: error_already_set takes over the Python error that is pending when it is
    // constructed, so the TypeError has to be set first.
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

// The repr keeps the quotes around a text key, so a message names entity_types['orders'] just as
// Python would index it.
std::string entry_repr(const py::handle& key) { return py::cast<std::string>(py::repr(key)); }

// A section: an empty value of any kind means no entries.
py::object section(const py::dict& document, const char* name, bool is_array) {
    // A missing member, null, "", 0, [] and {} all become a new empty container of the wanted
    // kind, so "relations": {} passes as an empty list. Anything else comes back unchecked, and
    // check_shape tests its type.
    py::object value = document.attr(KS("get"))(name);
    if (value.is_none() || !truthy(value)) return is_array ? py::object(py::list()) : py::object(py::dict());
    return value;
}

// Checks the document's structure where the merge reads it, before any cell is written.
void check_shape(const py::object& overrides, const std::string& alias) {
    // Tested before the assignment to py::dict, which converts: a list of pairs would otherwise
    // quietly turn into a dict. From here the check goes from outer to inner containers. Cell
    // values such as a description are not tested.
    if (!py::isinstance<py::dict>(overrides)) shape_error(alias, "the document", overrides, "an object");
    py::dict document = overrides;
    py::object types = section(document, "entity_types", false);
    if (!py::isinstance<py::dict>(types)) shape_error(alias, "entity_types", types, "an object");
    for (auto item : py::dict(types)) {
        if (!py::isinstance<py::dict>(item.second))
            shape_error(alias, "entity_types[" + entry_repr(item.first) + "]", item.second, "an object");
    }
    py::object attributes = section(document, "entity_attributes", false);
    if (!py::isinstance<py::dict>(attributes)) shape_error(alias, "entity_attributes", attributes, "an object");
    for (auto owner : py::dict(attributes)) {
        std::string where = "entity_attributes[" + entry_repr(owner.first) + "]";
        if (!py::isinstance<py::dict>(owner.second)) shape_error(alias, where, owner.second, "an object");
        // The isinstance test just above allows the plain borrow; it neither converts nor copies
        // the dict.
        for (auto item : py::reinterpret_borrow<py::dict>(owner.second)) {
            if (!py::isinstance<py::dict>(item.second))
                shape_error(alias, where + "[" + entry_repr(item.first) + "]", item.second, "an object");
        }
    }
    py::object relations = section(document, "relations", true);
    if (!py::isinstance<py::list>(relations)) shape_error(alias, "relations", relations, "an array");
    // Counts from 0 and serves only the message: a bad second entry is reported as relations[1].
    py::ssize_t index = 0;
    for (py::handle entry : relations) {
        if (!py::isinstance<py::dict>(entry))
            shape_error(alias, "relations[" + std::to_string(index) + "]", entry, "an object");
        ++index;
    }
}

// One table under merge: its key columns read once, rows appended at the end in one step.
class MergeTable {
public:
    // Keeps a reference to the frame, not a copy, so set() on an existing row changes the caller's
    // table. The key cells are pulled out as Python lists here, which spares find() a pandas
    // lookup per row and entry.
    MergeTable(py::object frame, std::vector<const char*> keys) : frame_(std::move(frame)), keys_(std::move(keys)) {
        py::object columns = frame_.attr(KS("columns"));
        for (const char* key : keys_) {
            std::vector<py::object> values;
            if (columns.contains(key)) {
                for (py::handle v : frame_.attr(KS("__getitem__"))(key).attr(KS("tolist"))())
                    values.push_back(py::reinterpret_borrow<py::object>(v));
            }
            key_values_.push_back(std::move(values));
        }
        existing_rows_ = static_cast<std::size_t>(py::len(frame_));
        // A key column the frame lacks left an empty list above. It is filled up with None, so
        // find() can index each key column up to existing_rows_ and simply matches nothing there.
        for (std::size_t k = 0; k < keys_.size(); ++k) key_values_[k].resize(existing_rows_, py::none());
    }

    // The first row (existing or added) whose key cells equal `key`; -1 when none.
    long find(const std::vector<py::object>& key) const {
        // Rows are numbered through: existing ones first, then added ones. With 5 existing rows,
        // row 6 is added_[1]. The scan is linear and stops at the first match, so of duplicate
        // rows only the first is overridden.
        std::size_t total = existing_rows_ + added_.size();
        for (std::size_t row = 0; row < total; ++row) {
            bool all = true;
            for (std::size_t k = 0; k < keys_.size() && all; ++k) {
                const py::object& cell = row < existing_rows_ ? key_values_[k][row] : added_keys_[row - existing_rows_][k];
                // Both sides must pass is_text before they are compared, so the None that fills a
                // missing key column matches no key, not even a None.
                all = is_text(cell) && is_text(key[k]) && cell.equal(key[k]);
            }
            if (all) return static_cast<long>(row);
        }
        return -1;
    }

    // The row must come from a successful find(): -1 would turn into a huge unsigned index and be
    // taken for an added row. The column must not be a key column, because key_values_ and
    // added_keys_ are not updated and later lookups would still see the old name.
    void set(long row, const char* column, const py::object& value) {
        std::size_t r = static_cast<std::size_t>(row);
        // An added row is still a dict until result() runs, so it is changed there and the frame
        // stays untouched.
        if (r >= existing_rows_) {
            added_[r - existing_rows_][column] = value;
            return;
        }
        // The column is created with None in each row first, since get_loc raises for an unknown
        // name. The column names must be unique, or get_loc gives no single integer position.
        if (!frame_.attr(KS("columns")).contains(column)) frame_.attr(KS("__setitem__"))(column, py::none());
        py::int_ position = frame_.attr(KS("columns")).attr(KS("get_loc"))(column);
        if (utf8(frame_.attr(KS("dtypes")).attr(KS("iloc")).attr(KS("__getitem__"))(position)) != "object") {
            // A column of numbers, booleans or pandas text takes other values once it holds objects.
            frame_.attr(KS("__setitem__"))(column, frame_.attr(KS("__getitem__"))(column).attr(KS("astype"))("object"));
        }
        // Writes by position, so the frame's index labels do not matter, and a list goes in as the
        // value of one cell instead of being spread over several.
        frame_.attr(KS("iat")).attr(KS("__setitem__"))(py::make_tuple(py::int_(r), position), value);
    }

    // The key must repeat the row's key cells in the order of keys_. Both vectors grow together,
    // so added_keys_[i] always belongs to added_[i], and later entries can find this row.
    void append(py::dict row, const std::vector<py::object>& key) {
        added_.push_back(std::move(row));
        added_keys_.push_back(key);
    }

    // The table with the added rows after its own, labels renumbered; the same object without additions.
    py::object result() const {
        if (added_.empty()) return frame_;
        py::module_ pd = pandas();
        std::vector<std::string> order;
        // Gathers the union of the added rows' columns in the order they are first met, since
        // set() can give one added row a column that the others lack.
        for (const py::dict& row : added_) {
            for (auto item : row) {
                std::string name = utf8(item.first);
                if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
            }
        }
        py::object dtypes = frame_.attr(KS("dtypes"));
        py::object columns = frame_.attr(KS("columns"));
        py::dict data;
        for (const std::string& name : order) {
            py::list values;
            // The dtype of the new cells decides whether concat keeps the column's own. An int64
            // column with added values -1 and -2 stays int64; a single None among them makes the
            // added part object, and the joined column with it.
            bool all_int = true, all_bool = true;
            for (const py::dict& row : added_) {
                // A row without this column contributes None, which also clears both flags.
                py::object value = row.contains(name.c_str()) ? py::object(row[name.c_str()]) : py::object(py::none());
                bool is_bool = PyBool_Check(value.ptr());
                all_bool = all_bool && is_bool;
                // In Python a bool is also an int and passes PyLong_Check, so it is ruled out
                // here; otherwise True would count as a number.
                all_int = all_int && PyLong_Check(value.ptr()) && !is_bool;
                values.append(value);
            }
            Kind kind = Kind::Object;
            if (columns.contains(name)) {
                std::string existing = utf8(dtypes.attr(KS("__getitem__"))(name));
                if (existing == "int64" && all_int) kind = Kind::Int;
                if (existing == "bool" && all_bool) kind = Kind::Bool;
            }
            data[py::str(name)] = column_series(values, kind);
        }
        py::list parts;
        parts.append(frame_);
        parts.append(pd.attr(KS("DataFrame"))(data));
        // Columns that only the existing table has get missing values in the added rows, and
        // columns that only the added rows have get them in the existing ones.
        return pd.attr(KS("concat"))(parts, py::arg("ignore_index") = true);
    }

private:
    py::object frame_;
    std::vector<const char*> keys_;
    // Indexed as key_values_[k][row], with k the position in keys_; each inner vector has exactly
    // existing_rows_ cells.
    std::vector<std::vector<py::object>> key_values_;
    // Fixed at construction, as added rows do not enter the frame before result(). It is the
    // border between the two halves of the row numbering.
    std::size_t existing_rows_ = 0;
    std::vector<py::dict> added_;
    std::vector<std::vector<py::object>> added_keys_;
};

// The fallback stands in for an absent member only. "description": null is present and gives None,
// not the empty text.
py::object member_or(const py::dict& entry, const char* name, const py::object& fallback) {
    return entry.contains(name) ? py::object(entry[name]) : fallback;
}

py::tuple merge_overrides(const py::object& entity_types, const py::object& entity_attributes,
                          const py::object& relations, const py::object& overrides, const py::object& alias,
                          const py::object& locale) {
    // An empty document of any type, [] included, hands back the same three objects without a
    // structure check or a log line.
    if (overrides.is_none() || !truthy(overrides)) return py::make_tuple(entity_types, entity_attributes, relations);
    const std::string alias_text = utf8(alias);
    // Has to come before the first MergeTable: set() writes straight into the caller's tables, and
    // the loops below borrow the entries as dicts without testing them again.
    check_shape(overrides, alias_text);
    py::dict document = overrides;
    const py::str empty("");
    // Pairs of merged and added: 0 and 1 for entity types, 2 and 3 for attributes, 4 and 5 for
    // relations.
    long counts[6] = {0, 0, 0, 0, 0, 0};

    MergeTable types(entity_types, {"ENTITY_TYPE_NAME"});
    for (auto item : py::dict(section(document, "entity_types", false))) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
        long row = types.find({name});
        if (row >= 0) {
            // Only members present in the entry are written, so an entry with just
            // main_attribute_names keeps the old description. The text goes into the locale column
            // too, as a description is not translated here.
            if (entry.contains("description")) {
                types.set(row, "ENTITY_TYPE_DESC", entry["description"]);
                types.set(row, "ENTITY_TYPE_DESC_LOCALE", entry["description"]);
            }
            // Stored in the form the document gives it, usually a list, whereas build_from_models
            // writes one comma-joined text into this column.
            if (entry.contains("main_attribute_names"))
                types.set(row, "ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES", entry["main_attribute_names"]);
            ++counts[0];
        } else {
            py::object description = member_or(entry, "description", empty);
            py::dict added;
            // Added types are numbered -1, -2 and so on from the count so far, which keeps them
            // apart from the model positions, 0 and up, that build_from_models uses.
            added["ENTITY_TYPE"] = py::int_(-(counts[1] + 1));
            added["ENTITY_TYPE_NAME"] = name;
            added["ENTITY_TYPE_DB_NAME"] = name;
            added["ENTITY_TYPE_DESC"] = description;
            added["ENTITY_TYPE_NAME_LOCALE"] = locale_label_for_entity(name, locale);
            added["ENTITY_TYPE_DESC_LOCALE"] = description;
            added["ENTITY_TYPE_MAIN_ATTRIBUTE_NAMES"] = member_or(entry, "main_attribute_names", py::list());
            types.append(added, {name});
            ++counts[1];
        }
    }

    MergeTable attrs(entity_attributes, {"ENTITY_TYPE_NAME", "ENTITY_ATTR_NAME"});
    for (auto owner : py::dict(section(document, "entity_attributes", false))) {
        py::object owner_name = py::reinterpret_borrow<py::object>(owner.first);
        for (auto item : py::reinterpret_borrow<py::dict>(owner.second)) {
            py::object name = py::reinterpret_borrow<py::object>(item.first);
            py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
            // Looked up by owner and name together, so the same attribute name under two types is
            // two rows. The owner is not searched for in the types table: an attribute of a type
            // that has no row there is added all the same.
            long row = attrs.find({owner_name, name});
            if (row >= 0) {
                if (entry.contains("description")) {
                    attrs.set(row, "ENTITY_ATTR_DESC", entry["description"]);
                    attrs.set(row, "ENTITY_ATTR_DESC_LOCALE", entry["description"]);
                }
                // The cell holds JSON text, not the list, as in the tables built from models.
                if (entry.contains("valid_values"))
                    attrs.set(row, "ENTITY_ATTR_VALID_VALUES", json_dumps(entry["valid_values"]));
                ++counts[2];
            } else {
                py::object description = member_or(entry, "description", empty);
                py::dict added;
                added["ENTITY_TYPE_NAME"] = owner_name;
                added["ENTITY_ATTR"] = name;
                added["ENTITY_ATTR_NAME"] = name;
                added["ENTITY_ATTR_DB_NAME"] = name;
                added["ENTITY_ATTR_DESC"] = description;
                added["ATTR_TYPE_ENTITY_TYPE"] = py::none();
                added["ATTR_TYPE_ENTITY_TYPE_NAME"] = owner_name;
                added["CARDINALITY"] = "1";
                added["FORMULA"] = py::none();
                added["CONST"] = py::none();
                added["ENTITY_ATTR_DEFAULT_VALUE"] = py::none();
                added["ATTRIBUTE_TYPE_NAME"] = py::none();
                added["CONSTRAINT_VALUE"] = py::none();
                added["ENTITY_ATTR_DESC_LOCALE"] = description;
                added["ENTITY_TYPE_NAME_LOCALE"] = locale_label_for_entity(owner_name, locale);
                added["ENTITY_ATTR_NAME_LOCALE"] = locale_label_for_attribute(name, locale);
                // No member of an entry is read for the key flags, so an added attribute is marked
                // as neither primary nor foreign key.
                added["ENTITY_ATTR_IS_PK"] = false;
                added["ENTITY_ATTR_IS_FK"] = false;
                added["ENTITY_ATTR_VALID_VALUES"] =
                    entry.contains("valid_values") ? py::object(json_dumps(entry["valid_values"])) : py::object(empty);
                attrs.append(added, {owner_name, name});
                ++counts[3];
            }
        }
    }

    MergeTable rels(relations, {"SUBJECT_ENTITY_TYPE_NAME", "ENTITY_RELATION_NAME", "OBJECT_ENTITY_TYPE_NAME"});
    for (py::handle handle : section(document, "relations", true)) {
        py::dict entry = py::reinterpret_borrow<py::dict>(handle);
        // An absent name becomes empty text and takes part in the lookup as such; it raises no
        // error.
        py::object subject = member_or(entry, "subject_entity_type", empty);
        py::object name = member_or(entry, "relation_name", empty);
        py::object object = member_or(entry, "object_entity_type", empty);
        // All three names must agree, so one relation name between other types makes a separate
        // row. The list may repeat a triple: the second entry finds the row that the first one
        // added and overrides it there.
        long row = rels.find({subject, name, object});
        if (row >= 0) {
            if (entry.contains("subject_columns")) rels.set(row, "SUBJECT_ENTITY_TYPE_COLUMNS", entry["subject_columns"]);
            if (entry.contains("object_columns")) rels.set(row, "OBJECT_ENTITY_TYPE_COLUMNS", entry["object_columns"]);
            if (entry.contains("cardinality")) rels.set(row, "CARDINALITY", entry["cardinality"]);
            if (entry.contains("composite")) rels.set(row, "COMPOSITE", entry["composite"]);
            ++counts[4];
        } else {
            py::dict added;
            added["SUBJECT_ENTITY_TYPE_NAME"] = subject;
            added["SUBJECT_ENTITY_TYPE_COLUMNS"] = member_or(entry, "subject_columns", py::list());
            added["ENTITY_RELATION"] = name;
            added["ENTITY_RELATION_NAME"] = name;
            added["ENTITY_RELATION_DB_NAME"] = name;
            added["OBJECT_ENTITY_TYPE"] = object;
            added["OBJECT_ENTITY_TYPE_NAME"] = object;
            added["OBJECT_ENTITY_TYPE_COLUMNS"] = member_or(entry, "object_columns", py::list());
            // Without a cardinality the relation counts as "**", the mark build_from_models gives
            // to its junction models.
            added["CARDINALITY"] = member_or(entry, "cardinality", py::str("**"));
            added["COMPOSITE"] = member_or(entry, "composite", empty);
            added["SUBJECT_ENTITY_TYPE_NAME_LOCALE"] = locale_label_for_entity(subject, locale);
            // The relation's own name serves as its label; only the two entity names go through
            // the label lookup.
            added["ENTITY_RELATION_NAME_LOCALE"] = name;
            added["OBJECT_ENTITY_TYPE_NAME_LOCALE"] = locale_label_for_entity(object, locale);
            rels.append(added, {subject, name, object});
            ++counts[5];
        }
    }

    log(2, "merge_connector_schema_overrides: connector " + kQ + alias_text + kQ + " -- entity_types: " +
               std::to_string(counts[0]) + " merged / " + std::to_string(counts[1]) +
               " added; entity_attributes: " + std::to_string(counts[2]) + " merged / " + std::to_string(counts[3]) +
               " added; relations: " + std::to_string(counts[4]) + " merged / " + std::to_string(counts[5]) +
               " added");
    // Callers must go on with the returned tables: overrides show in the frames passed in, but
    // added rows exist only in the new frame that result() builds.
    return py::make_tuple(types.result(), attrs.result(), rels.result());
}

}  // namespace

void bind_enrichment(py::module_& m) {
    m.def("connector_schema_overrides_path", &overrides_path, py::arg("alias"),
          "The absolute path of a connector's schema-enrichment file (<folder>/<alias>.json, the folder from "
          "[nlp] connector_schema_overrides_dir); None for an empty alias, a blank folder setting or an alias "
          "that is no plain file name.");
    m.def("load_connector_schema_overrides", &load_overrides, py::arg("alias"),
          "The parsed enrichment document of a connector, or None when there is no usable file.");
    // A TypeError from check_shape crosses this binding as a normal Python exception, unlike load
    // errors, which end as None.
    m.def("merge_connector_schema_overrides", &merge_overrides, py::arg("db_schema_entity_types"),
          py::arg("db_schema_entity_attributes"), py::arg("db_schema_relations"), py::arg("overrides"),
          py::arg("alias"), py::arg("locale") = py::none(),
          "Folds an enrichment document into the three connector schema tables: an entry overrides the first "
          "row it names, else becomes a new row. Returns the three tables. A document of the wrong structure "
          "raises TypeError naming the entry, before any cell is written.");
}

}  // namespace kestrum::grellin
