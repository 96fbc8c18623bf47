// RSA public keys read from PEM, and RSASSA-PKCS1-v1_5 signature checks over
// the operating system's crypto library.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/sha256.h"

namespace base {

struct RSAPublicKey {
  std::vector<uint8_t> DER;  // the SubjectPublicKeyInfo
  std::vector<uint8_t> Modulus;   // big-endian, no leading zero bytes
  std::vector<uint8_t> Exponent;  // big-endian, no leading zero bytes
};

// Reads one "PUBLIC KEY" PEM block (SubjectPublicKeyInfo) holding an RSA key.
Result<RSAPublicKey> ParseRSAPublicKeyPEM(std::string_view pem);

// The signature does not match the digest under the key.
inline const Error ErrBadSignature = Error::New("signature does not verify");

// Checks an RSASSA-PKCS1-v1_5 signature of digest, a hash of the given kind.
// A well-formed signature that does not match gives ErrBadSignature.
Error VerifyPKCS1v15(const RSAPublicKey& key, HashKind kind, std::span<const uint8_t> digest,
                     std::span<const uint8_t> signature);

}  // namespace base
