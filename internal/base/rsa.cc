/*
 * Turns a PEM public key into the modulus, exponent and DER bytes of an RSAPublicKey.
 * ParseRSAPublicKeyPEM cuts out the text between the markers and decodes its base64; parseSPKI
 * then walks the nested DER with one der cursor per level, each opened on contents that the level
 * above returned. The first error ends the parse. The cursors only borrow the decoded bytes, which
 * must outlive them.
 */
#include "internal/base/rsa.h"

#include <algorithm>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace base {

namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr uint8_t kRSAEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kBitString = 0x03, kNull = 0x05, kOID = 0x06;

// A walk over DER's tag-length-value items, every length checked against
// what is left.
class der {
 public:
  explicit der(std::span<const uint8_t> in) : in_(in) {}
  bool empty() const { return in_.empty(); }

  // The contents of the next item, which must carry tag.
  Result<std::span<const uint8_t>> Next(uint8_t tag) {
    if (in_.size() < 2 || in_[0] != tag) return Errorf("expected DER tag 0x%02x", tag);
    size_t len = in_[1];
    size_t head = 2;
    // Long form: the low seven bits count the big-endian length bytes that follow. 0x82 0x01 0x22
    // gives n = 2, len = 0x122 = 290 and head = 4. A count of 0, DER's forbidden indefinite
    // length, is refused.
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      if (n == 0 || n > 4 || in_.size() < 2 + n) return Error::New("bad DER length");
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | in_[2 + i];
      head += n;
    }
    // head is at most in_.size() here, so the subtraction cannot wrap, whereas head + len could
    // where size_t has 32 bits.
    if (len > in_.size() - head) return Error::New("DER item runs past its end");
    std::span<const uint8_t> body = in_.subspan(head, len);
    in_ = in_.subspan(head + len);
    return body;
  }

 private:
  std::span<const uint8_t> in_;
};

// DER puts a 0x00 before a positive INTEGER whose top bit is set, so 00 C1 becomes C1. A value of
// zero comes out empty.
std::vector<uint8_t> unsignedInteger(std::span<const uint8_t> v) {
  while (!v.empty() && v.front() == 0) v = v.subspan(1);
  return {v.begin(), v.end()};
}

Result<RSAPublicKey> parseSPKI(std::vector<uint8_t> spki) {
  der top(spki);
  Result<std::span<const uint8_t>> info = top.Next(kSequence);
  if (!info) return info.error();
  if (!top.empty()) return Error::New("bytes after the key");
  der fields(*info);
  Result<std::span<const uint8_t>> algorithm = fields.Next(kSequence);
  if (!algorithm) return algorithm.error();
  der alg(*algorithm);
  Result<std::span<const uint8_t>> oid = alg.Next(kOID);
  if (!oid) return oid.error();
  if (!std::ranges::equal(*oid, kRSAEncryption)) return Error::New("not an RSA key");
  // The parameters may be absent; if present they must start with an empty NULL.
  if (!alg.empty()) {
    if (Result<std::span<const uint8_t>> null = alg.Next(kNull); !null || !null->empty()) {
      return Error::New("bad RSA key parameters");
    }
  }
  Result<std::span<const uint8_t>> bits = fields.Next(kBitString);
  if (!bits) return bits.error();
  // The first byte of a BIT STRING counts the unused bits at its end; a key is whole bytes, so it
  // must be 0.
  if (bits->empty() || (*bits)[0] != 0) return Error::New("bad key bit string");
  der keyOuter(bits->subspan(1));
  Result<std::span<const uint8_t>> seq = keyOuter.Next(kSequence);
  if (!seq) return seq.error();
  der key(*seq);
  Result<std::span<const uint8_t>> n = key.Next(kInteger);
  if (!n) return n.error();
  Result<std::span<const uint8_t>> e = key.Next(kInteger);
  if (!e) return e.error();
  RSAPublicKey out;
  out.Modulus = unsignedInteger(*n);
  out.Exponent = unsignedInteger(*e);
  // Sizes are taken after the zeros are stripped, so padding cannot make a short modulus pass, and
  // an exponent of zero is refused as empty.
  if (out.Modulus.size() < 128 || out.Exponent.empty()) return Error::New("RSA key too small");
  // Moved only now, because the spans above all point into spki.
  out.DER = std::move(spki);
  return out;
}

}  // namespace

Result<RSAPublicKey> ParseRSAPublicKeyPEM(std::string_view pem) {
  const size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return Error::New("no PEM public key block");
  const size_t from = begin + kBegin.size();
  const size_t end = pem.find(kEnd, from);
  if (end == std::string_view::npos) return Error::New("PEM public key block has no end");
  std::string body;
  for (char c : pem.substr(from, end - from)) {
    // Line breaks stay in body and are left to Base64Decode.
    if (c != ' ' && c != '\t') body += c;
  }
  Result<std::vector<uint8_t>> spki = Base64Decode(body);
  if (!spki) return Errorf("decode PEM public key: %w", spki.error());
  Result<RSAPublicKey> key = parseSPKI(std::move(*spki));
  if (!key) return Errorf("parse RSA public key: %w", key.error());
  return key;
}

}  // namespace base
