// Single-byte port accesses through a bus, so that a device model's tests name
// the ports a PC has it at.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/hv/board/bus.h"

namespace board {

inline base::Error portOut(deviceBus& io, uint16_t port, uint8_t v) {
  auto t = io.Find(port, 1);
  if (!t) return base::Errorf("no device at port %#x", port);
  return t->dev->Write(t->offset, std::span<const uint8_t>(&v, 1));
}

inline base::Result<uint8_t> portIn(deviceBus& io, uint16_t port) {
  auto t = io.Find(port, 1);
  if (!t) return base::Errorf("no device at port %#x", port);
  uint8_t v = 0;
  if (auto err = t->dev->Read(t->offset, std::span<uint8_t>(&v, 1))) return err;
  return v;
}

}  // namespace board
