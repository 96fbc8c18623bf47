/*
 * Turns a socket error code into a base::Error by its category first, then by its number. System
 * codes go through two tables, one giving an errno value and one giving a fixed text, and then
 * through the library's own mapping. Generic codes are errno values already, and whatever is left
 * keeps the library's message. winsock2.h has to precede windows.h, which may otherwise pull in
 * the older winsock.h, whose declarations clash.
 */
#include <winsock2.h>
#include <windows.h>

#include <cerrno>

#include "cmd/qzvm/sockerr.h"

namespace qzvm {

namespace {

struct errnoFor {
  int code;
  int errnum;
};

// Winsock's codes, and those the completion port reports for a socket, with
// the errno value the Linux build reports for the same failure.
constexpr errnoFor kErrno[] = {
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEACCES, EACCES},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEALREADY, EALREADY},
    {WSAEBADF, EBADF},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAECONNRESET, ECONNRESET},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEFAULT, EFAULT},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEINTR, EINTR},
    {WSAEINVAL, EINVAL},
    {WSAEISCONN, EISCONN},
    {WSAEMFILE, EMFILE},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETRESET, ENETRESET},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENOBUFS, ENOBUFS},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAENOTCONN, ENOTCONN},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {ERROR_CONNECTION_ABORTED, ECONNABORTED},
    {ERROR_CONNECTION_REFUSED, ECONNREFUSED},
    {ERROR_HOST_UNREACHABLE, EHOSTUNREACH},
    {ERROR_NETNAME_DELETED, ECONNRESET},
    {ERROR_NETWORK_UNREACHABLE, ENETUNREACH},
    {ERROR_OPERATION_ABORTED, ECANCELED},
    {ERROR_PORT_UNREACHABLE, ECONNREFUSED},
    {ERROR_SEM_TIMEOUT, ETIMEDOUT},
};

// For failures given by text alone, without going through an errno value.
struct textFor {
  int code;
  const char* text;
};

// Name lookup fails with Winsock codes here and with the library's own
// codes on Linux; these are the Linux build's texts.
constexpr textFor kLookup[] = {
    {WSAHOST_NOT_FOUND, "Host not found (authoritative)"},
    {WSATRY_AGAIN, "Host not found (non-authoritative), try again later"},
    {WSANO_DATA, "The query is valid, but it does not have associated data"},
    {WSANO_RECOVERY, "A non-recoverable error occurred during database lookup"},
    {WSATYPE_NOT_FOUND, "Service not found"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
};

}  // namespace

base::Error socketError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    // ERROR_NETNAME_DELETED, for example, becomes ECONNRESET here and so reads the same as
    // WSAECONNRESET.
    for (const errnoFor& m : kErrno) {
      if (m.code == ec.value()) return base::Error::FromErrno(m.errnum);
    }
    for (const textFor& m : kLookup) {
      if (m.code == ec.value()) return base::Error::New(m.text);
    }
    // For codes in neither table, the library may know a portable equivalent. If not, the
    // condition stays outside the generic category, its value is no errno, and the code falls
    // through to its own message.
    boost::system::error_condition cond = ec.default_error_condition();
    if (cond.category() == boost::system::generic_category()) return base::Error::FromErrno(cond.value());
  } else if (ec.category() == boost::system::generic_category()) {
    return base::Error::FromErrno(ec.value());
  }
  // End of stream also lands here: its category is neither of the two, so its number is never
  // matched against the tables.
  return base::Error::New(ec.message());
}

}  // namespace qzvm
