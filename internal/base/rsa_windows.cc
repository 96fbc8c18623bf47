/*
 * Verifies a signature with the Windows BCrypt calls. The modulus and exponent are packed into a
 * public key blob and imported under an RSA provider shared by the whole process, then the
 * caller's digest is checked against the signature. The key's DER is not used here. A mismatch
 * gives ErrBadSignature, while other failures name the call and its status.
 */
#include "internal/base/rsa.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstring>

#include "internal/base/format.h"

namespace base {

namespace {

// Destroys the imported key on every return; a null h is skipped.
struct keyHandle {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~keyHandle() {
    if (h) BCryptDestroyKey(h);
  }
};

// Opened once and kept for the process: opening a provider is costly.
BCRYPT_ALG_HANDLE rsaAlgorithm(NTSTATUS* status) {
  static BCRYPT_ALG_HANDLE alg = nullptr;
  // Static initialisation runs once even when threads race, and alg comes first because the open
  // writes to it. A failed open is remembered too: later calls get the same status.
  static NTSTATUS opened = BCryptOpenAlgorithmProvider(&alg, BCRYPT_RSA_ALGORITHM, nullptr, 0);
  *status = opened;
  return alg;
}

}  // namespace

Error VerifyPKCS1v15(const RSAPublicKey& key, HashKind kind, std::span<const uint8_t> digest,
                     std::span<const uint8_t> signature) {
  NTSTATUS status = 0;
  BCRYPT_ALG_HANDLE alg = rsaAlgorithm(&status);
  if (!BCRYPT_SUCCESS(status)) {
    return Errorf("verify signature: BCryptOpenAlgorithmProvider: status 0x%08x", static_cast<uint32_t>(status));
  }
  // BCRYPT_RSAKEY_BLOB, then the exponent and the modulus, both big-endian.
  std::vector<uint8_t> blob(sizeof(BCRYPT_RSAKEY_BLOB) + key.Exponent.size() + key.Modulus.size());
  BCRYPT_RSAKEY_BLOB head{};
  head.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  // A 256-byte modulus gives 2048. Leading zero bytes would inflate the count, so the key must
  // come without them.
  head.BitLength = static_cast<ULONG>(key.Modulus.size() * 8);
  head.cbPublicExp = static_cast<ULONG>(key.Exponent.size());
  head.cbModulus = static_cast<ULONG>(key.Modulus.size());
  std::memcpy(blob.data(), &head, sizeof head);
  // With exponent 65537 (01 00 01) this part takes 3 bytes, and the modulus follows directly; the
  // sizes in head mark where one ends.
  std::memcpy(blob.data() + sizeof head, key.Exponent.data(), key.Exponent.size());
  std::memcpy(blob.data() + sizeof head + key.Exponent.size(), key.Modulus.data(), key.Modulus.size());
  keyHandle k;
  status = BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPUBLIC_BLOB, &k.h, blob.data(),
                               static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Errorf("verify signature: BCryptImportKeyPair: status 0x%08x", static_cast<uint32_t>(status));
  }
  // PKCS#1 v1.5 signs an identifier of the hash along with the digest, so the hash must be named.
  BCRYPT_PKCS1_PADDING_INFO padding{kind == HashKind::kSha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM};
  status = BCryptVerifySignature(k.h, &padding, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                                 const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()),
                                 BCRYPT_PAD_PKCS1);
  // A mismatch and a signature of the wrong length both fail to verify.
  if (status == static_cast<NTSTATUS>(0xC000A000L) /* STATUS_INVALID_SIGNATURE */ ||
      status == static_cast<NTSTATUS>(0xC000000DL) /* STATUS_INVALID_PARAMETER */) {
    return ErrBadSignature;
  }
  if (!BCRYPT_SUCCESS(status)) {
    return Errorf("verify signature: BCryptVerifySignature: status 0x%08x", static_cast<uint32_t>(status));
  }
  return Error();
}

}  // namespace base
