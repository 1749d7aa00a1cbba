// Socket failures as the user sees them: "Socket Error # <n>" CR LF <description>.
#pragma once

#include <stdexcept>
#include <string>

// A failure with a message for the user; the program has no error codes of its own.
class EP2PError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ESocketError : public EP2PError {
 public:
  ESocketError(int code, const std::string& description);
  int Code() const { return code_; }

 private:
  int code_;
};

// The description of an errno value, or "" for one the table does not name.
std::string SocketErrorDescription(int err);
// The description of a getaddrinfo() result (EAI_*): the table's text, else the resolver's own
// (gai_strerror), so that a failed lookup never leaves the user an empty line.
std::string ResolverErrorDescription(int eai);

[[noreturn]] void ThrowSocketError(int err);
// A failed lookup. For EAI_SYSTEM with a cause (sys_errno), the cause's number with the table's
// text, else the system's own (strerror).
[[noreturn]] void ThrowResolverError(int eai, int sys_errno);
// Throws for the current errno.
[[noreturn]] void ThrowLastSocketError();
