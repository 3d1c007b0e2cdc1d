// Relevance ranking of API tools against a request, and the provider share: the tools whose output
// fields best match the required parameters of the tools that stay (and then of those providers).
#include "arvell.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/native/py_bridge.hpp"

namespace kestrum::arvell {

// ---- plain cores ----

std::vector<std::size_t> descending_order(const std::vector<double>& scores) {
    // Sorts positions instead of scores, so the caller can pick its tools by them. Scores 0.2,
    // NaN, 0.9, 0.2 give 2, 0, 3, 1: the equal scores keep their order and the NaN goes last.
    std::vector<std::size_t> order(scores.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A strict weak order: every NaN ranks below every number, NaNs equal among themselves.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        double x = scores[a], y = scores[b];
        bool x_nan = std::isnan(x), y_nan = std::isnan(y);
        // A plain x > y would make NaN equal to every number, which is no consistent ordering, and
        // std::stable_sort has undefined behaviour without one.
        if (x_nan || y_nan) return !x_nan && y_nan;
        return x > y;
    });
    return order;
}

// Counts shared words in one merge pass, which works only on sorted, distinct input. For {1, 4, 7}
// and {4, 9} one word is shared, so the result is 1 / (3 + 2 - 1) = 0.25. Two empty sets would
// divide zero by zero; word_set() always yields at least one word.
double overlap(const std::vector<int>& a, const std::vector<int>& b) {
    std::size_t shared = 0, i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++shared;
            ++i;
            ++j;
        }
    }
    return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

int ProviderChoice::intern(const std::string& word) {
    // The next number is the current table size, so words get 0, 1, 2 and so on; a known word
    // keeps its first number. Numbers from two ProviderChoice objects cannot be compared.
    auto [it, fresh] = words_.emplace(word, static_cast<int>(words_.size()));
    return it->second;
}

// Splits at underscores and drops repeats: in a new table "order_id_order" becomes 0, 1, 0 and
// then {0, 1}. Sorting is what overlap() relies on.
std::vector<int> ProviderChoice::word_set(const std::string& lowered_name) {
    std::vector<int> words;
    std::size_t start = 0;
    while (true) {
        std::size_t cut = lowered_name.find('_', start);
        words.push_back(intern(lowered_name.substr(start, cut == std::string::npos ? std::string::npos : cut - start)));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

void ProviderChoice::add_field(int tool, std::vector<int> words) { fields_.push_back({tool, std::move(words)}); }

// Returns all tools that share the highest overlap, in field order, or none when nothing overlaps.
// For the parameter user_id, fields user_id of tool 3, id of tool 5 and user_id of tool 8 score 1,
// 0.5 and 1, so the result is 3 and 8.
std::vector<int> ProviderChoice::best_tools_for(const std::vector<int>& param_words, int consumer) const {
    double best = 0.0;
    std::vector<int> best_tools;
    for (const Field& field : fields_) {
        // A tool that outputs its own required value cannot supply it to itself.
        if (field.tool == consumer) continue;
        double score = overlap(param_words, field.words);
        if (score > best) {
            best = score;
            // Several fields of one tool can reach the same score, so the tool is looked up before
            // it is added again.
            best_tools.assign(1, field.tool);
        } else if (score == best && score > 0.0 &&
                   std::find(best_tools.begin(), best_tools.end(), field.tool) == best_tools.end()) {
            best_tools.push_back(field.tool);
        }
    }
    return best_tools;
}

// Works through the consumers as a queue that grows while it is read: a chosen provider joins the
// end, so its own inputs are served after those of the original consumers. Providers are distinct
// and capped by the quota, so the queue is finite.
std::vector<int> ProviderChoice::choose(std::vector<int> consumers, std::size_t quota,
                                        const std::function<std::vector<RequiredName>(int)>& required) {
    std::vector<int> providers;
    std::unordered_set<std::string> resolved;
    std::size_t position = 0;
    while (position < consumers.size() && providers.size() < quota) {
        int consumer = consumers[position++];
        for (const RequiredName& required_name : required(consumer)) {
            // A name is handled once, for the first consumer that requires it, and is not tried
            // again even if that brought no provider. The spelling as given counts here, so userId
            // and userid are two names.
            if (!resolved.insert(required_name.name).second) continue;
            std::vector<int> best_tools = best_tools_for(word_set(required_name.lowered), consumer);
            std::vector<int> new_tools;
            for (int tool : best_tools) {
                if (std::find(providers.begin(), providers.end(), tool) == providers.end()) new_tools.push_back(tool);
            }
            // Tied tools are taken together or not at all. With a quota of 3 and two providers
            // chosen, a tie of two new tools is skipped, but a later name with one new tool still
            // fits.
            if (new_tools.empty() || providers.size() + new_tools.size() > quota) continue;
            for (int tool : new_tools) {
                providers.push_back(tool);
                consumers.push_back(tool);
            }
        }
    }
    return providers;
}

// ---- Python glue ----

namespace {

std::string error_text(const py::error_already_set& e) {
    // Turning an exception into text runs Python code that can fail too; the fixed word keeps the
    // fallback and its warning line working.
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (...) {
        return "error";
    }
}

// The tool's name with "_" and "-" as spaces (both are single bytes of UTF-8, never inside a character).
py::str spaced_name(const py::handle& tool) {
    std::string name = py::str(tool.attr("name")).cast<std::string>();
    std::replace(name.begin(), name.end(), '_', ' ');
    std::replace(name.begin(), name.end(), '-', ' ');
    return py::str(name);
}

// str.lower() of a text as UTF-8: in place for ASCII, by Python's own rules otherwise.
std::string lowered(const py::handle& value) {
    py::str text = py::str(value);
    // For ASCII text the character count equals the byte count, so the length fits the UTF-8 data.
    // Other text may change its length when lower-cased and goes through Python.
    if (PyUnicode_IS_ASCII(text.ptr())) {
        std::string out(PyUnicode_AsUTF8(text.ptr()), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return text.attr("lower")().cast<std::string>();
}

// An attribute, or None when the object has none (only an AttributeError counts as "none").
py::object attribute_or_none(const py::handle& object, const char* name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), native::interned(name).ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// A set of parameter names, in ascending character-code order of the names as given (UTF-8 byte order
// is code point order), each with its lower-cased text; a name that is no text is a TypeError, as
// sorting mixed values is.
std::vector<RequiredName> sorted_names(const py::object& names) {
    // A Python set of texts has no stable order between runs. Sorting makes the choice repeatable,
    // since the order of names decides which of them use up the quota.
    std::vector<RequiredName> out;
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) native::raise_python(PyExc_TypeError, "a required parameter name is not a text");
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (!data) throw py::error_already_set();
        out.push_back({std::string(data, static_cast<std::size_t>(size)), lowered(name)});
    }
    std::sort(out.begin(), out.end(), [](const RequiredName& a, const RequiredName& b) { return a.name < b.name; });
    return out;
}

}  // namespace

// Scores each tool by its spaced name and description against the lower-cased request. The result
// is a new list, or the very list passed in when Python raises an ordinary error, so a caller
// should not assume a copy.
py::list rank_api_tools(const py::list& api_tools, const py::object& query_text) {
    try {
        py::object scorer = py::module_::import("kestrum.modules.nlp.nlp_chat_logic.ostrin")
                                .attr("score_candidates_by_semantic_and_word_overlap");
        py::list candidates;
        for (py::handle tool : api_tools) {
            py::object description = tool.attr("description");
            if (description.is_none()) {
                // None and other false values become an empty text, while a tool without the
                // attribute raises and sends the whole ranking to the fallback.
                description = py::str("");
            } else {
                int given = PyObject_IsTrue(description.ptr());
                if (given < 0) throw py::error_already_set();
                if (!given) description = py::str("");
            }
            candidates.append(py::make_tuple(spaced_name(tool), description));
        }
        py::object triples = scorer(py::str(query_text).attr("lower")(), candidates);
        std::size_t n = py::len(api_tools);
        std::vector<double> combined;
        combined.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Results are matched by position: entry i must belong to tool i, so the scorer has to
            // keep the order of the candidates. The third item of an entry is the score used.
            py::object triple = triples[py::int_(i)];
            combined.push_back(py::float_(triple[py::int_(2)]).cast<double>());
        }
        py::list ranked;
        for (std::size_t position : descending_order(combined)) ranked.append(api_tools[position]);
        return ranked;
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions lead to the fallback; KeyboardInterrupt and SystemExit pass
        // through.
        if (!e.matches(PyExc_Exception)) throw;
        log_warning("cap_agent_tools_for_llm_provider: could not rank the API tools by relevance (" + error_text(e) +
                    "); keeping list order.");
        return api_tools;
    }
}

py::list provider_tools_for(const py::list& ranked_tools, long long budget) {
    try {
        py::object config = py::module_::import("kestrum.modules.nlp.platform.tamberl").attr("dw_obtain_config")();
        py::object required_names =
            py::module_::import("kestrum.modules.nlp.nlp_agentic_logic.merrit").attr("_required_param_names");
        double share = config.attr("getfloat")("nlp", "agent_tools_provider_share", py::arg("fallback") = 0.25)
                           .cast<double>();
        // Checked before the clamp, because std::max(0.0, NaN) returns 0.0 and would silently turn
        // a bad setting into no share. This way it ends in the warning below.
        if (std::isnan(share)) native::raise_python(PyExc_ValueError, "cannot convert float NaN to integer");
        share = std::min(1.0, std::max(0.0, share));
        // The share is rounded down: a budget of 10 at 0.25 gives 2.5 and so 2 places, while a
        // budget of 3 gives 0.75 and so none. A negative budget gives 0 without converting a
        // negative number to an unsigned type.
        double scaled = static_cast<double>(budget) * share;
        std::size_t quota = scaled > 0 ? static_cast<std::size_t>(scaled) : 0;

        // One number per distinct tool object, in ranked order.
        std::vector<PyObject*> objects;
        // Keyed by object identity, so a tool listed twice has one number: A, B, A gives 0, 1, 0.
        // The pointers are borrowed and stay valid because ranked_tools holds the objects.
        std::unordered_map<PyObject*, int> numbers;
        std::vector<int> ranked_numbers;
        for (py::handle tool : ranked_tools) {
            auto [it, fresh] = numbers.emplace(tool.ptr(), static_cast<int>(objects.size()));
            if (fresh) objects.push_back(tool.ptr());
            ranked_numbers.push_back(it->second);
        }

        ProviderChoice choice;
        for (std::size_t i = 0; i < ranked_numbers.size(); ++i) {
            // Tools without output fields are left out of the table and can never be chosen as
            // providers, but may still be consumers.
            py::object fields = attribute_or_none(ranked_tools[i], "output_fields");
            if (fields.is_none() || !PyObject_IsTrue(fields.ptr())) continue;
            for (py::handle field : fields) choice.add_field(ranked_numbers[i], choice.word_set(lowered(field)));
        }
        // The tools that would fill the budget by rank are the first consumers; a list shorter
        // than the budget is taken whole.
        std::size_t first = std::min<std::size_t>(ranked_numbers.size(), budget > 0 ? static_cast<std::size_t>(budget) : 0);
        std::vector<int> consumers(ranked_numbers.begin(), ranked_numbers.begin() + first);

        // Called when a consumer's turn comes, so required names are read only for tools the
        // choice reaches. An error here ends in the empty list, with no partial result.
        auto required = [&](int tool) { return sorted_names(required_names(py::handle(objects[tool]))); };
        py::list providers;
        // In order of choice, not of rank. A provider can also be one of the first ranked tools,
        // since only the consumer being served is excluded, so the caller has to expect overlap.
        for (int tool : choice.choose(std::move(consumers), quota, required)) {
            providers.append(py::handle(objects[tool]));
        }
        return providers;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_warning("cap_agent_tools_for_llm_provider: could not add the provider tools (" + error_text(e) + ").");
        return py::list();
    }
}

void bind_ranking(py::module_& m) {
    m.def("_rank_api_tools_by_relevance", &rank_api_tools, py::arg("api_tools"), py::arg("query_text"),
          "The API tools ordered by relevance to the request (highest combined score first, ties in list "
          "order); the list itself, after one warning line, when the ordering fails.");
    m.def("_provider_tools_for", &provider_tools_for, py::arg("ranked_tools"), py::arg("budget"),
          "The provider tools chosen from the ranked tools for the API-tool budget: those whose output "
          "fields best match the required inputs of the tools that stay, within the provider share.");
}

}  // namespace kestrum::arvell
