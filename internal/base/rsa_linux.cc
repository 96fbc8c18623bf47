/*
 * Verifies a signature with OpenSSL's EVP interface. The key is loaded from its DER, a context is
 * set up for PKCS#1 v1.5 padding and the digest's hash, and the digest the caller already computed
 * is checked. The unique_ptrs free key and context on every return.
 */
#include "internal/base/rsa.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "internal/base/format.h"

namespace base {

namespace {

struct freeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct freeContext {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

Error VerifyPKCS1v15(const RSAPublicKey& key, HashKind kind, std::span<const uint8_t> digest,
                     std::span<const uint8_t> signature) {
  // d2i_PUBKEY moves p past what it has read, so it gets a local pointer.
  const unsigned char* p = key.DER.data();
  std::unique_ptr<EVP_PKEY, freeKey> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(key.DER.size())));
  if (!pkey) return Error::New("verify signature: the key does not load");
  std::unique_ptr<EVP_PKEY_CTX, freeContext> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // The order matters: padding and hash can be set only once EVP_PKEY_verify_init has chosen the
  // operation.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), kind == HashKind::kSha1 ? EVP_sha1() : EVP_sha256()) != 1) {
    return Error::New("verify signature: set-up failed");
  }
  // 0 for a mismatch, below 0 for a signature of the wrong shape: both are a
  // signature that does not verify.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return ErrBadSignature;
  }
  return Error();
}

}  // namespace base
