/*
 * Hashes bytes with SHA-1 through one OpenSSL digest context per object: the constructor starts a
 * message, Update adds to it, and Finish returns the digest and starts the next. A failed call
 * ends the process, since the class reports no errors.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "internal/cvmfs/sha1.h"

namespace cvmfs {

namespace {

// The digest calls fail only when libcrypto itself is broken or out of memory.
void check(int ok, const char* what) {
  if (ok == 1) return;
  std::fprintf(stderr, "sha1: %s failed\n", what);
  std::abort();
}

}  // namespace

struct Sha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  check(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr), "EVP_DigestInit_ex");
}

// Defaulted here because destroying the unique_ptr needs the complete Impl.
Sha1::~Sha1() = default;

void Sha1::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

Sha1::Digest Sha1::Finish() {
  Digest out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  check(len == out.size(), "EVP_DigestFinal_ex length");
  // A finalised context takes no more data until initialised again.
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr), "EVP_DigestInit_ex");
  return out;
}

}  // namespace cvmfs
