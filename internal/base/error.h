// Errors are values: an empty Error means success. Each layer wraps the cause
// with its own short context (see Errorf in format.h), and callers test a wrapped
// cause through the wrapping with Is. An Error is never dropped silently: one
// the caller cannot act on is discarded with (void) and a comment saying why.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity, for sentinels and plain failures.
  static Error New(std::string message);
  // An error whose text is message and whose causes are testable with Is.
  static Error Wrap(std::string message, std::vector<Error> causes);
  // An operating-system error number, with the system's text.
  static Error FromErrno(int errnum);

  explicit operator bool() const { return rep_ != nullptr; }
  // The whole text, causes included; "" for no error.
  const std::string& message() const;
  // The causes this error wraps (one for %w, several for Join).
  const std::vector<Error>& causes() const;
  // The first wrapped cause, or no error.
  Error Unwrap() const;
  // The operating-system error number carried anywhere in the chain, else 0.
  int Errno() const;

  // Identity: two copies of one error compare equal, two errors with the same
  // text do not.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Reports whether target is err or anything err wraps. Errors carrying an
// operating-system error number also match the sentinel of that class.
bool Is(const Error& err, const Error& target);

// One error wrapping all given non-empty errors, texts joined by newlines; no
// error when all are empty.
Error Join(const std::vector<Error>& errs);

// "op path: cause", as the host file layer reports failures.
Error PathError(std::string_view op, std::string_view path, const Error& cause);

// Sentinels shared by every component. Do not use them from static initialisers.
inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
inline const Error ErrNotExist = Error::New("file does not exist");
inline const Error ErrExist = Error::New("file already exists");
inline const Error ErrPermission = Error::New("permission denied");
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

}  // namespace base
