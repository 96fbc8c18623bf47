// FUSE requests as a guest kernel lays them out, and readers of the replies,
// for the device's and the server's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virtio::testing {

// A record under construction: little-endian fields appended in order.
class fuseBody {
 public:
  fuseBody& u16(uint16_t v) { return put(v, 2); }
  fuseBody& u32(uint32_t v) { return put(v, 4); }
  fuseBody& u64(uint64_t v) { return put(v, 8); }
  fuseBody& zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  fuseBody& str(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // s and its terminating zero byte.
  fuseBody& cstr(std::string_view s) { return str(s).zeros(1); }
  fuseBody& bytes(std::span<const uint8_t> d) {
    b_.insert(b_.end(), d.begin(), d.end());
    return *this;
  }
  const std::vector<uint8_t>& data() const { return b_; }

 private:
  fuseBody& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> b_;
};

// The 40-byte request header followed by body.
inline std::vector<uint8_t> fuseRequest(uint32_t opcode, uint64_t node, const fuseBody& body = {},
                                        uint64_t unique = 7) {
  fuseBody h;
  h.u32(static_cast<uint32_t>(40 + body.data().size())).u32(opcode).u64(unique).u64(node);
  h.u32(0).u32(0).u32(1).u32(0);
  h.bytes(body.data());
  return h.data();
}

template <class T>
T getLE(std::span<const uint8_t> b, size_t off) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T) && off + i < b.size(); ++i) {
    v = static_cast<T>(v | static_cast<T>(b[off + i]) << (8 * i));
  }
  return v;
}

inline int32_t replyError(std::span<const uint8_t> reply) {
  return static_cast<int32_t>(getLE<uint32_t>(reply, 4));
}

}  // namespace virtio::testing
