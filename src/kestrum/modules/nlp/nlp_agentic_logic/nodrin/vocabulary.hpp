#pragma once
// The savings vocabulary: execution modes, baseline sources, the plan-record keys of the token
// blocks, the two plan files' names and the built-in baseline defaults. Plain texts and integers,
// the same values as the module attributes of the same names.
#include <pybind11/pybind11.h>

namespace kestrum::nodrin {

namespace py = pybind11;

// How an answer was executed (stored in dw_execution_mode).
inline constexpr const char* kModeFullDeterministic = "full_deterministic";
inline constexpr const char* kModeAgenticPlannerDeterministic = "agentic_planner_deterministic";
inline constexpr const char* kModeMerrit = "merrit";
inline constexpr const char* kModeWorkflowAgent = "workflow_agent";
inline constexpr const char* kModeDirectLlm = "direct_llm";
inline constexpr const char* kModePandasai = "pandasai";

// Where a plan's fully agentic baseline came from (stored in dw_baseline_source and on plan records).
inline constexpr const char* kSourcePromoted = "promoted";
inline constexpr const char* kSourceMeasured = "measured";
inline constexpr const char* kSourceEstimated = "estimated";
inline constexpr const char* kSourceNone = "none";
inline constexpr const char* kSourcePlanner = "planner";

// The keys of a plan record's token blocks and baseline source.
inline constexpr const char* kFullAgenticTokensKey = "full_agentic_tokens";
inline constexpr const char* kAgenticPlannerTokensKey = "agentic_planner_tokens";
inline constexpr const char* kBaselineSourceKey = "baseline_source";

// The plan files, by their names in the host's working directory.
inline constexpr const char* kRegistryFileName = "deterministic_plan_registry.json";
inline constexpr const char* kPotentialFileName = "potential_deterministic_plans.txt";

// Built-in costs of a fully agentic run while no plan has a measured baseline and no setting is given.
inline constexpr long long kDefaultInputTokensPerStep = 8000;
inline constexpr long long kDefaultOutputTokensPerStep = 500;
inline constexpr long long kDefaultPlannerInputTokens = 12000;
inline constexpr long long kDefaultPlannerOutputTokens = 1000;

// The settings (section nlp) of those costs.
inline constexpr const char* kSettingsSection = "nlp";
inline constexpr const char* kSettingInputPerStep = "agentic_baseline_input_tokens_per_step";
inline constexpr const char* kSettingOutputPerStep = "agentic_baseline_output_tokens_per_step";
inline constexpr const char* kSettingPlannerInput = "agentic_baseline_planner_input_tokens";
inline constexpr const char* kSettingPlannerOutput = "agentic_baseline_planner_output_tokens";

// Sets the constants above as module attributes.
void bind_vocabulary(py::module_& m);

}  // namespace kestrum::nodrin
