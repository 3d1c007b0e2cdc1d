#pragma once
// Where the host application's module packages are found. The chat scope's module discovery and the
// API-tool discovery use these same rules, so the module ids of models and of tools agree.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kestrum::native {

namespace pyb = pybind11;

inline constexpr const char* kExtraModulePrefixesVariable = "KESTRUM_EXTRA_MODULE_PREFIXES";
inline constexpr const char* kDetectedModulePrefix = "app.modules";

// The prefixes of KESTRUM_EXTRA_MODULE_PREFIXES: split at ",", each stripped, empty ones dropped;
// order and duplicates kept. Read from os.environ at each call.
std::vector<std::string> extra_module_prefixes();

// "app.modules" when the working directory, or else its sub-folder "backend", holds app/modules;
// nothing otherwise.
std::vector<std::string> detected_module_prefixes();

// The extra prefixes, or the detected ones when the variable gives none.
std::vector<std::string> host_module_prefixes();

// Makes the host's code importable ahead of installed packages: the working directory and then its
// "backend" folder are put at the front of sys.path, each when it exists and is not there yet.
void put_host_folders_on_path();

// The names of the packages (folders with their own initialiser) listed in a package path, in name
// order, without those beginning with "_". Nothing is imported.
std::vector<std::string> subpackage_names(const pyb::handle& package_path);

}  // namespace kestrum::native
