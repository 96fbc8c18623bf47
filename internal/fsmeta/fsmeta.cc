/*
 * Converts file modes between host form, node form and Linux st_mode by masking and mapping bits,
 * with no shared state; a stored mode without type bits goes through the host-form conversion.
 */
#include "internal/fsmeta/fsmeta.h"

#include "internal/base/path.h"

namespace fsmeta {

uint32_t LinuxModeFromFileMode(uint32_t mode) {
  // Drops bits 07000, so set-user-id counts only as ModeSetuid: node-form 04755 gives 0100755.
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
    // Character devices carry both flags; ModeDevice alone means block.
    type = (mode & ModeCharDevice) ? LinuxIFCHR : LinuxIFBLK;
  } else if (mode & ModeSocket) {
    type = LinuxIFSOCK;
  }
  return type | perm;
}

uint32_t NormalizeLinuxMode(uint32_t stored, uint32_t fallback) {
  if (stored == 0) return LinuxModeFromFileMode(fallback);
  // Host-form flags start at bit 20, above LinuxIFMT, so they cannot pass for st_mode type bits.
  if (stored & LinuxIFMT) return stored & 0xffff;
  return LinuxModeFromFileMode(stored);
}

uint32_t FileModeFromLinuxMode(uint32_t mode) {
  uint32_t out = mode & LinuxPermMask;
  // Compared as a whole field because types share bits: 060000 contains 040000.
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
  // Type bits in the header's mode are masked off; typeflag alone decides.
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

}  // namespace fsmeta
