// The checks the distribution's package tool makes on what a mirror serves:
// the index archive signed by a trusted key, and a package matching its index
// record, before either is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/rsa.h"
#include "internal/base/sha256.h"
#include "internal/kernel/alpine/index.h"

namespace alpine {

struct builtinKey {
  std::string_view Name;  // the file name signatures give
  std::string_view PEM;
};
const std::vector<builtinKey>& builtinKeys();

// The trusted key a signature names: the file of that name in dir, or the
// built-in key of that name when dir is "". None when it is not trusted.
base::Result<std::optional<base::RSAPublicKey>> findTrustedKey(const std::string& dir, std::string_view name);

// Checks the signature in the index archive's first gzip member against the
// keys of keysDir (as findTrustedKey) and returns where the signed members,
// the rest of the archive, begin.
base::Result<size_t> verifyIndexSignature(std::span<const uint8_t> archive, const std::string& keysDir);

// What an index record binds a package to.
struct packageCheck {
  int64_t Size = 0;               // "S:", the file's size
  base::Sha1::Digest Control{};   // "C:", the SHA-1 of its control member
};
base::Result<packageCheck> recordCheck(const indexEntry& record);

// Checks the package file at path against its record: its size, a control
// member of the record's SHA-1 with nothing but one signature member before
// it, and the members after it against the control's "datahash" (SHA-256).
// Returns where the control member begins: the checks vouch for the file from
// there to its end, and for nothing before.
base::Result<int64_t> verifyPackage(const std::string& path, const packageCheck& want);

}  // namespace alpine
