/*
 * Hashes bytes with SHA-1 through the Windows CNG API. Every object has a hash handle of its own,
 * made from one provider handle that the whole process shares; Update feeds it, and Finish returns
 * the digest and puts a fresh handle in place for the next message. A failed call aborts.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/cvmfs/sha1.h"

namespace cvmfs {

namespace {

// The hash calls fail only when the system's crypto provider is broken.
void check(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  std::fprintf(stderr, "sha1: %s failed with status 0x%08lx\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// Opened once for the process: opening a provider is costly.
BCRYPT_ALG_HANDLE algorithm() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    return h;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  check(BCryptCreateHash(algorithm(), &h, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  return h;
}

}  // namespace

struct Sha1::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) { impl_->hash = newHash(); }

Sha1::~Sha1() = default;

void Sha1::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // The length parameter is a 32-bit ULONG, so long input goes in pieces of at most 1 GiB: 2.5
    // GiB takes three calls.
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    check(BCryptHashData(impl_->hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0),
          "BCryptHashData");
    data = data.subspan(n);
  }
}

Sha1::Digest Sha1::Finish() {
  Digest out;
  check(BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0),
        "BCryptFinishHash");
  // A handle made without the reusable flag cannot hash again once finished, so it is replaced.
  BCryptDestroyHash(impl_->hash);
  impl_->hash = newHash();
  return out;
}

}  // namespace cvmfs
