// The hypervisor support probe the daemon's routes and the instance manager ask
// before they make a VM.
#pragma once

#include "internal/base/error.h"

namespace hv {

// No error when this host can run guests; else why not.
base::Error Supports();

}  // namespace hv
