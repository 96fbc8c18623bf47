#include "cmd/qzvm/sockerr.h"

namespace qzvm {

// The system's codes are errno values; the library's own (end of stream,
// name lookup) carry their texts.
base::Error socketError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return base::Error::FromErrno(ec.value());
  }
  return base::Error::New(ec.message());
}

}  // namespace qzvm
