// The instruction emulator over KVM: KVM has decoded the instruction already,
// so completing an exit means handing its access to the program's callbacks and
// writing what a read returned back into the run structure, from which KVM
// finishes the instruction on the next run.
#include "internal/hv/kvmwhp/emulator.h"

#include <cstring>

namespace kvmwhp {

namespace {

const runVPExitContext* exitOf(const vpExitContext* vp) {
  return reinterpret_cast<const runVPExitContext*>(reinterpret_cast<const uint8_t*>(vp) -
                                                   offsetof(runVPExitContext, VpContext));
}

}  // namespace

hresult Emulator::TryIo(void* context, const vpExitContext* vp, uint32_t* status) {
  if (vp == nullptr || status == nullptr) return kErrPointer;
  std::shared_ptr<Vcpu> vcpu = takePending(exitOf(vp));
  if (!vcpu || vcpu->pending != Vcpu::Pending::IO) return kErrInvalidVPState;
  vcpu->pending = Vcpu::Pending::None;
  kvm_run* run = vcpu->run();
  uint8_t* data = reinterpret_cast<uint8_t*>(run) + run->io.data_offset;
  const uint16_t size = run->io.size;
  *status = kEmulationSuccessful;
  // A string instruction brings several elements at once.
  for (uint32_t i = 0; i < run->io.count; i++) {
    emulatorIOAccessInfo request{};
    request.Direction = run->io.direction == KVM_EXIT_IO_OUT ? kDirectionOut : kDirectionIn;
    request.Port = run->io.port;
    request.AccessSize = size;
    if (request.Direction == kDirectionOut) std::memcpy(&request.Data, data + i * size, size);
    if (failed(callbacks_.IOPortCallback(context, &request))) {
      *status = kEmulationIOPortCallbackFailed;
      break;
    }
    if (request.Direction == kDirectionIn) std::memcpy(data + i * size, &request.Data, size);
  }
  return kOK;
}

hresult Emulator::TryMmio(void* context, const vpExitContext* vp, uint32_t* status) {
  if (vp == nullptr || status == nullptr) return kErrPointer;
  std::shared_ptr<Vcpu> vcpu = takePending(exitOf(vp));
  if (!vcpu || vcpu->pending != Vcpu::Pending::MMIO) return kErrInvalidVPState;
  vcpu->pending = Vcpu::Pending::None;
  kvm_run* run = vcpu->run();
  emulatorMemoryAccessInfo request{};
  request.GPA = run->mmio.phys_addr;
  request.Direction = run->mmio.is_write ? kDirectionOut : kDirectionIn;
  request.AccessSize = static_cast<uint8_t>(run->mmio.len);
  std::memcpy(request.Data, run->mmio.data, sizeof request.Data);
  if (failed(callbacks_.MemoryCallback(context, &request))) {
    *status = kEmulationMemoryCallbackFailed;
    return kOK;
  }
  if (request.Direction == kDirectionIn) std::memcpy(run->mmio.data, request.Data, sizeof request.Data);
  *status = kEmulationSuccessful;
  return kOK;
}

}  // namespace kvmwhp
