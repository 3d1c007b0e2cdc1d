// Helpers on the host's ORM models and its database engine: column lookup by name, SQL literals
// for a column's values, page addresses of model objects, SMTP mail and plain SQL on the host
// engine.
#include "tamberl.hpp"

#include <string>

#include "kestrum/native/sql_dialects.hpp"
#include "kestrum/native/sql_literals.hpp"
#include "orm_support.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::tamberl {

namespace {

// Closes a connection or mail session on the way out of a failure; the original error is the one
// that reaches the caller.
void close_quietly(const py::object& resource) {
    // Both callers run this inside a catch block and rethrow afterwards, so a Python error from
    // close() has to end here or it would replace the error being reported.
    try {
        resource.attr(KS("close"))();
    } catch (py::error_already_set&) {
    }
}

using namespace orm_support;

// -- columns ----------------------------------------------------------------------------------

py::tuple obtain_model_attribute_by_name(const py::object& model_name, const py::object& attribute_name) {
    // The lookup is fetched by the name it is bound under in Python, not called as a C++ function,
    // so that bound name and this string have to stay equal.
    py::object model = state("dw_obtain_model_by_name")(model_name);
    if (!truthy(model)) log(1, "Model " + text_of(model_name) + " not found");
    // Lowered before the not-found return, so an attribute name without a lower() method raises
    // even when the model is unknown.
    py::object wanted = attribute_name.attr(KS("lower"))();
    if (!truthy(model)) return py::make_tuple(py::none(), py::none());
    py::object mapper = sa().attr(KS("inspect"))(model).attr(KS("mapper"));
    // Columns are tried in the mapper's order and the first match wins. With an attribute userName
    // mapped to a column user_name, both "USERNAME" (by key) and "User_Name" (by column name) find
    // the same column.
    for (py::handle pair : mapper.attr(KS("columns")).attr(KS("items"))()) {
        py::object key = at(pair, 0);
        py::object column = at(pair, 1);
        // Read with a None default, so a mapped expression that has no name can still be matched
        // by its key.
        py::object name = py::getattr(column, KS("name"), py::none());
        bool match = py::isinstance<py::str>(key) && key.attr(KS("lower"))().equal(wanted);
        if (!match && py::isinstance<py::str>(name)) match = name.attr(KS("lower"))().equal(wanted);
        // The second item is the column's own name, not the attribute key that may have matched,
        // and it can be None.
        if (match) return py::make_tuple(column, name);
    }
    return py::make_tuple(py::none(), py::none());
}

// -- literals ---------------------------------------------------------------------------------

enum class ValueKind { None, Text, Date, DateTime, Time, Boolean, Number, Other };

// The kind of a column's SQL type, by SQLAlchemy type class (subclasses included; a type
// decorator counts as the type it decorates).
ValueKind kind_of(const py::object& column) {
    // A None column is what the attribute lookup gives for an unknown model or attribute. It gets
    // its own kind so that formatting can go by the value alone.
    if (column.is_none()) return ValueKind::None;
    py::module_ types = py::module_::import("sqlalchemy.types");
    py::object type = column.attr(KS("type"));
    // A decorator wraps its SQL type instead of inheriting from it, so without this step a
    // decorated String would match none of the tests below and end up as Other.
    if (py::isinstance(type, types.attr(KS("TypeDecorator")))) type = type.attr(KS("impl_instance"));
    auto is = [&](const char* name) { return py::isinstance(type, types.attr(name)); };
    if (is("String")) return ValueKind::Text;  // Text, Unicode, UnicodeText, Enum, VARCHAR, ...
    if (is("DateTime")) return ValueKind::DateTime;
    if (is("Date")) return ValueKind::Date;
    if (is("Time")) return ValueKind::Time;
    if (is("Boolean")) return ValueKind::Boolean;
    if (is("Integer") || is("Numeric")) return ValueKind::Number;  // Float is a Numeric
    // Types outside these families, such as JSON or binary columns, land here and are later
    // written by the Python type of the value.
    return ValueKind::Other;
}

// The dialect a literal is written for: a Dialect object, a dialect name ("postgresql",
// "mysql", "sqlite", ...), or None for the host engine's dialect.
py::object target_dialect(const py::object& dialect) {
    if (dialect.is_none()) {
        return py::module_::import("corvane_framework.db").attr(KS("get_engine"))().attr(KS("dialect"));
    }
    if (py::isinstance<py::str>(dialect)) {
        py::object url = py::module_::import("sqlalchemy.engine").attr(KS("make_url"))(
            py::str(dialect) + py::str("://"));
        return url.attr(KS("get_dialect"))()();
    }
    return dialect;
}

native::QuoteStyle quote_style(const py::object& dialect) {
    return native::quote_style_for_dialect(dialect);
}

py::str quote_text(const py::object& value, const py::object& dialect) {
    // The text is copied into a C++ string while the GIL is held, because the block below runs
    // without it and must not touch Python objects. The Python result is built only after the GIL
    // is taken back.
    std::string text = py::cast<std::string>(value);
    native::QuoteStyle style = quote_style(dialect);
    std::string quoted;
    {
        py::gil_scoped_release nogil;
        quoted = native::quote_string_literal(text, style);
    }
    return py::str(quoted);
}

// A date, datetime or time value as the dialect writes a literal of the column's type.
py::str temporal_literal(const py::object& value, const py::object& type, const py::object& dialect) {
    try {
        py::object literal = sa().attr(KS("literal"))(value, type);
        py::dict kwargs;
        // literal_binds writes the value into the SQL text itself. Without it the compiled text
        // would hold a bind placeholder and the value would be lost to the caller.
        kwargs["literal_binds"] = true;
        py::object compiled = literal.attr(KS("compile"))(py::arg("dialect") = dialect,
                                                      py::arg("compile_kwargs") = kwargs);
        return py::str(compiled);
    } catch (py::error_already_set&) {
        // A type without literal rendering: its ISO text, quoted.
        const bool with_separator = py::isinstance(value, py::module_::import("datetime").attr(KS("datetime")));
        // Only a datetime takes a separator here: with a space it reads 2024-03-05 10:30:00
        // instead of 2024-03-05T10:30:00. Plain dates and times use isoformat() without arguments.
        py::object iso = with_separator ? value.attr(KS("isoformat"))(py::str(" ")) : value.attr(KS("isoformat"))();
        return quote_text(iso, dialect);
    }
}

py::str number_text(const py::object& value, const char* what) {
    py::module_ math = py::module_::import("math");
    // Tested before int because Python's bool is a subclass of int, and str(True) would put the
    // word True into the SQL instead of 1.
    if (PyBool_Check(value.ptr())) return py::str(truthy(value) ? "1" : "0");
    if (py::isinstance<py::int_>(value)) return py::str(value);
    py::object decimal = py::module_::import("decimal").attr(KS("Decimal"));
    if (py::isinstance<py::float_>(value) || py::isinstance(value, decimal)) {
        // NaN and the infinities are valid floats and Decimals but have no plain numeric literal,
        // so they are refused before being turned into text.
        if (!truthy(math.attr(KS("isfinite"))(value))) {
            raise(PyExc_ValueError, std::string(what) + ": " + py::cast<std::string>(py::repr(value)) +
                                        " is not a finite number");
        }
        // repr gives a float's shortest text that reads back as the same value. A Decimal goes
        // through str, since its repr would be Decimal('1.50') and not 1.50.
        return py::isinstance<py::float_>(value) ? py::str(py::repr(value)) : py::str(value);
    }
    if (py::isinstance<py::str>(value)) {
        // The text returned is the one number_literal gives back, not the caller's string. When it
        // gives nothing, control falls to the ValueError below.
        auto literal = native::number_literal(py::cast<std::string>(value));
        if (literal) return py::str(*literal);
    }
    raise(PyExc_ValueError, std::string(what) + ": " + py::cast<std::string>(py::repr(value)) +
                                " is not a number");
}

// Text is left out on purpose of the number test: "42" for a column of another or unknown type is
// written as a quoted string, while a numeric column writes it as a number. Booleans count as
// numbers, being ints in Python, and come out as 1 or 0.
bool is_number_value(const py::object& value) {
    return py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
           py::isinstance(value, py::module_::import("decimal").attr(KS("Decimal")));
}

// Relative-date markers: the day offset they name, or nothing.
std::optional<int> marker_offset(const std::string& lowered) {
    // The match is exact on text already lowered and stripped, inner spaces included. "today() -
    // 1" is a marker, but "today()-1" is not and goes on to the date parser.
    if (lowered == "today()" || lowered == "now") return 0;
    if (lowered == "today() - 1") return -1;
    if (lowered == "today() + 1") return 1;
    return std::nullopt;
}

// Brings a value to the Python type that fits the column kind, so that the literal can be rendered
// with the column's type. Date and time objects are converted directly, markers are resolved
// against the clock, and other text is parsed.
py::object temporal_value(const py::object& value, ValueKind kind) {
    py::module_ datetime = py::module_::import("datetime");
    py::object date_type = datetime.attr(KS("date"));
    py::object datetime_type = datetime.attr(KS("datetime"));
    py::object time_type = datetime.attr(KS("time"));
    // Must come before the date test, because datetime is a subclass of date and would otherwise
    // be taken for a plain date.
    if (py::isinstance(value, datetime_type)) {
        if (kind == ValueKind::Date) return value.attr(KS("date"))();
        if (kind == ValueKind::Time) return value.attr(KS("time"))();
        return value;
    }
    if (py::isinstance(value, date_type)) {
        // A date in a date-time column means the start of that day: 2024-03-05 becomes 2024-03-05
        // 00:00:00.
        if (kind == ValueKind::DateTime) return datetime_type.attr(KS("combine"))(value, time_type());
        if (kind == ValueKind::Date) return value;
    }
    if (py::isinstance(value, time_type) && kind == ValueKind::Time) return value;
    // Also reached by date and time objects that cannot fill the column, such as a date for a time
    // column or a time for a date column. They raise here like other non-text values.
    if (!py::isinstance<py::str>(value)) {
        raise(PyExc_AttributeError, "a date or time column takes a text value, not " +
                                        py::cast<std::string>(py::type::handle_of(value).attr(KS("__name__"))));
    }
    std::string lowered = py::cast<std::string>(value.attr(KS("lower"))().attr(KS("strip"))());
    // This tests whether a marker was found, not whether the offset is nonzero, so "now" and
    // "today()" enter with offset 0.
    if (auto offset = marker_offset(lowered)) {
        // The clock is read once, so the day and the time below belong to the same moment. It is
        // the process's local time without a zone, cut to whole seconds.
        py::object now = datetime_type.attr(KS("now"))().attr(KS("replace"))(py::arg("microsecond") = 0);
        py::object day = now.attr(KS("date"))() + datetime.attr(KS("timedelta"))(py::arg("days") = *offset);
        if (kind == ValueKind::Date) return day;
        if (kind == ValueKind::Time) return now.attr(KS("time"))();
        // A date-time column: "now" is the current time, the today markers name a day (its start).
        if (lowered == "now") return now;
        // At 14:20 on 2024-03-05, "today() - 1" gives 2024-03-04 00:00:00.
        return datetime_type.attr(KS("combine"))(day, time_type());
    }
    py::object parsed;
    try {
        // The parser gets the original text, not the lowered copy. It fills missing parts from
        // today at midnight, so "10:30" reads as today at 10:30.
        parsed = py::module_::import("dateutil.parser").attr(KS("parse"))(value);
    } catch (py::error_already_set& e) {
        // Unreadable text and out-of-range numbers become one ValueError that names the value.
        // Other errors, such as a failed import, pass through unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        raise(PyExc_ValueError, py::cast<std::string>(py::repr(value)) + " is not a date");
    }
    if (kind == ValueKind::Date) return parsed.attr(KS("date"))();
    // timetz keeps a zone offset written in the text, which time() would drop.
    if (kind == ValueKind::Time) return parsed.attr(KS("timetz"))();
    return parsed;
}

py::object boolean_value(const py::object& value) {
    // Taken before the int test, which a bool would also pass.
    if (PyBool_Check(value.ptr())) return value;
    if (py::isinstance<py::int_>(value)) {
        long long n = py::cast<long long>(value);
        // Integers other than 0 and 1 fall through to the ValueError: 2 is refused, not read as
        // true.
        if (n == 0 || n == 1) return py::bool_(n == 1);
    }
    if (py::isinstance<py::str>(value)) {
        // Case and outer spaces are ignored, so " TRUE " reads as true. Words such as "yes" are
        // refused.
        std::string lowered = py::cast<std::string>(value.attr(KS("strip"))().attr(KS("lower"))());
        if (lowered == "true" || lowered == "1") return py::bool_(true);
        if (lowered == "false" || lowered == "0") return py::bool_(false);
    }
    raise(PyExc_ValueError, py::cast<std::string>(py::repr(value)) + " is not a boolean");
}

py::object format_model_attribute_value(const py::object& model_name, const py::object& attribute_name,
                                        const py::object& attribute_value, const py::object& dialect_arg) {
    // An unknown model or attribute is no error here: the lookup gives (None, None) and the value
    // is written by its own type.
    py::tuple found = state("dw_obtain_model_attribute_by_name")(model_name, attribute_name);
    py::object column = found[0];
    const ValueKind kind = kind_of(column);
    // Resolved before the switch, so an unusable dialect name fails for numbers too, although
    // their text does not depend on the dialect.
    py::object dialect = target_dialect(dialect_arg);

    switch (kind) {
        case ValueKind::Text:
            // None is refused here as well, since a text column has no NULL branch.
            if (!py::isinstance<py::str>(attribute_value)) {
                raise(PyExc_AttributeError,
                      "a text column takes a text value, not " +
                          py::cast<std::string>(py::type::handle_of(attribute_value).attr(KS("__name__"))));
            }
            return quote_text(attribute_value, dialect);
        case ValueKind::Date:
        case ValueKind::DateTime:
        case ValueKind::Time:
            // The value is first fitted to the column kind, then rendered with the column's
            // declared type. That type is passed as declared, with any decorator still around it.
            return temporal_literal(temporal_value(attribute_value, kind), column.attr(KS("type")), dialect);
        case ValueKind::Number:
            if (attribute_value.is_none()) return py::str("NULL");
            return number_text(attribute_value, "a numeric column takes a number");
        case ValueKind::Boolean: {
            if (attribute_value.is_none()) return py::str("NULL");
            py::object flag = boolean_value(attribute_value);
            // The compiler picks the spelling because dialects differ: true comes out as true on
            // PostgreSQL and as 1 on SQLite.
            py::object literal = sa().attr(KS("literal"))(flag, sa().attr(KS("Boolean"))());
            py::dict kwargs;
            kwargs["literal_binds"] = true;
            return py::str(literal.attr(KS("compile"))(py::arg("dialect") = dialect, py::arg("compile_kwargs") = kwargs));
        }
        case ValueKind::Other:
        case ValueKind::None:
            if (attribute_value.is_none()) return py::str("NULL");
            // Numbers are tested before text, and what is neither, such as a list or a date
            // object, raises instead of being written through its str().
            if (is_number_value(attribute_value)) return number_text(attribute_value, "value");
            if (py::isinstance<py::str>(attribute_value)) return quote_text(attribute_value, dialect);
            raise(PyExc_ValueError, "cannot write " + py::cast<std::string>(py::repr(attribute_value)) +
                                        " as an SQL literal");
    }
    return attribute_value;
}

// -- page addresses ---------------------------------------------------------------------------

py::str class_name_lower(const py::object& obj) {
    // The name comes from the object's class, so an instance of BlogPost gives "blogpost".
    return py::str(obj.attr(KS("__class__")).attr(KS("__name__")).attr(KS("lower"))());
}

py::str admin_url(const py::object& model_object) {
    // Read before the address is put together. With eid 7 on a BlogPost the result is
    // /admin/blogpost/details/7.
    py::object eid = model_object.attr(KS("eid"));  // AttributeError when absent
    return py::str("/admin/" + py::cast<std::string>(class_name_lower(model_object)) + "/details/" +
                   text_of(eid));
}

py::str absolute_url(const py::object& model_object) {
    try {
        std::string name = py::cast<std::string>(class_name_lower(model_object));
        // A Python error while reading or converting eid leads to the admin address. If eid is
        // absent altogether, admin_url reads it again and its AttributeError reaches the caller.
        py::int_ eid = python_int(model_object.attr(KS("eid")));
        // Only a positive eid has a show page: 7 gives /blogpost/show/7, while 0 or a negative
        // number goes on to the admin address.
        if (!name.empty() && py::cast<py::object>(eid) > py::int_(0)) {
            return py::str("/" + name + "/show/" + text_of(eid));
        }
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they are passed on
        // instead of being taken for an unusable eid.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return admin_url(model_object);
}

// -- mail -------------------------------------------------------------------------------------

void send_mail(const py::object& host, const py::object& sender_email, const py::object& password,
               const py::object& receiver_email, const py::object& port, const py::object& subject,
               const py::object& plain, const py::object& html) {
    py::str empty("");
    // The port is compared last, and only once the four texts are known not to be empty.
    const bool configured = !host.equal(empty) && !sender_email.equal(empty) && !password.equal(empty) &&
                            !receiver_email.equal(empty) && port > py::int_(0);
    if (!configured) {
        log(2,
            "************* No SendMail server config found "
            "*****************************************************************************************");
        // Returns without an error, so the caller cannot tell from the result that nothing was
        // sent; only the log line shows it.
        return;
    }
    py::module_ multipart = py::module_::import("email.mime.multipart");
    py::module_ mime_text = py::module_::import("email.mime.text");
    py::object message = multipart.attr(KS("MIMEMultipart"))("alternative");
    message.attr(KS("__setitem__"))("Subject", subject);
    message.attr(KS("__setitem__"))("From", sender_email);
    message.attr(KS("__setitem__"))("To", receiver_email);
    // The order matters: in a multipart/alternative message the last part is the preferred one, so
    // plain text goes first and HTML second.
    message.attr(KS("attach"))(mime_text.attr(KS("MIMEText"))(plain, "plain"));
    message.attr(KS("attach"))(mime_text.attr(KS("MIMEText"))(html, "html"));
    // The default context checks the server's certificate and host name, so a server with a
    // self-signed certificate is refused unless the system trusts it.
    py::object context = py::module_::import("ssl").attr(KS("create_default_context"))();
    // The constructor already connects, with TLS from the start. It stands outside the try block
    // because a failure here leaves no session object to close.
    py::object server = py::module_::import("smtplib").attr(KS("SMTP_SSL"))(host, port, py::arg("context") = context);
    try {
        server.attr(KS("login"))(sender_email, password);
        server.attr(KS("sendmail"))(sender_email, receiver_email, message.attr(KS("as_string"))());
    } catch (py::error_already_set&) {
        close_quietly(server);
        throw;
    }
    server.attr(KS("close"))();
}

// -- plain SQL on the host engine -------------------------------------------------------------

py::list execute_basic_sql(const py::object& /*self*/, const py::object& sql, const py::object& sql_params,
                           const py::object& timeout_ms) {
    // The normalized text is used twice below, for running the statement and for deciding whether
    // to commit, so both steps judge the same SQL.
    py::object statement_text = state("_normalize_sql_query")(sql, sql_params);
    py::object engine = py::module_::import("corvane_framework.db").attr(KS("get_engine"))();
    py::object connection = engine.attr(KS("connect"))();
    try {
        // None and 0 both mean that no timeout is set by this call.
        if (truthy(timeout_ms)) {
            // statement_timeout is PostgreSQL's; SET LOCAL keeps it to this call's transaction, so
            // it never outlives the call on a pooled connection. Other databases run without it.
            const std::string dialect =
                py::cast<std::string>(py::str(connection.attr(KS("dialect")).attr(KS("name"))));
            if (dialect == "postgresql") {
                // The value is made an integer before it is joined into the SQL, because
                // PostgreSQL's SET takes no bind parameters. This keeps other text out of the
                // statement.
                py::int_ milliseconds = python_int(timeout_ms);
                // Has to run on the same connection and before the statement itself: SQLAlchemy
                // opens a transaction at the first execute, and both then share it.
                connection.attr(KS("execute"))(
                    sa().attr(KS("text"))("SET LOCAL statement_timeout = " + text_of(milliseconds)));
            }
        }
        py::object result = connection.attr(KS("execute"))(sa().attr(KS("text"))(statement_text), sql_params);
        py::list rows;
        try {
            // Rows are read into a list before the commit and the close, because the result
            // depends on the open connection.
            rows = py::list(result.attr(KS("fetchall"))());
        } catch (py::error_already_set& e) {
            // fetchall raises for a statement that returns no rows, such as a plain UPDATE. That
            // is an expected outcome and gives an empty list, so the commit below is still
            // reached.
            if (!e.matches(PyExc_Exception)) throw;
            rows = py::list();
        }
        // A statement that changes data is committed: closing the connection would otherwise
        // roll it back while the call reports success.
        py::tuple mutability = state("executable_command_is_mutable")(statement_text);
        if (truthy(mutability[0])) connection.attr(KS("commit"))();
        connection.attr(KS("close"))();
        return rows;
    } catch (py::error_already_set&) {
        // Closing without a commit rolls the transaction back, so a failed statement leaves no
        // partial change and the connection goes back to the engine's pool.
        close_quietly(connection);
        throw;
    }
}

}  // namespace

void bind_model_helpers(pybind11::module_& m) {
    // This bound name is also used from C++: the literal formatter looks it up through state(), so
    // renaming it here means changing that string too.
    m.def("dw_obtain_model_attribute_by_name", &obtain_model_attribute_by_name, py::arg("model_name"),
          py::arg("attribute_name"),
          "(column, column name) of the mapped column of the named model whose attribute key or "
          "column name equals attribute_name ignoring case; (None, None) when there is none.");
    // dialect can be passed only by keyword, so a fourth positional argument raises a TypeError.
    m.def("dw_format_model_attribute_value", &format_model_attribute_value, py::arg("model_name"),
          py::arg("attribute_name"), py::arg("attribute_value"), py::kw_only(), py::arg("dialect") = py::none(),
          R"doc(attribute_value as an SQL literal text for the named model's column, written for
dialect (a SQLAlchemy Dialect or a dialect name; None means the host engine's).

Text columns (String and its subclasses: Text, Unicode, Enum, ...): a string literal with quotes
(and, where the dialect needs it, backslashes) escaped. Date and time columns: the date the value
reads as, or the markers today()/now, today() - 1 and today() + 1, in the dialect's literal form;
a value that reads as no date raises ValueError. Numeric and boolean columns: the value validated
as a number or a boolean (ValueError otherwise). Other or unknown columns: numbers as numbers,
texts as string literals. None gives NULL for non-text columns.)doc");
    m.def("absolute_url", &absolute_url, py::arg("model_object"),
          "/<class name lower>/show/<eid>, or the admin details address when the eid is not above 0.");
    m.def("obtain_model_admin_url_from_model_object", &admin_url, py::arg("model_object"),
          "/admin/<class name lower>/details/<eid>.");
    m.def("SendMail", &send_mail, py::arg("host"), py::arg("sender_email"), py::arg("password"),
          py::arg("receiver_email"), py::arg("port"), py::arg("subject"), py::arg("plain"), py::arg("html"),
          "Sends one e-mail (plain and HTML alternatives) over SMTP with SSL.");
    // The first argument must be passed but is never read.
    m.def("dw_execute_basic_sql", &execute_basic_sql, py::arg("self"), py::arg("sql"), py::arg("sql_params"),
          py::arg("timeout_ms") = py::none(),
          "Runs one SQL text on the host engine and returns the fetched rows (an empty list for a "
          "statement without rows). timeout_ms applies only on PostgreSQL, as SET LOCAL "
          "statement_timeout for this call.");
}

}  // namespace kestrum::tamberl
