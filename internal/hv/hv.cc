/*
 * Answers the host support question by forwarding it to whp::Supports.
 */
#include "internal/hv/hv.h"

#include "internal/hv/whp/vm.h"

namespace hv {

base::Error Supports() { return whp::Supports(); }

}  // namespace hv
