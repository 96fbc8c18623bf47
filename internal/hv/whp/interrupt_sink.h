// Where the board's interrupts go: the VM's processor, or a test's recorder.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace whp {

class interruptSink {
 public:
  virtual ~interruptSink() = default;
  // A fixed interrupt for processor 0; safe from any task while it runs.
  virtual base::Error RequestInterruptWithTrigger(uint32_t vector, bool level) = 0;
};

}  // namespace whp
