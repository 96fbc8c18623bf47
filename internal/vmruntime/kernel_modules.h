// The kernel options every guest needs and where each one's module lies in
// the kernel package. The runtime plans its module load from these; the tests
// that plan against a real kernel use the same table.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vmruntime {

// In the order the runtime asks for them; a new list each call.
std::vector<std::string> windowsRuntimeConfigVars();
// Each option's module path in the kernel package; a new map each call.
std::map<std::string, std::string> windowsRuntimeModuleMap();

}  // namespace vmruntime
