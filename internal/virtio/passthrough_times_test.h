// SetAttr's time bits on a passthrough share, shared by the platforms' tests;
// each platform reads the host's two times its own way.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hostfs/hostfs.h"
#include "internal/virtio/fs_backend.h"

namespace virtio::testing {

struct HostTimes {
  hostfs::Time atime, mtime;
  friend bool operator==(const HostTimes&, const HostTimes&) = default;
};

inline std::ostream& operator<<(std::ostream& o, const HostTimes& t) {
  return o << "atime " << t.atime.Sec << "." << t.atime.Nsec << ", mtime " << t.mtime.Sec << "."
           << t.mtime.Nsec;
}

struct TimeTarget {
  uint64_t node;
  std::string rel;  // below the share; "" is the share's folder
};

// Each combination of the time bits the guest's kernel sends sets exactly the
// times it names and leaves the other as the host has it. The kernel marks a
// time it took from its own clock (touch without -d) with a "now" bit and
// sends that time as the value.
inline void ExpectSetAttrTimes(FSBackend& be, const std::string& share,
                               const std::vector<TimeTarget>& targets,
                               const std::function<HostTimes(const std::string& rel)>& read) {
  constexpr uint32_t aNow = 1 << 7, mNow = 1 << 8;
  const HostTimes start{{1500000000, 100}, {1600000000, 200}};
  const HostTimes asked{{1700000000, 300}, {1710000000, 400}};
  struct Case {
    const char* name;
    uint32_t valid;
    bool atime, mtime;
  };
  const Case cases[] = {
      {"touch -a", kFattrATime | aNow, true, false},
      {"touch -a -d", kFattrATime, true, false},
      {"touch -m", kFattrMTime | mNow, false, true},
      {"touch -m -d", kFattrMTime, false, true},
      {"touch", kFattrATime | kFattrMTime | aNow | mNow, true, true},
      {"touch -d", kFattrATime | kFattrMTime, true, true},
      {"chown 0:0", kFattrUID | kFattrGID, false, false},
  };
  for (const TimeTarget& t : targets) {
    for (const Case& c : cases) {
      ASSERT_FALSE(hostfs::SetTimes(share, t.rel, start.atime, start.mtime)) << t.rel;
      AttrReply r = be.SetAttr(t.node, c.valid, 0, 0, 0, 0, 0, asked.atime, asked.mtime);
      SCOPED_TRACE(std::string(c.name) + " of '" + t.rel + "'");
      ASSERT_EQ(r.Code, 0);
      HostTimes want{c.atime ? asked.atime : start.atime, c.mtime ? asked.mtime : start.mtime};
      EXPECT_EQ(read(t.rel), want);
      EXPECT_EQ(r.Attr.MTimeSec, static_cast<uint64_t>(want.mtime.Sec));
    }
  }
}

}  // namespace virtio::testing
