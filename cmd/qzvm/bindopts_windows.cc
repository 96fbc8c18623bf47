#include "cmd/qzvm/bindopts.h"

namespace qzvm {

// Windows' address reuse would let the listener share a port another program
// listens on, and its default already rebinds past lingering connections.
void setBindOptions(boost::asio::ip::tcp::acceptor&, boost::system::error_code& ec) { ec.clear(); }

}  // namespace qzvm
