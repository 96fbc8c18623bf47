/*
 * Checks the rules callers rely on when they test errors: emptiness is success, comparison goes by
 * identity, and causes stay findable through wrapping, joining and system error numbers.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace base {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.Unwrap());
  // No error matches only no error, so an empty value never passes for a sentinel.
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(none, ErrNotExist));
}

TEST(ErrorTest, IdentityNotText) {
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  // A copy shares the original's record, which is why it matches while the equal text in b does
  // not.
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));
}

TEST(ErrorTest, CauseTestableThroughLayers) {
  Error inner = Errorf("read %q: %w", "/x", ErrDeadlineExceeded);
  // Two layers of %w put the sentinel two levels down, so Is has to recurse to find it, whereas
  // Unwrap peels off one layer.
  Error outer = Errorf("create image store: %w", inner);
  EXPECT_EQ(outer.message(), "create image store: read \"/x\": context deadline exceeded");
  EXPECT_TRUE(Is(outer, ErrDeadlineExceeded));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrCanceled));
  EXPECT_EQ(outer.Unwrap(), inner);
}

TEST(ErrorTest, VerbVDoesNotWrap) {
  // With %v the cause lends only its text, so the message matches but the identity is lost.
  Error e = Errorf("startup failed: %v", ErrCanceled);
  EXPECT_EQ(e.message(), "startup failed: context canceled");
  EXPECT_FALSE(Is(e, ErrCanceled));
}

TEST(ErrorTest, ErrnoMatchesItsClass) {
  struct Case {
    int errnum;
    const Error* sentinel;
  };
  const Case cases[] = {{ENOENT, &ErrNotExist}, {EEXIST, &ErrExist}, {EACCES, &ErrPermission}};
  for (const Case& c : cases) {
    // The number sits one layer below the path error, so both Is and Errno must look through the
    // wrapping.
    Error e = PathError("open", "/nope", Error::FromErrno(c.errnum));
    EXPECT_TRUE(Is(e, *c.sentinel)) << e.message();
    EXPECT_EQ(e.Errno(), c.errnum);
  }
  Error enoent = Error::FromErrno(ENOENT);
  // Compares against the error's own message, so this checks only how the parts are joined.
  EXPECT_EQ(PathError("open", "/nope", enoent).message(), "open /nope: " + enoent.message());
  // EIO belongs to no sentinel class and must not fall into one.
  EXPECT_FALSE(Is(Error::FromErrno(EIO), ErrNotExist));
}

TEST(ErrorTest, ErrnoTextsReadAsOnLinux) {
  // The Windows C runtime has no text for the socket numbers and words
  // others differently.
  struct Case {
    int errnum;
    const char* text;
  };
  // The expected texts start in lower case because FromErrno lowers the first letter of what
  // ErrnoText returns.
  const Case cases[] = {
      {EADDRINUSE, "address already in use"},
      {ECONNREFUSED, "connection refused"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOTSUP, "operation not supported"},
      {ENOTTY, "inappropriate ioctl for device"},
      {ENOENT, "no such file or directory"},
  };
  for (const Case& c : cases) {
    Error e = Error::FromErrno(c.errnum);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.Errno(), c.errnum);
  }
}

TEST(ErrorTest, JoinKeepsEveryCause) {
  Error a = Error::New("a");
  Error b = Error::New("b");
  // Joining only empty errors is success, so callers can join results without checking them first.
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({a, Error(), b});
  // The empty middle entry leaves no blank line between the two texts.
  EXPECT_EQ(j.message(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

}  // namespace
}  // namespace base
