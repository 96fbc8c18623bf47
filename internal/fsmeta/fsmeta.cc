#include "internal/fsmeta/fsmeta.h"

#include <array>

#include "internal/base/path.h"

namespace fsmeta {

uint32_t LinuxModeFromFileMode(uint32_t mode) {
  uint32_t perm = mode & 0777;
  if (mode & ModeSetuid) perm |= 04000;
  if (mode & ModeSetgid) perm |= 02000;
  if (mode & ModeSticky) perm |= 01000;
  uint32_t type = LinuxIFREG;
  if (mode & ModeDir) {
    type = LinuxIFDIR;
  } else if (mode & ModeSymlink) {
    type = LinuxIFLNK;
  } else if (mode & ModeNamedPipe) {
    type = LinuxIFIFO;
  } else if (mode & ModeDevice) {
    type = (mode & ModeCharDevice) ? LinuxIFCHR : LinuxIFBLK;
  } else if (mode & ModeSocket) {
    type = LinuxIFSOCK;
  }
  return type | perm;
}

uint32_t NormalizeLinuxMode(uint32_t stored, uint32_t fallback) {
  if (stored == 0) return LinuxModeFromFileMode(fallback);
  if (stored & LinuxIFMT) return stored & 0xffff;
  return LinuxModeFromFileMode(stored);
}

uint32_t FileModeFromLinuxMode(uint32_t mode) {
  uint32_t out = mode & LinuxPermMask;
  switch (mode & LinuxIFMT) {
    case LinuxIFIFO: out |= ModeNamedPipe; break;
    case LinuxIFCHR: out |= ModeDevice | ModeCharDevice; break;
    case LinuxIFDIR: out |= ModeDir; break;
    case LinuxIFBLK: out |= ModeDevice; break;
    case LinuxIFLNK: out |= ModeSymlink; break;
    case LinuxIFSOCK: out |= ModeSocket; break;
    default: break;
  }
  return out;
}

uint32_t LinuxModeFromTarHeader(int64_t mode, char typeflag) {
  uint32_t perm = static_cast<uint32_t>(mode) & LinuxPermMask;
  switch (typeflag) {
    case '2': return LinuxIFLNK | perm;
    case '3': return LinuxIFCHR | perm;
    case '4': return LinuxIFBLK | perm;
    case '5': return LinuxIFDIR | perm;
    case '6': return LinuxIFIFO | perm;
    default: return LinuxIFREG | perm;
  }
}

std::string Normalize(std::string_view name) { return base::CleanRooted(name); }

namespace {

// UTF-8 forms of the non-ASCII white-space characters: U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (asciiSpace(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (std::string_view w : kWideSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
        break;
      }
    }
  }
  changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (asciiSpace(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (std::string_view w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace fsmeta
