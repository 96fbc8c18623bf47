#include "internal/cmd/init/clock.h"

#include <time.h>

#include <cerrno>

#include "internal/cmd/init/output.h"

namespace init {

namespace {

constexpr int64_t kSecond = 1000000000;
// The host took its time before it sent it: the true time is never earlier,
// and later by as long as the message waited. A guest behind it is set
// forward; one ahead only by more than a wait explains, so that a late
// message does not set the clock back.
constexpr int64_t kBehindNS = kSecond / 100;
constexpr int64_t kAheadNS = kSecond / 2;

int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * kSecond + ts.tv_nsec;
}

class kernelClock final : public GuestClock {
 public:
  int64_t realtimeNS() override { return read(CLOCK_REALTIME); }
  int64_t sinceBootNS() override { return read(CLOCK_BOOTTIME); }
  base::Error setRealtimeNS(int64_t ns) override {
    const timespec ts{static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) return base::Error::FromErrno(errno);
    return base::Error();
  }
};

}  // namespace

GuestClock& systemClock() {
  static kernelClock clock;
  return clock;
}

std::optional<int64_t> clockTarget(int64_t hostNS, int64_t guestNS) {
  if (guestNS < hostNS - kBehindNS || guestNS > hostNS + kAheadNS) return hostNS;
  return std::nullopt;
}

void followHostClock(GuestClock& clock, int64_t hostNS) {
  std::optional<int64_t> target = clockTarget(hostNS, clock.realtimeNS());
  if (!target) return;
  if (base::Error err = clock.setRealtimeNS(*target)) {
    writeKernel("velk-init: set clock: " + err.message());
  }
}

void followConfigClock(GuestClock& clock, int64_t configNS) {
  if (configNS != 0) followHostClock(clock, configNS + clock.sinceBootNS());
}

}  // namespace init
