#include "internal/base/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace base {

namespace {

// The digest calls fail only when libcrypto itself is broken or out of memory,
// which no caller could recover from.
void Check(int ok, const char* what) {
  if (ok == 1) return;
  std::fprintf(stderr, "sha256: %s failed\n", what);
  std::abort();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  Check(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  Check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  Check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

Sha256::Digest Sha256::Finish() {
  Digest out;
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  Check(len == out.size(), "EVP_DigestFinal_ex length");
  Check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  return out;
}

}  // namespace base
