// The savings vocabulary as module attributes: other modules read them from here by name.
#include "vocabulary.hpp"

#include <array>
#include <utility>

namespace kestrum::nodrin {

namespace {

using Pair = std::pair<const char*, const char*>;

// Each pair gives the Python attribute name first and the header constant second, so a text is
// changed in the header alone. The array size must follow the entries: one entry too many does not
// compile, while one too few leaves a pair of null pointers that the binding loop would use as a
// name.
constexpr std::array<Pair, 16> kTexts{{
    {"EXECUTION_MODE_FULL_DETERMINISTIC", kModeFullDeterministic},
    {"EXECUTION_MODE_AGENTIC_PLANNER_DETERMINISTIC", kModeAgenticPlannerDeterministic},
    {"EXECUTION_MODE_MERRIT", kModeMerrit},
    {"EXECUTION_MODE_WORKFLOW_AGENT", kModeWorkflowAgent},
    {"EXECUTION_MODE_DIRECT_LLM", kModeDirectLlm},
    {"EXECUTION_MODE_PANDASAI", kModePandasai},
    {"BASELINE_SOURCE_PROMOTED", kSourcePromoted},
    {"BASELINE_SOURCE_MEASURED", kSourceMeasured},
    {"BASELINE_SOURCE_ESTIMATED", kSourceEstimated},
    {"BASELINE_SOURCE_NONE", kSourceNone},
    {"BASELINE_SOURCE_PLANNER", kSourcePlanner},
    {"FULL_AGENTIC_TOKENS_KEY", kFullAgenticTokensKey},
    {"AGENTIC_PLANNER_TOKENS_KEY", kAgenticPlannerTokensKey},
    {"BASELINE_SOURCE_KEY", kBaselineSourceKey},
    {"_REGISTRY_FILE_NAME", kRegistryFileName},
    {"_POTENTIAL_FILE_NAME", kPotentialFileName},
}};

// Kept apart from the texts because these values become Python ints, not strings.
constexpr std::array<std::pair<const char*, long long>, 4> kDefaults{{
    {"_DEFAULT_INPUT_TOKENS_PER_STEP", kDefaultInputTokensPerStep},
    {"_DEFAULT_OUTPUT_TOKENS_PER_STEP", kDefaultOutputTokensPerStep},
    {"_DEFAULT_PLANNER_INPUT_TOKENS", kDefaultPlannerInputTokens},
    {"_DEFAULT_PLANNER_OUTPUT_TOKENS", kDefaultPlannerOutputTokens},
}};

}  // namespace

// Creates new Python objects on the given module; binding again simply overwrites the attributes
// with equal values.
void bind_vocabulary(py::module_& m) {
    for (const auto& [name, value] : kTexts) m.attr(name) = py::str(value);
    for (const auto& [name, value] : kDefaults) m.attr(name) = py::int_(value);
}

}  // namespace kestrum::nodrin
