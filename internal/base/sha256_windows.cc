#include "internal/base/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace base {

namespace {

// The hash calls fail only when the system's crypto provider is broken or out
// of memory, which no caller could recover from.
void Check(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  std::fprintf(stderr, "sha256: %s failed with status 0x%08lx\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// Opened once and kept for the process: opening a provider is costly.
BCRYPT_ALG_HANDLE Algorithm() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    Check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    return h;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE NewHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  Check(BCryptCreateHash(Algorithm(), &h, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  return h;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->hash = NewHash(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const uint8_t> data) {
  // BCryptHashData takes a 32-bit length.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    Check(BCryptHashData(impl_->hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0),
          "BCryptHashData");
    data = data.subspan(n);
  }
}

Sha256::Digest Sha256::Finish() {
  Digest out;
  Check(BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0),
        "BCryptFinishHash");
  // A finished hash object cannot take more data: start a fresh one.
  BCryptDestroyHash(impl_->hash);
  impl_->hash = NewHash();
  return out;
}

}  // namespace base
