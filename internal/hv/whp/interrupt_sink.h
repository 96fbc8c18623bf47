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
  // An interrupt from the 8259 pair, given to the processor itself rather
  // than through its local APIC (ExtINT): the guest ends it at the 8259 only,
  // so the local APIC must keep no in-service bit for it. Safe from any task.
  virtual base::Error RequestExtInt(uint8_t vector) = 0;
};

}  // namespace whp
