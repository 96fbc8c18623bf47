/*
 * Watches the two ports for a reset command and reports it as an error from the write.
 */
#include "internal/hv/board/reset.h"

#include <algorithm>

namespace board {

base::Error resetPorts::Insert(deviceBus& io) {
  if (auto err = io.Insert(kbd_, kKBDCommandPort, 1)) return err;
  return io.Insert(control_, kResetControlPort, 1);
}

base::Error resetPorts::port::Read(uint64_t, std::span<uint8_t> data) {
  std::fill(data.begin(), data.end(), 0);
  return base::Error();
}

base::Error resetPorts::port::Write(uint64_t, std::span<const uint8_t> data) {
  // 0x06 at 0xCF9 matches, as only bit 0x04 is compared there.
  if ((data[0] & mask_) == match_) return ErrGuestReset;
  return base::Error();
}

}  // namespace board
