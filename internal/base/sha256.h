// SHA-1 and SHA-256 over the operating system's crypto library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base {

enum class HashKind { kSha1, kSha256 };

// The platform's hash of one kind, fed in pieces.
class hashEngine {
 public:
  explicit hashEngine(HashKind kind);
  ~hashEngine();
  hashEngine(hashEngine&&) noexcept;
  hashEngine& operator=(hashEngine&&) noexcept;

  void Update(std::span<const uint8_t> data);
  // Writes the digest (out is the kind's size) and starts over empty.
  void Finish(std::span<uint8_t> out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <HashKind K, size_t N>
class Hash {
 public:
  using Digest = std::array<uint8_t, N>;
  static constexpr HashKind kKind = K;

  Hash() : engine_(K) {}

  void Update(std::span<const uint8_t> data) { engine_.Update(data); }
  void Update(const void* data, size_t size) {
    Update(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
  }
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest of everything written since the start; the hasher then starts
  // over empty.
  Digest Finish() {
    Digest out;
    engine_.Finish(out);
    return out;
  }

 private:
  hashEngine engine_;
};

using Sha1 = Hash<HashKind::kSha1, 20>;
using Sha256 = Hash<HashKind::kSha256, 32>;

// Lower-case hex of bytes such as a digest.
inline std::string HexDigest(std::span<const uint8_t> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

inline std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return HexDigest(h.Finish());
}

}  // namespace base
