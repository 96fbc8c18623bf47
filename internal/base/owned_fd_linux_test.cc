/*
 * Checks that a descriptor has one owner and is closed once, by watching the real descriptor table
 * through fcntl. The tests depend on the kernel handing out the lowest free number, so nothing
 * else in the process may open or close files while they run.
 */
#include "internal/base/owned_fd_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Every way of letting a descriptor go closes it once: the number, taken by
// the next file opened, must survive whatever the old owner does afterwards.
TEST(OwnedFD, ClosesOnceWhicheverWayItEnds) {
  const struct {
    const char* name;
    void (*end)(OwnedFD&);
  } cases[] = {
      {"close", [](OwnedFD& fd) { EXPECT_FALSE(fd.close()); }},
      {"reset", [](OwnedFD& fd) { fd.reset(); }},
      {"moved onto", [](OwnedFD& fd) { fd = OwnedFD(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reused = -1;
    {
      OwnedFD fd(openNull());
      ASSERT_TRUE(fd);
      const int number = fd.get();
      c.end(fd);
      EXPECT_FALSE(fd);
      EXPECT_EQ(fd.get(), -1);
      EXPECT_FALSE(isOpen(number));
      // Takes the number just freed. If the old owner closed a second time, in the calls below or
      // in its destructor, it would hit this file and the check after the block would fail.
      reused = openNull();
      ASSERT_EQ(reused, number);  // the lowest free number
      EXPECT_FALSE(fd.close());
      fd.reset();
    }
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
  }
}

TEST(OwnedFD, MovesAndReleasesOwnership) {
  OwnedFD a(openNull());
  const int number = a.get();
  OwnedFD b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), number);

  OwnedFD c(openNull());
  const int replaced = c.get();
  c = std::move(b);
  EXPECT_EQ(c.get(), number);
  EXPECT_FALSE(isOpen(replaced));
  // A move onto itself: without the identity check in operator=, reset would close the descriptor
  // before release could hand it over.
  OwnedFD& same = c;
  c = std::move(same);
  EXPECT_EQ(c.get(), number);
  EXPECT_TRUE(isOpen(number));

  const int released = c.release();
  EXPECT_EQ(released, number);
  EXPECT_FALSE(c);
  c.reset();
  EXPECT_TRUE(isOpen(released));
  ::close(released);

  EXPECT_FALSE(OwnedFD(-5));
  EXPECT_EQ(OwnedFD(-5).get(), -1);
}

TEST(OwnedFD, CloseReportsAFailure) {
  const int number = openNull();
  ASSERT_GE(number, 0);
  OwnedFD fd(number);
  ::close(number);  // closed behind the owner's back
  // The close fails with EBADF, yet the owner lets go of the number, so the second close has
  // nothing to do and reports success.
  base::Error err = fd.close();
  EXPECT_EQ(err.Errno(), EBADF);
  EXPECT_FALSE(fd);
  EXPECT_FALSE(fd.close());
}

TEST(OwnedFD, PipeCarriesBytesAndEndsWithItsWriter) {
  Result<Pipe> p = OpenPipe();
  ASSERT_TRUE(p) << p.error().message();
  for (int end : {p->read.get(), p->write.get()}) EXPECT_EQ(::fcntl(end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(p->write.get(), "ab", 2), 2);
  // The second read returns 0 only because no write end is left open; otherwise it would block.
  p->write.reset();
  char buf[4];
  EXPECT_EQ(::read(p->read.get(), buf, sizeof buf), 2);
  EXPECT_EQ(::read(p->read.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace base
