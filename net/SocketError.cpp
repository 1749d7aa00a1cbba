/*
 * Builds the number and wording of socket and name lookup failures and throws them as one
 * exception type. Two description functions map codes to text, the throwing functions choose
 * between them, and the ESocketError constructor joins number and text. Errno values and
 * getaddrinfo codes are separate sets of numbers, so each code must go to the function for its
 * kind.
 */
#include "SocketError.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace {

// Code 9 with "Bad file number." gives "Socket Error # 9", CR LF, "Bad file number."; with an
// empty description the text ends at the CR LF.
std::string FormatMessage(int code, const std::string& description) {
  return "Socket Error # " + std::to_string(code) + "\r\n" + description;
}

}  // namespace

ESocketError::ESocketError(int code, const std::string& description)
    : EP2PError(FormatMessage(code, description)), code_(code) {}

std::string SocketErrorDescription(int err) {
  switch (err) {
    case EINTR:
      return "Interrupted system call.";
    case EBADF:
      return "Bad file number.";
    case EACCES:
    case EPERM:
      return "Access denied.";
    case EFAULT:
      return "Buffer fault.";
    case EINVAL:
      return "Invalid argument.";
    case EMFILE:
      return "Too many open files.";
    // EAGAIN has the same value on Linux, so a case of its own would not compile.
    case EWOULDBLOCK:
      return "Operation would block.";
    case EINPROGRESS:
      return "Operation now in progress.";
    case EALREADY:
      return "Operation already in progress.";
    case ENOTSOCK:
      return "Socket operation on non-socket.";
    case EDESTADDRREQ:
      return "Destination address required.";
    case EMSGSIZE:
      return "Message too long.";
    case EPROTOTYPE:
      return "Protocol wrong type for socket.";
    case ENOPROTOOPT:
      return "Bad protocol option.";
    case EPROTONOSUPPORT:
      return "Protocol not supported.";
    case ESOCKTNOSUPPORT:
      return "Socket type not supported.";
    case EOPNOTSUPP:
      return "Operation not supported on socket.";
    case EPFNOSUPPORT:
      return "Protocol family not supported.";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol family.";
    case EADDRINUSE:
      return "Address already in use.";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address.";
    case ENETDOWN:
      return "Network is down.";
    case ENETUNREACH:
      return "Network is unreachable.";
    case ENETRESET:
      return "Net dropped connection or reset.";
    case ECONNABORTED:
      return "Software caused connection abort.";
    case ECONNRESET:
      return "Connection reset by peer.";
    case ENOBUFS:
      return "No buffer space available.";
    case EISCONN:
      return "Socket is already connected.";
    case ENOTCONN:
      return "Socket is not connected.";
    case ESHUTDOWN:
    case EPIPE:
      return "Cannot send or receive after socket is closed.";
    case ETOOMANYREFS:
      return "Too many references, cannot splice.";
    case ETIMEDOUT:
      return "Connection timed out.";
    case ECONNREFUSED:
      return "Connection refused.";
    case ELOOP:
      return "Too many levels of symbolic links.";
    case ENAMETOOLONG:
      return "File name too long.";
    case EHOSTDOWN:
      return "Host is down.";
    case EHOSTUNREACH:
      return "No route to host.";
    case ENOTEMPTY:
      return "Directory not empty";
    // ThrowResolverError takes this empty text as its signal to use strerror, so a placeholder
    // here would hide the system's wording.
    default:
      return "";
  }
}

std::string ResolverErrorDescription(int eai) {
  switch (eai) {
    case EAI_NONAME:
    case EAI_FAIL:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return "Host not found.";
    default:
      return gai_strerror(eai);
  }
}

void ThrowSocketError(int err) {
  throw ESocketError(err, SocketErrorDescription(err));
}

void ThrowResolverError(int eai, int sys_errno) {
  // For EAI_SYSTEM the real cause is sys_errno, so the exception carries that number. When it is 0
  // there is no cause to show, and the getaddrinfo code is reported instead.
  if (eai == EAI_SYSTEM && sys_errno != 0) {
    const std::string known = SocketErrorDescription(sys_errno);
    throw ESocketError(sys_errno, known.empty() ? std::strerror(sys_errno) : known);
  }
  throw ESocketError(eai, ResolverErrorDescription(eai));
}

// Must come straight after the failed call, before anything else can change errno.
void ThrowLastSocketError() {
  ThrowSocketError(errno);
}
