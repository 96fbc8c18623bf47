/*
 * Checks the hashes, the random source and RSA signature verification against known answers. The
 * hash tests compare digests as hex text, and the RSA tests build on them: they hash "abc" with
 * each algorithm, then verify fixed signatures of it with a fixed public key. Finish resets a
 * hasher, and both the SHA-256 and the RSA tests use one again after it.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/base/rsa.h"
#include "internal/base/sha256.h"

namespace base {
namespace {

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string input;
    const char* want;
  };
  // The 56-byte input leaves no room in its 64-byte block for the padding and length, so a second
  // block is needed. The million-byte input runs through many blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.want) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Sha256Test, IncrementalMatchesOneShot) {
  const std::string data(1000000, 'a');
  const std::vector<uint8_t> bytes(data.begin(), data.end());
  // Pieces that end inside, on and across 64-byte block edges.
  const size_t pieces[] = {1, 63, 64, 65, 127, 1000, 4096, 55, 56, 57};
  Sha256 h;
  size_t at = 0;
  // There are ten sizes and three forms of Update. As 10 and 3 share no factor, each size meets
  // each form within 30 rounds. The last piece is cut to what remains.
  for (int i = 0; at < data.size(); ++i) {
    size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
    switch (i % 3) {
      case 0:
        h.Update(std::string_view(data).substr(at, n));
        break;
      case 1:
        h.Update(std::span<const uint8_t>(bytes).subspan(at, n));
        break;
      default:
        h.Update(bytes.data() + at, n);
        break;
    }
    at += n;
  }
  // An empty update must leave the digest unchanged.
  h.Update(std::string_view());
  EXPECT_EQ(HexDigest(h.Finish()), Sha256Hex(data));

  // Finish starts the hasher over.
  h.Update("abc");
  EXPECT_EQ(HexDigest(h.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, HexDigestIsLowerCase) {
  // Bytes below 0x10 must keep their leading zero, so 0x0f gives "0f".
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexDigest(bytes), "000fa0ff");
}

TEST(RandomTest, FillsLargeBuffers) {
  // Larger than one getrandom call returns, so short reads must be resumed.
  constexpr size_t kSize = 40 << 20;
  constexpr size_t kBlock = 4096;
  std::vector<uint8_t> a(kSize), b(kSize);
  ASSERT_FALSE(FillRandom(a));
  ASSERT_FALSE(FillRandom(b));
  // Two fills of 40 MiB agree only if the source repeats itself.
  EXPECT_NE(a, b);
  // A block of zero bytes means a part was never written.
  for (size_t off = 0; off < kSize; off += kBlock) {
    auto block = std::span<const uint8_t>(a).subspan(off, kBlock);
    // 4096 random bytes are practically never all zero, so such a block points to a gap in the
    // filling and not to chance.
    ASSERT_TRUE(std::any_of(block.begin(), block.end(), [](uint8_t v) { return v != 0; }))
        << "zero block at " << off;
  }
  // An empty buffer is not an error.
  EXPECT_FALSE(FillRandom({}));
}

TEST(Sha1Test, KnownVectors) {
  auto hex = [](std::string_view in) {
    Sha1 h;
    h.Update(in);
    return HexDigest(h.Finish());
  };
  EXPECT_EQ(hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// A 1024-bit key made with openssl, and its signatures of "abc".
constexpr std::string_view kTestKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDikod2mpE4KCzw0SS67owXw+wO\n"
    "VzHAx3/XHx9wPKc9hyKHAzR880F+/266Brwz+x9n7tuUf92tTxMc5wzAkq7yUrb1\n"
    "cz9iVQbo+8WIGydiDDd2gvFZ5PEmY43ZIO25MWqPn+bv7ID1Cj1Ww+a9goOx1Rkm\n"
    "tHtQfok9C9wD2CzpNwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kSignedSha256 =
    "41d68087ded414ac76fbf01e97926626efcf83423cb8f5a85aa00dc3740a82fa779c884347a05dfce43479d07d22d9b0"
    "c44eecf022d848b6a7e520e1ecceda9dd719ca3bc1ea97302daac3f6cb84b210d930826698b8211f96c6c974f89cb297"
    "1c24556b4447d90e2b551665c9b93058ad9ef637d95342a422c6be311202cad0";
constexpr std::string_view kSignedSha1 =
    "4a89344d42ac3341bc4d7b4a92540ea4b7981a8cb5cf04602dfd923f096ffc51afea954595f5095dd491a96df60d12f5"
    "abcf7d1e174bf89d34c56fd13a7e2f37002b81fbc661dc4bfa24aa97e0832a3d1c7c57c8b01393b1d1317b6001db0146"
    "bf7d1582c3e989af2fb5b5e52c15cb3f70fa5f15b9dc111837ca5bee8f38be8f";

// Reads two digits at a time; an odd last digit is dropped. std::stoi throws if a pair does not
// start with a hex digit, so this suits only constants in the test.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(RSATest, VerifiesPKCS1Signatures) {
  Result<RSAPublicKey> key = ParseRSAPublicKeyPEM(kTestKey);
  ASSERT_TRUE(key) << key.error().message();
  // 1024 bits are 128 bytes. DER puts a zero byte before a modulus whose top bit is set, and this
  // size shows that the parser removed it.
  EXPECT_EQ(key->Modulus.size(), 128u);
  // The exponent 65537 as bytes: 1 * 65536 + 0 * 256 + 1.
  EXPECT_EQ(key->Exponent, (std::vector<uint8_t>{1, 0, 1}));
  Sha1 h1;
  h1.Update("abc");
  const Sha1::Digest d1 = h1.Finish();
  Sha256 h256;
  h256.Update("abc");
  const Sha256::Digest d256 = h256.Finish();
  // Finish has started the hasher over, so this digest covers "abd" alone.
  h256.Update("abd");
  const Sha256::Digest other = h256.Finish();

  const std::vector<uint8_t> sig1 = fromHex(kSignedSha1), sig256 = fromHex(kSignedSha256);
  std::vector<uint8_t> flipped = sig1;
  flipped[40] ^= 1;
  const std::vector<uint8_t> shortSig(sig1.begin(), sig1.end() - 1);
  // The spans only point at the digests and signatures above, which must outlive the table.
  struct Case {
    const char* name;
    HashKind kind;
    std::span<const uint8_t> digest;
    std::span<const uint8_t> sig;
    bool ok;
  } cases[] = {
      {"sha1", HashKind::kSha1, d1, sig1, true},
      {"sha256", HashKind::kSha256, d256, sig256, true},
      {"sha1 signature, flipped bit", HashKind::kSha1, d1, flipped, false},
      {"sha1 signature, one byte short", HashKind::kSha1, d1, shortSig, false},
      {"sha256 signature of other data", HashKind::kSha256, other, sig256, false},
      {"sha256 signature taken for sha1", HashKind::kSha1, d1, sig256, false},
      {"empty signature", HashKind::kSha1, d1, {}, false},
  };
  for (const Case& c : cases) {
    Error err = VerifyPKCS1v15(*key, c.kind, c.digest, c.sig);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      // A wrong length, a wrong hash kind and an empty signature must all give the same error as a
      // failed comparison, so callers need to test for just one.
      EXPECT_TRUE(Is(err, ErrBadSignature)) << c.name << ": " << err.message();
    }
  }
}

TEST(RSATest, RefusesKeysThatAreNot) {
  // Cuts the key down to its base64 lines: 27 is the BEGIN line with its newline, 25 the END line
  // with its own. The cases then wrap this body in different ways. The first 64 characters still
  // decode, to 48 bytes, so the "cut short" key has to fail in the parser of the decoded
  // structure.
  const std::string body(kTestKey.substr(27, kTestKey.size() - 27 - 25));
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"no block", "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDikod2"},
      {"no end line", "-----BEGIN PUBLIC KEY-----\n" + body},
      {"not base64", "-----BEGIN PUBLIC KEY-----\n*not base64*\n-----END PUBLIC KEY-----\n"},
      {"cut short", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 64) + "\n-----END PUBLIC KEY-----\n"},
      // An EC key's SubjectPublicKeyInfo (prime256v1).
      {"not RSA",
       "-----BEGIN PUBLIC KEY-----\n"
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaCSj6jFo78dPiOwh3xAAUXAiYLHy\n"
       "9dR80TgxhdYZeydpMLecS4XJdR4ET1p3CKuYNSczQm7Zcqha5Xt4v6biyA==\n"
       "-----END PUBLIC KEY-----\n"},
  };
  for (const Case& c : cases) {
    Result<RSAPublicKey> key = ParseRSAPublicKeyPEM(c.pem);
    ASSERT_FALSE(key) << c.name;
    // Only this message is pinned down. The other inputs just have to fail, as they break at
    // different stages.
    if (std::string_view(c.name) == "not RSA") {
      EXPECT_EQ(key.error().message(), "parse RSA public key: not an RSA key");
    }
  }
}

}  // namespace
}  // namespace base
