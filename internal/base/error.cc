/*
 * Builds errors as shared, immutable records of text, causes and an optional system error number,
 * with a null pointer standing for success. New, Wrap and FromErrno allocate a fresh record per
 * call, which is what gives an error its identity. Join and PathError go through Wrap, while Is
 * and Errno search the resulting tree depth first.
 */
#include "internal/base/error.h"

#include <cerrno>

#include "internal/base/errno_text.h"

namespace base {

namespace {

// The accessors return references, so an empty error needs these long-lived objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;

const Error* sentinelFor(int errnum) {
  switch (errnum) {
    case ENOENT:
      return &ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    default:
      return nullptr;
  }
}

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {}, 0}));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  // Empty causes are dropped so that Unwrap and Is meet only real errors. The result is still an
  // error even when no cause remains.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(causes), 0}));
}

Error Error::FromErrno(int errnum) {
  std::string text = ErrnoText(errnum);
  // Lower-case like the rest of the system's texts ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // Reached only for an ASCII capital not followed by another: "No such file" becomes "no such
    // file", while a text opening with two capitals, such as an acronym, is kept.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(std::make_shared<const Rep>(Rep{std::move(text), {}, errnum}));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

const std::vector<Error>& Error::causes() const { return rep_ ? rep_->causes : kNoCauses; }

Error Error::Unwrap() const {
  if (!rep_ || rep_->causes.empty()) return Error();
  return rep_->causes.front();
}

int Error::Errno() const {
  if (!rep_) return 0;
  if (rep_->errnum != 0) return rep_->errnum;
  // The first non-zero number in cause order wins, so joining a plain error with an ENOENT one
  // yields ENOENT.
  for (const Error& c : rep_->causes) {
    if (int n = c.Errno()) return n;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  // Only an error without causes is matched by number; a wrapper reaches the same check through
  // the recursion below, one cause at a time.
  if (int n = err.causes().empty() ? err.Errno() : 0) {
    if (const Error* s = sentinelFor(n); s && *s == target) return true;
  }
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::string text;
  std::vector<Error> causes;
  for (const Error& e : errs) {
    if (!e) continue;
    // Tests causes rather than text, so a first error with an empty message still gets its
    // separator.
    if (!causes.empty()) text += '\n';
    text += e.message();
    causes.push_back(e);
  }
  if (causes.empty()) return Error();
  return Error::Wrap(std::move(text), std::move(causes));
}

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(cause.message());
  return Error::Wrap(std::move(text), {cause});
}

}  // namespace base
