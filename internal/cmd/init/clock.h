// The guest's time of day, which only the host knows: the guest has no
// battery-backed clock, so it sets its own from the host's at start-up and
// again with each command.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/error.h"

namespace init {

class GuestClock {
 public:
  virtual ~GuestClock() = default;
  // Nanoseconds: the realtime clock since 1970, and the time since boot.
  virtual int64_t realtimeNS() = 0;
  virtual int64_t sinceBootNS() = 0;
  virtual base::Error setRealtimeNS(int64_t ns) = 0;
};

// The kernel's clocks.
GuestClock& systemClock();

// Where a clock that reads guestNS should be set, given a host time that was
// true a moment ago; none when it is close enough to leave alone.
std::optional<int64_t> clockTarget(int64_t hostNS, int64_t guestNS);

// Sets the realtime clock to hostNS when clockTarget says so; a failure goes to
// the kernel log.
void followHostClock(GuestClock& clock, int64_t hostNS);
// At start-up, from the host's time when it wrote the configuration (0: none):
// that plus the time since boot is now, or a little before it.
void followConfigClock(GuestClock& clock, int64_t configNS);

}  // namespace init
