// Socket failures read as the Linux build words them on every platform: the
// library's named codes are Winsock's numbers in the Windows build.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "cmd/qzvm/sockerr.h"

namespace qzvm {
namespace {

namespace error = boost::asio::error;

// Rows come from three kinds of code: socket errors, name lookup failures and the library's own
// end of stream. The lower-case texts come from FromErrno; the capitalised ones are message texts
// passed on unchanged, or, in the Windows build, the lookup table's copies of them.
TEST(SocketErrorTest, ReadsAsOnLinux) {
  struct Case {
    boost::system::error_code ec;
    const char* text;
  };
  // access_denied, for one, is EACCES on Linux and WSAEACCES on Windows, yet both must end as
  // "permission denied".
  const Case cases[] = {
      {error::address_in_use, "address already in use"},
      {error::access_denied, "permission denied"},
      {error::connection_reset, "connection reset by peer"},
      {error::connection_aborted, "software caused connection abort"},
      {error::connection_refused, "connection refused"},
      {error::timed_out, "connection timed out"},
      {error::network_unreachable, "network is unreachable"},
      {error::no_descriptors, "too many open files"},
      {error::no_buffer_space, "no buffer space available"},
      {error::not_connected, "transport endpoint is not connected"},
      {error::operation_aborted, "operation canceled"},
      {error::would_block, "resource temporarily unavailable"},
      {error::host_not_found, "Host not found (authoritative)"},
      {error::host_not_found_try_again, "Host not found (non-authoritative), try again later"},
      {error::service_not_found, "Service not found"},
      {error::eof, "End of file"},
  };
  for (const Case& c : cases) {
    // A number means something only within its category, so a failure prints both.
    EXPECT_EQ(socketError(c.ec).message(), c.text) << c.ec.category().name() << " " << c.ec.value();
  }
}

}  // namespace
}  // namespace qzvm
