#pragma once

#include "internal/hv/kvmwhp/kvm.h"

namespace kvmwhp {

class Emulator {
 public:
  explicit Emulator(const emulatorCallbacks& callbacks) : callbacks_(callbacks) {}

  // Complete the port or memory access of the exit whose processor context is
  // vp; the callbacks run on the calling thread, with no lock held.
  hresult TryIo(void* context, const vpExitContext* vp, uint32_t* status);
  hresult TryMmio(void* context, const vpExitContext* vp, uint32_t* status);

 private:
  emulatorCallbacks callbacks_;
};

}  // namespace kvmwhp
