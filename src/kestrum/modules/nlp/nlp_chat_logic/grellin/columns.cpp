// Model column helpers: the enumeration of the host's table models, the junction test, the numeric,
// enumeration and credential-name tests and the numeric/categorical split of a model's columns.
#include <algorithm>
#include <array>

#include "grellin.hpp"

namespace kestrum::grellin {

namespace {

// Entries must be lowercase, since they are searched for in a lowered name. Both "api_key" and
// "apikey" are needed because neither contains the other. Matching is broad: "token_count" is
// caught by "token".
constexpr std::array<const char*, 6> kSensitiveSubstrings = {"password", "secret", "token",
                                                             "api_key",  "apikey", "credential"};

// The depth-first walk over the ORM base's subclasses: all direct subclasses of a class before any
// of theirs, the subclasses of the class pushed last explored first; each class once.
class ModelWalk {
public:
    // The base only goes on the stack to be expanded; it is not yielded itself.
    explicit ModelWalk(py::object base) { stack_.push_back(std::move(base)); }

    // The next table-backed class, or a null object at the end.
    py::object next() {
        // Hands out the direct subclasses in current_, then expands the class on top of the stack.
        // If the base has A and B, A has A1 and B has B1, the order is A, B, B1, A1. The position
        // is kept between calls, so each call resumes where the last one returned.
        while (true) {
            while (position_ < current_.size()) {
                py::object cls = current_[position_++];
                if (seen_.contains(cls)) continue;
                seen_.add(cls);
                // Pushed before the table test, so a class without a table is not yielded but its
                // subclasses are still explored. The seen_ check above keeps a class with several
                // bases from coming up twice.
                stack_.push_back(cls);
                if (py::hasattr(cls, KS("__table__"))) return cls;
            }
            if (stack_.empty()) return py::object();
            py::object top = stack_.back();
            stack_.pop_back();
            current_ = std::vector<py::object>();
            // Subclasses are read only when their parent is expanded, so a class defined while an
            // iteration is paused is still found if its parent is waiting on the stack.
            for (py::handle sub : top.attr(KS("__subclasses__"))()) current_.push_back(py::reinterpret_borrow<py::object>(sub));
            position_ = 0;
        }
    }

private:
    std::vector<py::object> stack_;
    std::vector<py::object> current_;
    std::size_t position_ = 0;
    py::set seen_;
};

// The lazy sequence handed to Python.
struct ModelIterator {
    ModelWalk walk;
};

py::object model_iterator() { return py::cast(ModelIterator{ModelWalk(state("SQLModel"))}); }

// Whatever is not numeric counts as categorical, dates and booleans included. The categorical list
// comes first in the returned pair, and both lists keep the mapper's column order.
py::tuple classify_columns(const py::object& model_cls) {
    py::object mapper = sa_inspect(model_cls);
    // Columns compare by identity: their == builds a SQL expression.
    std::vector<PyObject*> primary_keys;
    // These pointers own no reference; the mapper keeps the columns alive while they are compared.
    for (py::handle column : mapper.attr(KS("primary_key"))) primary_keys.push_back(column.ptr());
    py::list categorical, numeric;
    for (py::handle column : mapper.attr(KS("columns"))) {
        if (std::find(primary_keys.begin(), primary_keys.end(), column.ptr()) != primary_keys.end()) continue;
        if (truthy(column.attr(KS("foreign_keys")))) continue;
        if (is_sensitive_field_name(column.attr(KS("name")))) continue;
        (is_numeric_column_type(column.attr(KS("type"))) ? numeric : categorical).append(column);
    }
    return py::make_tuple(categorical, numeric);
}

}  // namespace

// The eager form of the same walk; the null object that next() returns at the end stops the loop.
std::vector<py::object> sqlmodel_models() {
    ModelWalk walk(state("SQLModel"));
    std::vector<py::object> models;
    for (py::object cls = walk.next(); cls; cls = walk.next()) models.push_back(cls);
    return models;
}

// A model that cannot be inspected is reported as no junction, but an error that is_ordinary
// rejects is passed on.
bool is_relation_model(const py::handle& model) {
    py::object mapper;
    try {
        mapper = sa_inspect(model);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
    // The two names may come from different columns, and from either key or name. A column with
    // key "source" and name "eid_from" next to one with key "eid_to" makes a junction; further
    // columns do not matter. The comparison is exact, case included.
    bool from = false, to = false;
    for (py::handle column : mapper.attr(KS("columns"))) {
        for (const char* attr : {"key", "name"}) {
            py::object value = column.attr(attr);
            if (!is_text(value)) continue;
            std::string text = utf8(value);
            from = from || text == "eid_from";
            to = to || text == "eid_to";
        }
    }
    return from && to;
}

// Tests type instances, as columns carry them; passing the class Integer itself gives false.
bool is_numeric_column_type(const py::handle& column_type) {
    py::module_ sa = sqlalchemy();
    return py::isinstance(column_type, sa.attr(KS("Integer"))) || py::isinstance(column_type, sa.attr(KS("Numeric")));
}

// None means the type is no Enum, while an Enum without labels gives an empty list. For a Python
// enum class, SQLAlchemy lists the member names by default, not their values. The list is new, so
// a caller can change it without touching the type.
py::object extract_enum_column_valid_values(const py::handle& column_type) {
    if (!py::isinstance(column_type, sqlalchemy().attr(KS("Enum")))) return py::none();
    py::list labels;
    for (py::handle label : column_type.attr(KS("enums"))) labels.append(label);
    return labels;
}

// "API_Key_Hash" is lowered to "api_key_hash", which contains "api_key", so it counts as
// sensitive. The name must have a lower() method; None raises.
bool is_sensitive_field_name(const py::handle& name) {
    // Python's lower() (all of Unicode), then plain substring tests on the UTF-8 text.
    std::string lowered = py::cast<std::string>(name.attr(KS("lower"))());
    for (const char* part : kSensitiveSubstrings) {
        if (lowered.find(part) != std::string::npos) return true;
    }
    return false;
}

void bind_columns(py::module_& m) {
    // The tuple is a copy for Python readers. is_sensitive_field_name reads the C++ array, so
    // replacing the attribute does not change the test.
    py::tuple substrings(kSensitiveSubstrings.size());
    for (std::size_t i = 0; i < kSensitiveSubstrings.size(); ++i) substrings[i] = py::str(kSensitiveSubstrings[i]);
    m.attr(KS("_SENSITIVE_FIELD_NAME_SUBSTRINGS")) = substrings;

    // The type must be registered for py::cast in model_iterator to wrap it. Since __iter__
    // returns the object itself, an iterator can be run through once; a new walk needs a new
    // _iter_sqlmodel_models call.
    py::class_<ModelIterator>(m, "_SQLModelIterator", "The host's table models, yielded one by one.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](ModelIterator& self) {
            py::object cls = self.walk.next();
            if (!cls) throw py::stop_iteration();
            return cls;
        });

    m.def("_iter_sqlmodel_models", &model_iterator,
          "Every concrete, table-backed SQLModel class of the process, lazily: all direct subclasses of a "
          "class before theirs, the last pushed class explored first, each class once.");
    m.def(
        "_is_relation_model", [](const py::object& model) { return is_relation_model(model); }, py::arg("model"),
        "Whether a model is a many-to-many junction (its columns' keys and names hold eid_from and eid_to); "
        "False for anything that cannot be inspected.");
    m.def(
        "_is_numeric_column_type", [](const py::object& t) { return is_numeric_column_type(t); },
        py::arg("column_type"), "Whether a SQLAlchemy type is an Integer or Numeric (subclasses included).");
    m.def(
        "_extract_enum_column_valid_values", [](const py::object& t) { return extract_enum_column_valid_values(t); },
        py::arg("column_type"), "The labels of an Enum column type, in declared order; None for other types.");
    m.def(
        "_is_sensitive_field_name", [](const py::object& name) { return is_sensitive_field_name(name); },
        py::arg("name"), "Whether a field name looks like it holds a credential (by substring, any case).");
    m.def("classify_columns_as_numeric_or_categorical", &classify_columns, py::arg("model_cls"),
          "(categorical_columns, numeric_columns) of a table model: its columns other than the primary key, "
          "foreign-key and credential-named columns, split by numeric type.");
    m.def(
        "get_column_by_key_or_name",
        [](const py::object& columns, const py::object& target) { return get_column_by_key_or_name(columns, target); },
        py::arg("columns"), py::arg("target"),
        "The first column whose key or name equals target; None when none does.");
}

// Column order decides, not key before name: an earlier column whose name equals the target wins
// over a later one whose key does. Only keys and names are compared, never the columns themselves,
// whose == builds a SQL expression.
py::object get_column_by_key_or_name(const py::handle& columns, const py::handle& target) {
    for (py::handle column : columns) {
        py::object key = column.attr(KS("key")), name = column.attr(KS("name"));
        if (key.equal(target) || name.equal(target))
            return py::reinterpret_borrow<py::object>(column);
    }
    return py::none();
}

}  // namespace kestrum::grellin
