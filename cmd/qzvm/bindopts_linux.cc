#include "cmd/qzvm/bindopts.h"

namespace qzvm {

// A restarted daemon binds its port while the old one's connections linger.
void setBindOptions(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  a.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace qzvm
