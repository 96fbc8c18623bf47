// The guest's reading of its configuration and of the host's control
// messages: the shared records, with the guest's defaults.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/vmruntime/contract.h"

namespace init {

using Config = vmruntime::GuestInitConfig;
using ExecRequest = vmruntime::ManagedExecRequest;

// Decodes /etc/velk-init.json and applies the guest's defaults.
base::Error decodeConfig(std::string_view text, Config& out);
// Empty or "(none)", blanks around it ignored, is "velk".
std::string hostnameOrDefault(std::string_view name);

}  // namespace init
