/*
 * Maps error numbers to fixed English texts in the Linux C library's wording through one switch,
 * and falls back to strerror for numbers not listed. The listed texts are string literals, so
 * their pointers stay valid for the whole run and must not be freed. Error::FromErrno copies the
 * result and lower-cases its first letter, so the capitals here are not what reaches an error
 * message.
 */
#include <cerrno>
#include <cstring>

#include "internal/base/errno_text.h"

namespace base {

// The C runtime knows no text for the socket and POSIX numbers, and words
// others its own way; errors read the same on every platform.
const char* ErrnoText(int errnum) {
  // The labels use macro names because the numeric values differ between platforms. Every label
  // must have its own value or the switch does not compile: EAGAIN and EWOULDBLOCK, like ENOTSUP
  // and EOPNOTSUPP, can both be listed only where they differ, which is not so on Linux.
  switch (errnum) {
    case E2BIG:
      return "Argument list too long";
    // Shares the ErrPermission sentinel with EPERM in error.cc, though the two texts differ.
    case EACCES:
      return "Permission denied";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case EAGAIN:
      return "Resource temporarily unavailable";
    case EALREADY:
      return "Operation already in progress";
    case EBADF:
      return "Bad file descriptor";
    case EBADMSG:
      return "Bad message";
    case EBUSY:
      return "Device or resource busy";
    case ECANCELED:
      return "Operation canceled";
    case ECHILD:
      return "No child processes";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ECONNREFUSED:
      return "Connection refused";
    case ECONNRESET:
      return "Connection reset by peer";
    case EDEADLK:
      return "Resource deadlock avoided";
    case EDESTADDRREQ:
      return "Destination address required";
    case EDOM:
      return "Numerical argument out of domain";
    case EEXIST:
      return "File exists";
    case EFAULT:
      return "Bad address";
    case EFBIG:
      return "File too large";
    case EHOSTUNREACH:
      return "No route to host";
    case EIDRM:
      return "Identifier removed";
    case EILSEQ:
      return "Invalid or incomplete multibyte or wide character";
    case EINPROGRESS:
      return "Operation now in progress";
    case EINTR:
      return "Interrupted system call";
    case EINVAL:
      return "Invalid argument";
    case EIO:
      return "Input/output error";
    case EISCONN:
      return "Transport endpoint is already connected";
    case EISDIR:
      return "Is a directory";
    case ELOOP:
      return "Too many levels of symbolic links";
    // This is the limit of one process; ENFILE below is the limit of the whole system, hence the
    // longer text.
    case EMFILE:
      return "Too many open files";
    case EMLINK:
      return "Too many links";
    case EMSGSIZE:
      return "Message too long";
    case ENAMETOOLONG:
      return "File name too long";
    case ENETDOWN:
      return "Network is down";
    case ENETRESET:
      return "Network dropped connection on reset";
    case ENETUNREACH:
      return "Network is unreachable";
    case ENFILE:
      return "Too many open files in system";
    case ENOBUFS:
      return "No buffer space available";
    case ENODATA:
      return "No data available";
    case ENODEV:
      return "No such device";
    // The text differs from that of ErrNotExist, which is harmless because Is matches the number
    // and not the words.
    case ENOENT:
      return "No such file or directory";
    case ENOEXEC:
      return "Exec format error";
    case ENOLCK:
      return "No locks available";
    case ENOLINK:
      return "Link has been severed";
    case ENOMEM:
      return "Cannot allocate memory";
    case ENOMSG:
      return "No message of desired type";
    case ENOPROTOOPT:
      return "Protocol not available";
    case ENOSPC:
      return "No space left on device";
    case ENOSR:
      return "Out of streams resources";
    case ENOSTR:
      return "Device not a stream";
    case ENOSYS:
      return "Function not implemented";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case ENOTDIR:
      return "Not a directory";
    // Is treats this number as ErrExist, the same class as EEXIST.
    case ENOTEMPTY:
      return "Directory not empty";
    case ENOTRECOVERABLE:
      return "State not recoverable";
    case ENOTSOCK:
      return "Socket operation on non-socket";
    // Same text as EOPNOTSUPP below, so the message alone does not tell the two numbers apart.
    case ENOTSUP:
      return "Operation not supported";
    case ENOTTY:
      return "Inappropriate ioctl for device";
    case ENXIO:
      return "No such device or address";
    case EOPNOTSUPP:
      return "Operation not supported";
    case EOVERFLOW:
      return "Value too large for defined data type";
    case EOWNERDEAD:
      return "Owner died";
    case EPERM:
      return "Operation not permitted";
    case EPIPE:
      return "Broken pipe";
    case EPROTO:
      return "Protocol error";
    case EPROTONOSUPPORT:
      return "Protocol not supported";
    case EPROTOTYPE:
      return "Protocol wrong type for socket";
    case ERANGE:
      return "Numerical result out of range";
    case EROFS:
      return "Read-only file system";
    case ESPIPE:
      return "Illegal seek";
    case ESRCH:
      return "No such process";
    // Kept apart from ETIMEDOUT, which has its own number and speaks of a connection.
    case ETIME:
      return "Timer expired";
    case ETIMEDOUT:
      return "Connection timed out";
    case ETXTBSY:
      return "Text file busy";
    // Repeats the EAGAIN text, since Linux has a single number for both.
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case EXDEV:
      return "Invalid cross-device link";
    // Unlisted numbers, 0 among them, get the C runtime's wording. A later strerror call may
    // overwrite that text, so callers should copy it before asking for another.
    default:
      return std::strerror(errnum);
  }
}

}  // namespace base
