/*
 * Decides under which package prefixes the host's modules are looked for, makes its folders
 * importable and lists the packages inside one. It asks Python's own os, sys and pkgutil at each
 * call and keeps nothing between calls, so a changed environment or working directory shows at the
 * next one. Prefixes set by the variable replace detection entirely; the two are never merged.
 */
#include "kestrum/native/host_modules.hpp"
#include "kestrum/native/interned_text.hpp"

#include <algorithm>

namespace kestrum::native {

namespace {

pyb::object os_path() { return pyb::module_::import("os").attr(KS("path")); }

}  // namespace

std::vector<std::string> extra_module_prefixes() {
    std::vector<std::string> prefixes;
    pyb::object raw = pyb::module_::import("os").attr(KS("environ")).attr(KS("get"))(kExtraModulePrefixesVariable, "");
    // A value of " a, ,b" gives three pieces; the blank one strips to nothing and is dropped,
    // leaving "a" and "b".
    for (pyb::handle piece : raw.attr(KS("split"))(",")) {
        pyb::str prefix = piece.attr(KS("strip"))();
        if (pyb::len(prefix) > 0) prefixes.push_back(prefix.cast<std::string>());
    }
    return prefixes;
}

std::vector<std::string> detected_module_prefixes() {
    pyb::object path = os_path();
    pyb::object cwd = pyb::module_::import("os").attr(KS("getcwd"))();
    for (pyb::object base : {cwd, path.attr(KS("join"))(cwd, "backend")}) {
        if (path.attr(KS("isdir"))(path.attr(KS("join"))(base, "app", "modules")).cast<bool>()) return {kDetectedModulePrefix};
    }
    return {};
}

std::vector<std::string> host_module_prefixes() {
    std::vector<std::string> prefixes = extra_module_prefixes();
    if (prefixes.empty()) prefixes = detected_module_prefixes();
    return prefixes;
}

void put_host_folders_on_path() {
    pyb::object path = os_path();
    pyb::object cwd = pyb::module_::import("os").attr(KS("getcwd"))();
    pyb::list search_path = pyb::module_::import("sys").attr(KS("path"));
    // Both inserts go to index 0, so the later folder ends up first: [x] becomes [cwd/backend,
    // cwd, x] when both are new.
    for (pyb::object folder : {cwd, path.attr(KS("join"))(cwd, "backend")}) {
        if (!path.attr(KS("isdir"))(folder).cast<bool>()) continue;
        int present = PySequence_Contains(search_path.ptr(), folder.ptr());
        if (present < 0) throw pyb::error_already_set();
        if (!present) search_path.insert(0, folder);
    }
}

std::vector<std::string> subpackage_names(const pyb::handle& package_path) {
    std::vector<std::string> names;
    for (pyb::handle info : pyb::module_::import("pkgutil").attr(KS("iter_modules"))(package_path)) {
        if (!info.attr(KS("ispkg")).cast<bool>()) continue;
        std::string name = info.attr(KS("name")).cast<std::string>();
        if (!name.empty() && name[0] == '_') continue;
        names.push_back(std::move(name));
    }
    // The order is by bytes, so capitals sort before small letters.
    std::stable_sort(names.begin(), names.end());
    return names;
}

}  // namespace kestrum::native
