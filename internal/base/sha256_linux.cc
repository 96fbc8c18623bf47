/*
 * Implements hashEngine over OpenSSL's EVP digests. The constructor leaves the context ready for
 * data, Update feeds it, and Finish writes the digest and initialises the context again, so one
 * engine can hash several messages in turn. A failing call ends the process through Check.
 */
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
  std::fprintf(stderr, "hash: %s failed\n", what);
  std::abort();
}

const EVP_MD* Algorithm(HashKind kind) { return kind == HashKind::kSha1 ? EVP_sha1() : EVP_sha256(); }

}  // namespace

struct hashEngine::Impl {
  // Kept so that Finish can check the size and start over with the same algorithm; OpenSSL owns
  // it, so it is not freed.
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

hashEngine::hashEngine(HashKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->md = Algorithm(kind);
  impl_->ctx = EVP_MD_CTX_new();
  Check(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  Check(EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr), "EVP_DigestInit_ex");
}

// Defaulted here because unique_ptr needs a complete Impl to destroy it.
hashEngine::~hashEngine() = default;
hashEngine::hashEngine(hashEngine&&) noexcept = default;
hashEngine& hashEngine::operator=(hashEngine&&) noexcept = default;

void hashEngine::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  Check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

void hashEngine::Finish(std::span<uint8_t> out) {
  unsigned int len = 0;
  // Checked before the write, since EVP_DigestFinal_ex is not told how much room out has.
  Check(static_cast<size_t>(EVP_MD_get_size(impl_->md)) == out.size(), "digest size");
  Check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  Check(len == out.size(), "EVP_DigestFinal_ex length");
  Check(EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr), "EVP_DigestInit_ex");
}

}  // namespace base
