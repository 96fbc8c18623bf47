// A synthetic bzImage: only the setup header fields the loader reads, with a
// recognisable payload.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/le.h"

namespace amd64 {

inline constexpr uint64_t MiB = 1 << 20;

struct FakeKernel {
  uint8_t setupSectors = 1;
  uint8_t headerLen = 0x6A;  // byte 0x201: the header ends at 0x202 + this
  uint16_t protocol = 0x20F;
  uint8_t loadFlags = 1;
  uint32_t initrdAddrMax = 0x7FFFFFFF;
  uint32_t alignment = 0x200000;
  uint8_t relocatable = 1;
  uint8_t minAlignment = 21;
  uint16_t xloadFlags = 1;
  uint32_t cmdlineSize = 2047;
  uint64_t prefAddress = 0x1000000;
  uint32_t initSize = 0x20000;
  size_t payload = 0x3000;

  std::vector<uint8_t> bytes() const {
    const size_t setup = (size_t{setupSectors == 0 ? uint8_t{4} : setupSectors} + 1) * 512;
    std::vector<uint8_t> k(setup + payload, 0);
    const std::span<uint8_t> b(k);
    for (size_t i = 0; i < setup; ++i) k[i] = static_cast<uint8_t>(0x40 + i % 7);  // header bytes to be kept
    std::fill(k.begin() + 0x218, k.begin() + 0x220, 0);  // no initrd recorded, as in real files
    k[0x1F1] = setupSectors;
    k[0x201] = headerLen;
    std::memcpy(k.data() + 0x202, "HdrS", 4);
    base::PutLE<uint16_t>(&b[0x206], protocol);
    k[0x211] = loadFlags;
    base::PutLE<uint32_t>(&b[0x22C], initrdAddrMax);
    base::PutLE<uint32_t>(&b[0x230], alignment);
    k[0x234] = relocatable;
    k[0x235] = minAlignment;
    base::PutLE<uint16_t>(&b[0x236], xloadFlags);
    base::PutLE<uint32_t>(&b[0x238], cmdlineSize);
    base::PutLE<uint64_t>(&b[0x258], prefAddress);
    base::PutLE<uint32_t>(&b[0x260], initSize);
    for (size_t i = 0; i < payload; ++i) k[setup + i] = static_cast<uint8_t>(i * 31 + 7);
    return k;
  }
};

}  // namespace amd64
