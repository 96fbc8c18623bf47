// Tables of operations that must fail with one error number, shared by the
// platforms' tests.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "internal/hostfs/hostfs.h"

namespace hostfs {

struct FailureCase {
  const char* name;
  std::function<base::Error(const Root&)> op;
  int want;
};

// Each case on a root opened for it alone, then all of them on one held root:
// holding the root must change no answer.
inline void ExpectFailures(const std::string& root, std::initializer_list<FailureCase> cases) {
  Root held(root);
  for (bool shared : {false, true}) {
    for (const FailureCase& c : cases) {
      base::Error err = shared ? c.op(held) : c.op(Root(root));
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Errno(), c.want) << c.name << (shared ? " (held root): " : ": ") << err.message();
    }
  }
}

}  // namespace hostfs
