// Ownership and mode of guest paths, and the file-mode convention every tree
// follows.
//
// A file mode is one 32-bit value: type flags in the high bits, permission bits
// in the low bits. Node form (what tree nodes report) keeps the Linux bits
// 07777 in its low 12 bits; host form (what the host file layer reports) keeps
// 0777 there and set-user-id, set-group-id and sticky as the flags below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace fsmeta {

// File-mode type flags.
inline constexpr uint32_t ModeDir = 0x80000000;
inline constexpr uint32_t ModeSymlink = 0x8000000;
inline constexpr uint32_t ModeDevice = 0x4000000;
inline constexpr uint32_t ModeNamedPipe = 0x2000000;
inline constexpr uint32_t ModeSocket = 0x1000000;
inline constexpr uint32_t ModeCharDevice = 0x200000;
// Host form only.
inline constexpr uint32_t ModeSetuid = 0x800000;
inline constexpr uint32_t ModeSetgid = 0x400000;
inline constexpr uint32_t ModeSticky = 0x100000;

inline constexpr uint32_t ModeType =
    ModeDir | ModeSymlink | ModeDevice | ModeNamedPipe | ModeSocket | ModeCharDevice;
inline constexpr uint32_t ModePerm = 0777;

// Linux st_mode bits.
inline constexpr uint32_t LinuxIFMT = 0170000;
inline constexpr uint32_t LinuxIFSOCK = 0140000;
inline constexpr uint32_t LinuxIFLNK = 0120000;
inline constexpr uint32_t LinuxIFREG = 0100000;
inline constexpr uint32_t LinuxIFBLK = 060000;
inline constexpr uint32_t LinuxIFDIR = 040000;
inline constexpr uint32_t LinuxIFCHR = 020000;
inline constexpr uint32_t LinuxIFIFO = 010000;
inline constexpr uint32_t LinuxPermMask = 07777;

// Host-form file mode to Linux st_mode.
uint32_t LinuxModeFromFileMode(uint32_t mode);
// A stored st_mode with type bits as it is; without type bits it is read as a
// host-form mode; 0 takes the fallback (host form).
uint32_t NormalizeLinuxMode(uint32_t stored, uint32_t fallback);
// Linux st_mode to node form: the 07777 bits plus the type flags.
uint32_t FileModeFromLinuxMode(uint32_t mode);
// A tar header's mode and type flag to Linux st_mode.
uint32_t LinuxModeFromTarHeader(int64_t mode, char typeflag);

// "/" put in front and cleaned lexically; "." and "" give "/".
std::string Normalize(std::string_view name);

// Ownership and mode of one guest path. Mode 0 keeps the mode the node has
// otherwise; a Mode without type bits is read as a host-form mode.
struct Entry {
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Mode = 0;
  uint32_t RDev = 0;
  friend bool operator==(const Entry&, const Entry&) = default;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("uid", s.UID, base::json::Always);
    v("gid", s.GID, base::json::Always);
    v("mode", s.Mode, base::json::Omit);
    v("rdev", s.RDev, base::json::Omit);
  }
};

// Absolute, normalised guest path ("/" for the root) to its entry.
using Metadata = std::map<std::string, Entry>;

// The JSON form of rootfs.metadata.json: one object keyed by guest path,
// two-space indentation, "mode" and "rdev" left out when 0.
base::Result<std::string> MarshalMetadata(const Metadata& meta);
base::Result<Metadata> UnmarshalMetadata(std::string_view text);

}  // namespace fsmeta
