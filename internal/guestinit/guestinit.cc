/*
 * Embeds two guest init programs at build time and hands them out by architecture name. The asm
 * block places each file between a start and an end label, the accessors turn each pair of labels
 * into a span, and BuildForArch copies the chosen span into a vector the caller owns.
 */
#include "internal/guestinit/guestinit.h"

#include "internal/base/format.h"

// Both programs are assembled into the read-only data of this object; GNU as
// does this for ELF and PE alike.
#define GUESTINIT_STR2(x) #x
// The extra level lets the argument expand to its path before # quotes it; used directly, # would
// quote the macro's name.
#define GUESTINIT_STR(x) GUESTINIT_STR2(x)
// The closing .text takes the assembler back to the code section for whatever follows.
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl guestinit_amd64_start, guestinit_amd64_end, guestinit_arm64_start, guestinit_arm64_end\n"
    "guestinit_amd64_start:\n"
    ".incbin \"" GUESTINIT_STR(GUESTINIT_AMD64) "\"\n"
    "guestinit_amd64_end:\n"
    ".balign 16\n"
    "guestinit_arm64_start:\n"
    ".incbin \"" GUESTINIT_STR(GUESTINIT_ARM64) "\"\n"
    "guestinit_arm64_end:\n"
    ".text\n");

extern "C" const uint8_t guestinit_amd64_start[], guestinit_amd64_end[];
extern "C" const uint8_t guestinit_arm64_start[], guestinit_arm64_end[];

namespace guestinit {

std::span<const uint8_t> guestInitLinuxAMD64() {
  return {guestinit_amd64_start, static_cast<size_t>(guestinit_amd64_end - guestinit_amd64_start)};
}

std::span<const uint8_t> guestInitLinuxARM64() {
  return {guestinit_arm64_start, static_cast<size_t>(guestinit_arm64_end - guestinit_arm64_start)};
}

base::Result<std::vector<uint8_t>> BuildForArch(const base::Context&, const std::string&, std::string_view arch) {
  std::span<const uint8_t> image;
  if (arch == "amd64") {
    image = guestInitLinuxAMD64();
  } else if (arch == "arm64") {
    image = guestInitLinuxARM64();
  } else {
    return base::Errorf("guest init payload for %q is not embedded", arch);
  }
  return std::vector<uint8_t>(image.begin(), image.end());
}

}  // namespace guestinit
