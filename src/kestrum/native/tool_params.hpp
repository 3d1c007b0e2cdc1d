#pragma once
// The parameter names of a tool's calling machinery (the receiver, the catch-alls, the run configuration
// and the callback plumbing): never inputs of the tool, in this order.
#include <array>
#include <string_view>

namespace kestrum::native {

inline constexpr std::array<std::string_view, 8> kToolMachineryParams{
    "self", "args", "kwargs", "config", "callbacks", "tags", "metadata", "run_manager"};

inline bool is_tool_machinery_param(std::string_view name) {
    for (std::string_view n : kToolMachineryParams)
        if (n == name) return true;
    return false;
}

}  // namespace kestrum::native
