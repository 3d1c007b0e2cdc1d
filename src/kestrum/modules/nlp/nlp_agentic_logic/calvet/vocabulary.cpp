// The answering-method vocabulary: identifiers stored on NL Answers, their types and labels.
#include "calvet.hpp"
#include "kestrum/native/interned_text.hpp"

#include <array>
#include <utility>

namespace kestrum::calvet {

namespace {

using Pair = std::pair<const char*, const char*>;

constexpr std::array<Pair, 3> kMethodTypes{{
    {"METHOD_TYPE_DETERMINISTIC", "deterministic"},
    {"METHOD_TYPE_PROBABILISTIC", "probabilistic"},
    {"METHOD_TYPE_HYBRID", "hybrid"},
}};

constexpr std::array<Pair, 8> kMethods{{
    {"METHOD_NATIVE_SVO_SRO", "native_svo_sro"},
    {"METHOD_DETERMINISTIC_PLAN", "deterministic_plan"},
    {"METHOD_AGENTIC_PLAN_DETERMINISTIC_EXEC", "agentic_plan_deterministic_exec"},
    {"METHOD_WORKFLOW_AGENT", "workflow_agent"},
    {"METHOD_DIRECT_LLM", "direct_llm"},
    {"METHOD_PANDASAI", "pandasai"},
    {"METHOD_DATASET_SET_OPERATION", "dataset_set_operation"},
    {"METHOD_MERRIT", "merrit"},
}};

constexpr std::array<Pair, 5> kAttemptLabels{{
    {"native_svo_sro", "Native SVO/SRO"},
    {"deterministic_plan", "Deterministic Plan"},
    {"merrit", "Deterministic Tool-Chaining"},
    {"dataset_set_operation", "Dataset Set Operation"},
    {"agentic_plan_deterministic_exec", "Agentic Planner + Deterministic Executor"},
}};

constexpr std::array<Pair, 3> kTypeLabels{{
    {"deterministic", "Deterministic"},
    {"probabilistic", "Probabilistic"},
    {"hybrid", "Hybrid"},
}};

constexpr std::array<Pair, 8> kMethodToType{{
    {"native_svo_sro", "deterministic"},
    {"deterministic_plan", "deterministic"},
    {"agentic_plan_deterministic_exec", "probabilistic"},
    {"workflow_agent", "probabilistic"},
    {"direct_llm", "probabilistic"},
    {"pandasai", "probabilistic"},
    {"dataset_set_operation", "deterministic"},
    {"merrit", "deterministic"},
}};

constexpr std::array<Pair, 8> kReportLabels{{
    {"native_svo_sro", "Native SVO/SRO"},
    {"deterministic_plan", "Deterministic Plan"},
    {"agentic_plan_deterministic_exec", "Agentic + Deterministic"},
    {"workflow_agent", "Workflow Agent"},
    {"direct_llm", "Direct LLM"},
    {"pandasai", "PandasAI"},
    {"dataset_set_operation", "Dataset Set Operation"},
    {"merrit", "Deterministic Tool-Chaining"},
}};

template <std::size_t N>
py::dict as_dict(const std::array<Pair, N>& rows) {
    py::dict d;
    for (const auto& [key, value] : rows) d[key] = value;
    return d;
}

}  // namespace

void bind_vocabulary(py::module_& m) {
    for (const auto& [name, value] : kMethodTypes) m.attr(name) = value;
    for (const auto& [name, value] : kMethods) m.attr(name) = value;
    m.attr(KS("_METHOD_ATTEMPT_LABELS")) = as_dict(kAttemptLabels);
    m.attr(KS("_METHOD_TYPE_LABELS")) = as_dict(kTypeLabels);
    m.attr(KS("_METHOD_TO_TYPE")) = as_dict(kMethodToType);
    m.attr(KS("ANSWER_METHOD_LABELS")) = as_dict(kReportLabels);
}

}  // namespace kestrum::calvet
