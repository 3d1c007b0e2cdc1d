#pragma once
// The registry file's lock as one scope, and the setting aside of an unreadable host file.
#include <string>

#include "registry_common.hpp"

namespace kestrum::fennick::registry {

// Holds _REGISTRY_LOCK and then the host file's process lock (os_lock, for the other worker processes)
// for the scope; the folder of the host file is made first.
class LockedRegistry {
public:
    LockedRegistry();

private:
    Held thread_lock_;
    Held process_lock_;
};

// Renames the host's unreadable registry file to "<file>.broken-<UTC stamp>[-n]", logs one YELLOW line
// naming both, and returns the new name.
std::string set_aside_broken_host_file();

}  // namespace kestrum::fennick::registry
