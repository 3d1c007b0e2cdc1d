#pragma once
// The agent-tool front: the full agent tool list, the provider tool cap (curated tools kept, API tools
// cut by list order or by relevance with a share kept for the tools that feed the others' inputs) and
// the domain tool factories.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrum::arvell {

namespace py = pybind11;

inline constexpr const char* kModuleName = "kestrum.modules.nlp.nlp_agentic_logic.arvell";

// A name of the module's dict, read now.
py::object state(const char* name);

// One dw_log warning line in YELLOW, through tamberl's dw_log bound now.
void log_warning(const std::string& text);

// ---- plain cores (no Python) ----

// The positions of a descending, stable ordering of scores; NaN scores go last, in their list order.
std::vector<std::size_t> descending_order(const std::vector<double>& scores);

// The places left for API tools: the limit minus the curated tools, never below zero.
long long remaining_budget(long long limit, std::size_t curated);

// The positions of the ranked list that the relevance cut keeps before the providers: the first
// `budget - providers` positions that are not providers (`is_provider` per ranked position).
std::vector<std::size_t> relevant_positions(const std::vector<bool>& is_provider, std::size_t budget,
                                            std::size_t providers);

// A required parameter name as given (searched at most once per choice) and lower-cased (its words).
struct RequiredName {
    std::string name;
    std::string lowered;
};

// Provider choice over plain data. Tools are numbered 0..n-1 (one number per distinct object); the
// output-field table holds (tool, words) entries in ranked order; `required` gives a consumer's required
// parameter names, already sorted. Words are interned numbers; a word set is sorted and distinct.
class ProviderChoice {
public:
    int intern(const std::string& word);
    std::vector<int> word_set(const std::string& lowered_name);
    void add_field(int tool, std::vector<int> words);
    // The chosen providers for the consumers `consumers`, at most `quota` of them.
    std::vector<int> choose(std::vector<int> consumers, std::size_t quota,
                            const std::function<std::vector<RequiredName>(int)>& required);

private:
    struct Field {
        int tool;
        std::vector<int> words;
    };
    std::vector<int> best_tools_for(const std::vector<int>& param_words, int consumer) const;
    std::unordered_map<std::string, int> words_;
    std::vector<Field> fields_;
};

// The share of an overlap: |a ∩ b| / |a ∪ b| of two sorted distinct sets (neither empty).
double overlap(const std::vector<int>& a, const std::vector<int>& b);

void bind_tool_list(py::module_& m);
void bind_ranking(py::module_& m);

// The ordering and the provider choice, for the cap (each catches its own failures, logs and falls back).
py::list rank_api_tools(const py::list& api_tools, const py::object& query_text);
py::list provider_tools_for(const py::list& ranked_tools, long long budget);

}  // namespace kestrum::arvell
