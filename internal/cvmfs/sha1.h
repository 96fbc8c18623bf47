// SHA-1, the default hash that names content-addressed objects, over the
// operating system's crypto library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace cvmfs {

class Sha1 {
 public:
  using Digest = std::array<uint8_t, 20>;
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(std::span<const uint8_t> data);
  Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvmfs
