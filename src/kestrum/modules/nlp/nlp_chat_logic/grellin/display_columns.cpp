// The columns a reflected table's rows are shown by (its main attributes): an identifying text column
// by its name and its data over a categorical one, a person's first and last names together, else the
// table's key. The choice reads the column names, the declared unique columns and a bounded sample of
// the table's rows; the ranking itself is plain C++ over those facts.
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "display_columns.hpp"
#include "kestrum/native/plain_read.hpp"

namespace kestrum::grellin {

namespace {

// The rows read to tell how distinct a column's values are.
constexpr long kSampleRows = 1000;
// How long a table's choice is kept, and how many choices at most.
constexpr double kCacheSeconds = 600.0;
constexpr std::size_t kCacheEntries = 4096;

// A name's words, lower-cased: snake_case, kebab, spaces and CamelCase boundaries split it
// ("plate_number", "FirstName", "HTTPCode" -> http, code).
std::vector<std::string> words_of(const std::string& name) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {  // a letter of another script stays in its word
            word += char(c);
            continue;
        }
        if (!std::isalnum(c)) {
            flush();
            continue;
        }
        if (std::isupper(c) && !word.empty()) {
            unsigned char previous = static_cast<unsigned char>(name[i - 1]);
            unsigned char next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
            if (std::islower(previous) || std::isdigit(previous) || (std::isupper(previous) && std::islower(next)))
                flush();
        }
        word += char(std::tolower(c));
    }
    flush();
    return words;
}

std::string joined(const std::vector<std::string>& words, std::size_t from = 0, std::size_t to = std::string::npos) {
    std::string out;
    for (std::size_t i = from; i < std::min(to, words.size()); ++i) out += words[i];
    return out;
}

bool one_of(const std::string& word, std::initializer_list<const char*> options) {
    for (const char* o : options)
        if (word == o) return true;
    return false;
}

// The singular of a table's name word: "shipments" -> shipment, "categories" -> category.
std::string singular(std::string word) {
    if (word.size() > 3 && word.compare(word.size() - 3, 3, "ies") == 0) return word.substr(0, word.size() - 3) + "y";
    if (word.size() > 3 && (word.compare(word.size() - 3, 3, "ses") == 0 || word.compare(word.size() - 3, 3, "xes") == 0))
        return word.substr(0, word.size() - 2);
    if (word.size() > 1 && word.back() == 's' && word[word.size() - 2] != 's') return word.substr(0, word.size() - 1);
    return word;
}

bool is_first_name(const std::vector<std::string>& w) {
    const std::string all = joined(w);
    if (one_of(all, {"firstname", "givenname", "forename", "fname"})) return true;
    std::size_t n = w.size();
    return n >= 2 && w[n - 1] == "name" && one_of(w[n - 2], {"first", "given"});
}

bool is_last_name(const std::vector<std::string>& w) {
    const std::string all = joined(w);
    if (one_of(all, {"lastname", "surname", "familyname", "lname"})) return true;
    std::size_t n = w.size();
    if (n >= 1 && w[n - 1] == "surname") return true;
    return n >= 2 && w[n - 1] == "name" && one_of(w[n - 2], {"last", "family"});
}

// What a column's name says of it as a row's title, best first.
enum class NameKind {
    OwnName,    // name, full_name, display_name, <table>_name
    Title,      // title, label, caption
    OtherName,  // some other *_name (company_name)
    Code,       // reference, code, number, sku... (tracking_code, plate_number)
    OtherTitle, // job_title
    Plain,      // any other column
};

NameKind kind_of_name(const std::vector<std::string>& w, const std::string& table_word) {
    if (w.empty()) return NameKind::Plain;
    const std::string all = joined(w);
    const std::string& last = w.back();
    if (one_of(all, {"name", "fullname", "displayname", "title", "label", "caption"}) && w.size() <= 2) {
        return one_of(all, {"title", "label", "caption"}) ? NameKind::Title : NameKind::OwnName;
    }
    if (last == "name" && w.size() >= 2) {
        std::string head = joined(w, 0, w.size() - 1);
        if (!table_word.empty() && (head == table_word || singular(head) == table_word)) return NameKind::OwnName;
        return NameKind::OtherName;
    }
    if (one_of(last, {"reference", "ref", "code", "number", "num", "no", "nr", "identifier", "sku", "isbn", "serial",
                      "slug", "username", "login", "handle", "barcode", "plate"})) {
        for (const std::string& word : w)
            if (one_of(word, {"phone", "fax", "mobile", "tel", "telephone", "postal", "zip", "post", "cell"}))
                return NameKind::Plain;
        return NameKind::Code;
    }
    if (one_of(last, {"title", "label", "caption"})) return NameKind::OtherTitle;
    return NameKind::Plain;
}

// Whether the column's sampled values repeat so much that they class rows rather than name them: fewer
// distinct values than `share` of the values present. A column with no values sampled is not.
bool repeats(const DisplayColumnFacts& c, double share) {
    if (c.unique) return false;
    if (c.present < 2) return false;
    return double(c.distinct) < share * double(c.present);
}

// (nearly) all its sampled values distinct, over enough rows to tell.
bool identifies_by_data(const DisplayColumnFacts& c) {
    if (c.unique) return true;
    return c.present >= 10 && double(c.distinct) >= 0.95 * double(c.present);
}

}  // namespace

std::vector<std::size_t> choose_display_columns(const std::string& table, const std::vector<DisplayColumnFacts>& columns) {
    std::vector<std::string> table_words = words_of(table);
    // A table's own word: its name's words, the "cw" prefix of the host's tables left out, singular.
    if (!table_words.empty() && table_words.front() == "cw") table_words.erase(table_words.begin());
    const std::string table_word = singular(joined(table_words));

    std::vector<NameKind> kinds;
    std::vector<std::vector<std::string>> words;
    for (const DisplayColumnFacts& c : columns) {
        words.push_back(words_of(c.name));
        kinds.push_back(c.candidate ? kind_of_name(words.back(), table_word) : NameKind::Plain);
    }
    auto usable = [&](std::size_t i, double share) {
        const DisplayColumnFacts& c = columns[i];
        if (!c.candidate || c.enumerated) return false;
        if (!c.text && !(c.unique || (c.present >= 2 && !repeats(c, 0.9)))) return false;
        return !repeats(c, share);
    };
    auto first_of = [&](NameKind kind, double share) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (kinds[i] == kind && usable(i, share)) return i;
        return std::nullopt;
    };

    if (auto own = first_of(NameKind::OwnName, 0.2)) return {*own};
    // A person: first and last name together (either alone repeats).
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].candidate || !columns[i].text) continue;
        if (!first && is_first_name(words[i])) first = i;
        else if (!last && is_last_name(words[i])) last = i;
    }
    if (first && last) return {*first, *last};
    if (auto title = first_of(NameKind::Title, 0.2)) return {*title};
    for (std::size_t i = 0; i < columns.size(); ++i)
        if ((i == first || i == last) && columns[i].candidate) kinds[i] = NameKind::OtherName;
    if (auto other = first_of(NameKind::OtherName, 0.5)) return {*other};
    // Codes: a declared unique one first, then the most distinct, then the first.
    std::optional<std::size_t> code;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (kinds[i] != NameKind::Code || !usable(i, 0.5)) continue;
        if (!code) {
            code = i;
            continue;
        }
        const DisplayColumnFacts &a = columns[i], &b = columns[*code];
        double ra = a.present ? double(a.distinct) / double(a.present) : 0.0;
        double rb = b.present ? double(b.distinct) / double(b.present) : 0.0;
        if ((a.unique && !b.unique) || (a.unique == b.unique && ra > rb)) code = i;
    }
    if (code) return {*code};
    if (auto other = first_of(NameKind::OtherTitle, 0.5)) return {*other};
    // Any other text column whose values tell the rows apart.
    std::optional<std::size_t> distinct;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const DisplayColumnFacts& c = columns[i];
        if (!c.candidate || !c.text || c.enumerated || !identifies_by_data(c)) continue;
        if (!distinct || (c.unique && !columns[*distinct].unique)) distinct = i;
    }
    if (distinct) return {*distinct};
    // The key, when it is one column.
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].primary_key) keys.push_back(i);
    if (keys.size() == 1) return keys;
    return {};
}

namespace {

bool is_text_type(const py::handle& column_type) {
    static PyObject* string_type = py::object(sqlalchemy().attr(KS("types")).attr(KS("String"))).release().ptr();
    return PyObject_IsInstance(column_type.ptr(), string_type) == 1;
}

bool is_enum_type(const py::handle& column_type) {
    static PyObject* enum_type = py::object(sqlalchemy().attr(KS("types")).attr(KS("Enum"))).release().ptr();
    return PyObject_IsInstance(column_type.ptr(), enum_type) == 1;
}

// The single-column unique constraints and unique indexes of the table (none when they cannot be read).
std::unordered_set<std::string> unique_columns(const py::object& inspector, const py::object& table) {
    std::unordered_set<std::string> out;
    auto collect = [&](const char* method, bool check_flag) {
        try {
            for (py::handle entry : inspector.attr(method)(table)) {
                if (check_flag && !truthy(entry.attr(KS("get"))(KS("unique")))) continue;
                py::object names = entry.attr(KS("get"))(KS("column_names"));
                if (names.is_none() || py::len(names) != 1) continue;
                py::object only = names[py::int_(0)];
                if (is_text(only)) out.insert(utf8(only));
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    };
    collect("get_unique_constraints", false);
    collect("get_indexes", true);
    return out;
}

// How many values of each sampled column are present and how many of them are distinct, counted by the
// database over the table's first rows: one row of counts comes back.
void sample_values(const py::object& engine, const py::object& table, std::vector<DisplayColumnFacts>& facts,
                   const std::vector<std::size_t>& sampled) {
    if (sampled.empty()) return;
    py::module_ sa = sqlalchemy();
    py::list selected;
    for (std::size_t i : sampled) selected.append(sa.attr(KS("column"))(py::str(facts[i].name)));
    py::object rows = sa.attr(KS("select"))(*selected)
                          .attr(KS("select_from"))(sa.attr(KS("table"))(table))
                          .attr(KS("limit"))(kSampleRows)
                          .attr(KS("subquery"))();
    py::object func = sa.attr(KS("func"));
    py::list counts;
    for (py::handle column : rows.attr(KS("columns"))) {
        counts.append(func.attr(KS("count"))(column));
        counts.append(func.attr(KS("count"))(sa.attr(KS("distinct"))(column)));
    }
    py::object statement = sa.attr(KS("select"))(*counts);
    py::object row;
    try {
        row = native::first_row_on_own_connection(engine, statement);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log(2, "grellin: the rows of a table could not be sampled for its display columns:", table, e.value());
        return;
    }
    if (row.is_none()) return;
    for (std::size_t k = 0; k < sampled.size(); ++k) {
        py::object present = row[py::int_(2 * k)], distinct = row[py::int_(2 * k + 1)];
        if (present.is_none() || distinct.is_none()) continue;
        facts[sampled[k]].present = py::cast<long>(py::int_(present));
        facts[sampled[k]].distinct = py::cast<long>(py::int_(distinct));
    }
}

}  // namespace

static py::list choose_now(const py::object& engine, const py::object& inspector, const py::object& table,
                           const std::string& table_text, const py::list& columns, const py::set& primary_keys,
                           const py::set& foreign_keys);

py::list display_column_names(const py::object& engine, const py::object& inspector, const py::object& table,
                              const py::list& columns, const py::set& primary_keys, const py::set& foreign_keys) {
    const std::string table_text = utf8(table);
    // Kept per database, table and column names for a while: the choice reads the table's rows, and a
    // schema is reflected again for many answers.
    py::list column_names;
    for (py::handle column : columns) column_names.append(column.attr(KS("get"))(KS("name")));
    py::tuple key = py::make_tuple(py::str(engine.attr(KS("url"))), table, py::tuple(column_names));
    py::dict cache = state("_display_columns_cache");
    const double now = py::cast<double>(lib("time").attr(KS("monotonic"))());
    py::object kept = cache.attr(KS("get"))(key);
    if (!kept.is_none() && py::cast<double>(kept[py::int_(0)]) > now) return py::list(kept[py::int_(1)]);
    py::list chosen = choose_now(engine, inspector, table, table_text, columns, primary_keys, foreign_keys);
    if (py::len(cache) >= kCacheEntries) cache.attr(KS("clear"))();
    cache[key] = py::make_tuple(now + kCacheSeconds, py::tuple(chosen));
    return chosen;
}

static py::list choose_now(const py::object& engine, const py::object& inspector, const py::object& table,
                           const std::string& table_text, const py::list& columns, const py::set& primary_keys,
                           const py::set& foreign_keys) {
    std::unordered_set<std::string> unique = unique_columns(inspector, table);
    std::vector<DisplayColumnFacts> facts;
    std::vector<std::size_t> sampled;
    std::vector<std::string> table_words = words_of(table_text);
    for (py::handle column : columns) {
        py::object name = column.attr(KS("get"))(KS("name"));
        if (!is_text(name)) continue;
        DisplayColumnFacts f;
        f.name = utf8(name);
        py::object type = column.attr(KS("get"))(KS("type"));
        f.primary_key = primary_keys.contains(name);
        bool foreign = foreign_keys.contains(name);
        f.text = !type.is_none() && is_text_type(type);
        f.enumerated = !type.is_none() && is_enum_type(type);
        f.unique = unique.count(f.name) > 0;
        f.candidate = !f.primary_key && !foreign && !is_sensitive_field_name(name);
        if (f.candidate && !f.enumerated) {
            // Text columns, and other columns whose names make them a code, have their values sampled.
            NameKind kind = kind_of_name(words_of(f.name), singular(joined(table_words)));
            if (f.text || kind == NameKind::Code) sampled.push_back(facts.size());
        }
        facts.push_back(std::move(f));
    }
    sample_values(engine, table, facts, sampled);
    py::list out;
    for (std::size_t i : choose_display_columns(table_text, facts)) out.append(py::str(facts[i].name));
    return out;
}

py::list model_display_column_names(const py::list& columns, const py::object& table) {
    std::vector<DisplayColumnFacts> facts;
    for (py::handle column : columns) {
        DisplayColumnFacts f;
        py::object name = column.attr(KS("name"));
        if (!is_text(name)) continue;
        f.name = utf8(name);
        py::object type = column.attr(KS("type"));
        f.primary_key = truthy(column.attr(KS("primary_key")));
        f.text = is_text_type(type);
        f.enumerated = is_enum_type(type);
        f.unique = truthy(column.attr(KS("unique")));
        f.candidate = !f.primary_key && !truthy(column.attr(KS("foreign_keys"))) && !is_sensitive_field_name(name);
        facts.push_back(std::move(f));
    }
    py::list out;
    for (std::size_t i : choose_display_columns(utf8(table), facts))
        if (!facts[i].primary_key) out.append(py::str(facts[i].name));
    return out;
}

}  // namespace kestrum::grellin
