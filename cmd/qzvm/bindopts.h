// Socket options of the API listener that differ between platforms.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qzvm {

void setBindOptions(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);

}  // namespace qzvm
