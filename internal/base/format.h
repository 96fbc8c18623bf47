// printf-style formatting with the verbs and texts of the system's messages:
// %v %s %q %d %x %X %o %b %c %t %f %e %g %w %%, flags "+- #0", width and
// precision. %q quotes with escapes; %w prints an Error's text and makes it a
// testable cause of the Error that Errorf returns. Durations print as "1h2m3s",
// "1.5s", "250ms", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// One formatted argument, captured by reference for the length of the call.
class FmtArg {
 public:
  enum class Kind { Bool, Int, Uint, Float, String, Bytes, Error, Duration, Pointer };

  FmtArg(bool v) : kind_(Kind::Bool), i_(v) {}
  FmtArg(char v) : kind_(Kind::Int), i_(v) {}
  FmtArg(signed char v) : kind_(Kind::Int), i_(v) {}
  FmtArg(short v) : kind_(Kind::Int), i_(v) {}
  FmtArg(int v) : kind_(Kind::Int), i_(v) {}
  FmtArg(long v) : kind_(Kind::Int), i_(v) {}
  FmtArg(long long v) : kind_(Kind::Int), i_(v) {}
  FmtArg(unsigned char v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(unsigned short v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(unsigned v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(unsigned long v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(unsigned long long v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(float v) : kind_(Kind::Float), f_(v) {}
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}
  FmtArg(const char* v) : kind_(Kind::String), s_(v ? v : "") {}
  FmtArg(std::string_view v) : kind_(Kind::String), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::String), s_(v) {}
  FmtArg(std::span<const uint8_t> v) : kind_(Kind::Bytes), b_(v) {}
  FmtArg(const std::vector<uint8_t>& v) : kind_(Kind::Bytes), b_(v) {}
  FmtArg(const Error& v) : kind_(Kind::Error), e_(&v) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> v)
      : kind_(Kind::Duration),
        i_(std::chrono::duration_cast<Duration>(v).count()) {}
  FmtArg(const void* v) : kind_(Kind::Pointer), u_(reinterpret_cast<uintptr_t>(v)) {}

  Kind kind() const { return kind_; }
  bool boolValue() const { return i_ != 0; }
  int64_t intValue() const { return i_; }
  uint64_t uintValue() const { return u_; }
  double floatValue() const { return f_; }
  std::string_view stringValue() const { return s_; }
  std::span<const uint8_t> bytesValue() const { return b_; }
  const Error& errorValue() const { return *e_; }
  Duration durationValue() const { return Duration(i_); }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  std::span<const uint8_t> b_;
  const Error* e_ = nullptr;
};

// Formats args by format. The Errors given to %w are appended to wrapped, when
// wrapped is not null.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// An error with the formatted text; each Error given to %w becomes a cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  std::vector<Error> wrapped;
  std::string text = FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)), &wrapped);
  if (wrapped.empty()) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), std::move(wrapped));
}

// A double-quoted literal with escapes, as %q writes it: \a \b \f \n \r \t \v
// \\ \", other control and non-printable characters as \xNN, \uNNNN or
// \UNNNNNNNN, invalid UTF-8 bytes as \xNN, printable characters unchanged.
std::string Quote(std::string_view s);

// "1h2m3.5s", "1.5s", "250ms", "1.5µs", "20ns", "0s"; negative values with "-".
std::string FormatDuration(Duration d);

// A positive number of seconds: seconds × 1e9 truncated toward zero, and the
// longest duration past what one holds.
Duration DurationFromSeconds(double seconds);

// The shortest text that reads back to f: 'f' fixed, 'e' exponent ("1e+21"),
// 'g' exponent only for exponents below -4 or from 6 up ("1e+06"), as %v
// prints.
std::string FormatFloat(double f, char fmt);

}  // namespace base
