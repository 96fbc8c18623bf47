// The socket layer's error codes as errors that read the same on every
// platform ("bind: address already in use").
#pragma once

#include <boost/system/error_code.hpp>

#include "internal/base/error.h"

namespace qzvm {

base::Error socketError(const boost::system::error_code& ec);

}  // namespace qzvm
