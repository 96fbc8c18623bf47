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
  std::fprintf(stderr, "hash: %s failed with status 0x%08lx\n", what, static_cast<unsigned long>(status));
  std::abort();
}

BCRYPT_ALG_HANDLE OpenAlgorithm(LPCWSTR name) {
  BCRYPT_ALG_HANDLE h = nullptr;
  Check(BCryptOpenAlgorithmProvider(&h, name, nullptr, 0), "BCryptOpenAlgorithmProvider");
  return h;
}

// Opened once and kept for the process: opening a provider is costly.
BCRYPT_ALG_HANDLE Algorithm(HashKind kind) {
  if (kind == HashKind::kSha1) {
    static BCRYPT_ALG_HANDLE sha1 = OpenAlgorithm(BCRYPT_SHA1_ALGORITHM);
    return sha1;
  }
  static BCRYPT_ALG_HANDLE sha256 = OpenAlgorithm(BCRYPT_SHA256_ALGORITHM);
  return sha256;
}

BCRYPT_HASH_HANDLE NewHash(HashKind kind) {
  BCRYPT_HASH_HANDLE h = nullptr;
  Check(BCryptCreateHash(Algorithm(kind), &h, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  return h;
}

}  // namespace

struct hashEngine::Impl {
  HashKind kind = HashKind::kSha256;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

hashEngine::hashEngine(HashKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->hash = NewHash(kind);
}

hashEngine::~hashEngine() = default;
hashEngine::hashEngine(hashEngine&&) noexcept = default;
hashEngine& hashEngine::operator=(hashEngine&&) noexcept = default;

void hashEngine::Update(std::span<const uint8_t> data) {
  // BCryptHashData takes a 32-bit length.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    Check(BCryptHashData(impl_->hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0),
          "BCryptHashData");
    data = data.subspan(n);
  }
}

void hashEngine::Finish(std::span<uint8_t> out) {
  Check(BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0), "BCryptFinishHash");
  // A finished hash object cannot take more data: start a fresh one.
  BCryptDestroyHash(impl_->hash);
  impl_->hash = NewHash(impl_->kind);
}

}  // namespace base
