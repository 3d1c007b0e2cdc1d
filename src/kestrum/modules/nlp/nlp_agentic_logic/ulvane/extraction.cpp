// The three text-extraction executors: e-mail addresses, host names and parcel tracking numbers. The
// patterns are Python's own regular expressions (Unicode digit, word and boundary classes), compiled once.
#include "ulvane.hpp"

#include <string>

namespace kestrum::ulvane {

namespace {

constexpr const char* kEmailPattern = R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)";
// Each label has 1 to 63 characters and neither starts nor ends with a hyphen. The repeated group
// keeps just its last label, so callers need the whole match, which may include the scheme.
constexpr const char* kDomainPattern = R"((?:https?://)?([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,})";

struct Carrier {
    const char* name;
    const char* pattern;
};

// The word boundaries require the full run of digits to have a listed length, so 12 digits are not
// cut out of a 20-digit USPS number. The order here is the order of the results.
constexpr Carrier kCarriers[] = {
    {"UPS", R"(\b1Z[A-Z0-9]{16}\b)"},
    {"FedEx", R"(\b(?:\d{12}|\d{15}|\d{10})\b)"},
    {"USPS", R"(\b\d{20,22}\b)"},
};

// The value searched: the text itself, else its printed form.
py::str searched_text(const py::object& value) {
    return py::str(value);
}

// The whole matches of a compiled pattern, left to right, repeats dropped (exact comparison).
py::list distinct_matches(const py::handle& pattern, const py::str& text, py::set& seen) {
    // The caller owns the seen set and may pass the same one for several patterns; a value found
    // by an earlier pattern is then dropped from the later ones. Comparison is case-sensitive.
    py::list found;
    for (py::handle match : pattern.attr("finditer")(text)) {
        py::object whole = match.attr("group")(0);
        if (seen.contains(whole)) continue;
        seen.add(whole);
        found.append(whole);
    }
    return found;
}

py::dict count_result(const char* list_key, const py::list& values) {
    py::dict result;
    result[list_key] = values;
    result["count"] = py::len(values);
    return result;
}

py::str extract_emails(const py::object& text, const py::kwargs&) {
    // None and empty text give an empty list with count 0 and log nothing.
    if (!truthy(text)) return json_text(count_result("emails", py::list()));
    py::set seen;
    py::list emails = distinct_matches(state("_EMAIL_RE"), searched_text(text), seen);
    std::size_t n = py::len(emails);
    log_progress([n] { return "ulvane: extract_emails found " + std::to_string(n) + " addresses"; });
    return json_text(count_result("emails", emails));
}

py::str extract_domains(const py::object& text, const py::kwargs&) {
    if (!truthy(text)) return json_text(count_result("domains", py::list()));
    py::list domains;
    py::set seen;
    py::str searched = searched_text(text);
    for (py::handle match : state("_DOMAIN_RE").attr("finditer")(searched)) {
        std::string host = match.attr("group")(0).cast<std::string>();
        // rfind with position 0 tests just the prefix; 8 and 7 are the lengths of the two schemes.
        // The comparison is case-sensitive, as is the pattern.
        if (host.rfind("https://", 0) == 0) {
            host.erase(0, 8);
        } else if (host.rfind("http://", 0) == 0) {
            host.erase(0, 7);
        }
        py::str value(host);
        if (seen.contains(value)) continue;
        seen.add(value);
        domains.append(value);
    }
    std::size_t n = py::len(domains);
    log_progress([n] { return "ulvane: extract_domains found " + std::to_string(n) + " domains"; });
    return json_text(count_result("domains", domains));
}

// Returns two parallel lists: carriers[i] names the carrier of tracking_numbers[i], so both must
// be appended to together. Results are grouped by carrier, not by place in the text.
py::str extract_tracking_numbers(const py::object& text, const py::kwargs&) {
    py::list numbers, carriers;
    if (truthy(text)) {
        py::str searched = searched_text(text);
        // One set serves all carriers, so a number is listed once, under the first carrier whose
        // pattern finds it.
        py::set seen;
        for (py::handle pair : state("_TRACKING_PATTERNS")) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(pair);
            for (py::handle number : distinct_matches(entry[1], searched, seen)) {
                numbers.append(number);
                carriers.append(entry[0]);
            }
        }
        std::size_t n = py::len(numbers);
        log_progress([n] { return "ulvane: extract_tracking_numbers found " + std::to_string(n) + " numbers"; });
    }
    py::dict result;
    result["tracking_numbers"] = numbers;
    result["carriers"] = carriers;
    result["count"] = py::len(numbers);
    return json_text(result);
}

}  // namespace

// Needs _register in the module already. The compiled patterns are published as module names,
// where the executors look them up at each call.
void bind_extraction(py::module_& m) {
    py::module_ re = py::module_::import("re");
    m.attr("_EMAIL_RE") = re.attr("compile")(kEmailPattern);
    m.attr("_DOMAIN_RE") = re.attr("compile")(kDomainPattern);
    py::list patterns;
    // extract_tracking_numbers relies on this tuple order: the name first, the compiled pattern
    // second.
    for (const Carrier& carrier : kCarriers) patterns.append(py::make_tuple(carrier.name, re.attr("compile")(carrier.pattern)));
    m.attr("_TRACKING_PATTERNS") = patterns;

    py::object register_as = m.attr("_register");
    // Gives the three executors the same keyword-only "text" argument, registers each under its
    // key, and publishes what the decorator returns under its Python name. Key and name differ:
    // the key is for BUILTIN_EXECUTORS, the name for importers.
    auto define = [&](const char* key, const char* name, py::str (*fn)(const py::object&, const py::kwargs&),
                      const char* doc) {
        py::cpp_function executor(fn, py::name(name), py::scope(m), py::kw_only(), py::arg("text") = py::str(""), doc);
        m.attr(name) = register_as(key)(executor);
    };
    define("regex_extract_emails", "builtin_extract_emails", &extract_emails,
           "The distinct e-mail addresses of `text`, in text order, as JSON {\"emails\": [...], \"count\": n}.");
    define("regex_extract_domains", "builtin_extract_domains", &extract_domains,
           "The distinct host names of `text` (scheme removed), in text order, as JSON "
           "{\"domains\": [...], \"count\": n}.");
    define("regex_extract_tracking_numbers", "builtin_extract_tracking_numbers", &extract_tracking_numbers,
           "The distinct UPS, FedEx and USPS tracking numbers of `text`, carrier by carrier, as JSON "
           "{\"tracking_numbers\": [...], \"carriers\": [...], \"count\": n}.");
}

}  // namespace kestrum::ulvane
