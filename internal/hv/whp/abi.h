// The hypervisor platform's binary interface as the bindings and every platform
// library share it: structure layouts, the constants the bindings use, and the
// types of the 21 procedures. On Windows the system libraries implement it; on
// Linux our KVM-backed library does (internal/hv/kvmwhp), and the tests' fake.
// Header-only and free of other components, so a shared library can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace whp {

using hresult = uint32_t;
using partitionHandle = void*;
using emulatorHandle = void*;
using registerName = uint32_t;

inline constexpr hresult kOK = 0;
inline constexpr hresult kErrFail = 0x80004005;  // E_FAIL
inline constexpr hresult kErrNotImplemented = 0x80004001;
inline constexpr hresult kErrPointer = 0x80004003;
inline constexpr hresult kErrUnexpected = 0x8000FFFF;
// Win32 error numbers in HRESULT form, with 0x8007 in the high half: 0x80070057 carries 0x57,
// error 87.
inline constexpr hresult kErrHandle = 0x80070006;
inline constexpr hresult kErrOutOfMemory = 0x8007000E;
inline constexpr hresult kErrInvalidArg = 0x80070057;
// From here on the codes are the hypervisor platform's own, with 0x8037 in the high half.
inline constexpr hresult kErrUnknownCapability = 0x80370300;
inline constexpr hresult kErrInsufficientBuffer = 0x80370301;
inline constexpr hresult kErrUnknownProperty = 0x80370302;
inline constexpr hresult kErrUnsupportedHypervisorConfig = 0x80370303;
inline constexpr hresult kErrInvalidPartitionConfig = 0x80370304;
inline constexpr hresult kErrGPARangeNotFound = 0x80370305;
inline constexpr hresult kErrVPAlreadyExists = 0x80370306;
inline constexpr hresult kErrVPDoesNotExist = 0x80370307;
inline constexpr hresult kErrInvalidVPState = 0x80370308;
inline constexpr hresult kErrInvalidVPRegisterName = 0x80370309;

// Failures of the Linux platform library that carry an errno (customer bit set,
// so they never clash with the system's codes): any call, and opening /dev/kvm.
inline constexpr hresult kFacilityErrno = 0xA0000000;
// Differs from kFacilityErrno in bit 24 only, so a caller can tell a device that would not open
// from a later call that failed.
inline constexpr hresult kFacilityKVMDevice = 0xA1000000;
// Errno 12 becomes 0xA000000C, and errno 2 with the device facility 0xA1000002. Pass the positive
// errno: -2 would be masked to 0xFFFE. Zero still gives a failure code, so call this only after an
// error.
inline constexpr hresult hresultFromErrno(int errnum, hresult facility = kFacilityErrno) {
  return facility | (static_cast<uint32_t>(errnum) & 0xFFFF);
}

// Tests the sign bit alone, as HRESULTs define failure. A nonzero code with that bit clear counts
// as success, so this is not the same as comparing with kOK.
inline constexpr bool failed(hresult hr) { return (hr & 0x80000000u) != 0; }

// Capability and partition property codes.
inline constexpr uint32_t kCapabilityHypervisorPresent = 0;
// The guest's time-stamp counter rate, in hertz.
inline constexpr uint32_t kCapabilityProcessorClockFrequency = 0x1004;

// WHvGetCapability's answer, as large as any capability's: the platform may
// refuse a buffer that fits only the one asked for.
union capability {
  // The members overlap at offset 0, and the capability code asked for decides which one to read.
  // This one covers just the first 4 bytes.
  uint32_t HypervisorPresent;
  uint64_t ProcessorClockFrequency;
  // Brings the union to 24 bytes, the size to pass for any capability.
  uint64_t Quadwords[3];
};
inline constexpr uint32_t kPropertyProcessorCount = 0x1FFF;
inline constexpr uint32_t kPropertyLocalApicEmulationMode = 0x1005;
// Values of the APIC mode property, not bits: exactly one applies to a partition.
inline constexpr uint32_t kLocalApicEmulationModeNone = 0;
inline constexpr uint32_t kLocalApicEmulationModeXApic = 1;
inline constexpr uint32_t kLocalApicEmulationModeX2Apic = 2;

// Bits to be combined: 1 | 2 | 4 = 7 gives full access. A range mapped with 5 can be read and
// executed, while a guest write to it exits.
inline constexpr uint32_t kMapGPARangeRead = 1;
inline constexpr uint32_t kMapGPARangeWrite = 2;
inline constexpr uint32_t kMapGPARangeExecute = 4;

// kernel32's VirtualAlloc and VirtualFree arguments.
inline constexpr uint32_t kMemCommit = 0x1000;
// Combined with kMemCommit, as 0x3000, to reserve and back memory in one call.
inline constexpr uint32_t kMemReserve = 0x2000;
// For VirtualFree, which then requires a size of 0 and the address that VirtualAlloc returned.
inline constexpr uint32_t kMemRelease = 0x8000;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;

// Register names.
inline constexpr registerName kRegisterRax = 0x00;
// The general registers follow the processor's encoding order, rax, rcx, rdx, rbx, not the
// alphabet. A register number decoded from an instruction can therefore be added to kRegisterRax.
inline constexpr registerName kRegisterRcx = 0x01;
inline constexpr registerName kRegisterRdx = 0x02;
inline constexpr registerName kRegisterRbx = 0x03;
inline constexpr registerName kRegisterRsp = 0x04;
inline constexpr registerName kRegisterRbp = 0x05;
inline constexpr registerName kRegisterRsi = 0x06;
inline constexpr registerName kRegisterRdi = 0x07;
inline constexpr registerName kRegisterR8 = 0x08;
// R9 to R14 have no names here, but the numbers run on without a gap: r12 is 0x08 + 4 = 0x0C.
inline constexpr registerName kRegisterR15 = 0x0F;
inline constexpr registerName kRegisterRip = 0x10;
inline constexpr registerName kRegisterRflags = 0x11;
// Segment registers also keep the encoding order, es, cs, ss, ds, fs, gs. Their values have the
// layout of x64SegmentRegister, as do those of Ldtr and Tr.
inline constexpr registerName kRegisterEs = 0x12;
inline constexpr registerName kRegisterCs = 0x13;
inline constexpr registerName kRegisterSs = 0x14;
inline constexpr registerName kRegisterDs = 0x15;
inline constexpr registerName kRegisterFs = 0x16;
inline constexpr registerName kRegisterGs = 0x17;
inline constexpr registerName kRegisterLdtr = 0x18;
inline constexpr registerName kRegisterTr = 0x19;
inline constexpr registerName kRegisterIdtr = 0x1A;
inline constexpr registerName kRegisterGdtr = 0x1B;
inline constexpr registerName kRegisterCr0 = 0x1C;
// There is no CR1 name, so the number is not kRegisterCr0 plus the register's index: CR2 is 0x1D,
// not 0x1E.
inline constexpr registerName kRegisterCr2 = 0x1D;
inline constexpr registerName kRegisterCr3 = 0x1E;
inline constexpr registerName kRegisterCr4 = 0x1F;
inline constexpr registerName kRegisterCr8 = 0x20;
inline constexpr registerName kRegisterEfer = 0x2001;
inline constexpr registerName kRegisterApicBase = 0x2003;
// Interrupt state: what is being delivered, the shadow after sti or mov ss,
// the next event to deliver, and the exits asked for when one could be.
inline constexpr registerName kRegisterPendingInterruption = 0x80000000;
inline constexpr registerName kRegisterInterruptState = 0x80000001;
inline constexpr registerName kRegisterPendingEvent = 0x80000002;
inline constexpr registerName kRegisterDeliverabilityNotifications = 0x80000004;

// Bits of those registers' low halves.
inline constexpr uint64_t kPendingInterruptionPending = 1;
// While set, the guest is in the one-instruction window in which an external interrupt must not be
// delivered, even with kRflagsIF set.
inline constexpr uint64_t kInterruptStateShadow = 1;
inline constexpr uint64_t kPendingEventPending = 1;
// The type goes above the pending bit and the vector above the type. External interrupt 0x20 is 1
// | 5 << 1 | 0x20 << 8 = 0x200B.
inline constexpr uint64_t kPendingEventTypeShift = 1;
inline constexpr uint64_t kPendingEventExtInt = 5;
inline constexpr uint64_t kPendingEventVectorShift = 8;
// Asks for a kExitX64InterruptWindow exit once the guest can take an interrupt, so that a vector
// that had to wait can be injected then.
inline constexpr uint64_t kNotifyInterruptWindow = 1u << 1;
inline constexpr uint64_t kRflagsIF = 1u << 9;

// One 128-bit register value. The platform copies register arrays with aligned
// 16-byte moves: an array off a 16-byte boundary faults inside it.
struct alignas(16) registerValue {
  uint64_t Low;
  // Unused by registers of 64 bits or fewer. For a segment it holds the limit in bits 0-31, the
  // selector in 32-47 and the attributes in 48-63.
  uint64_t High;
};

struct x64SegmentRegister {
  uint64_t Base;
  uint32_t Limit;
  uint16_t Selector;
  // Descriptor access rights: type and present bits in the low byte, long mode in bit 13,
  // granularity in bit 15. 0xA09B is a present, ring 0, 64-bit code segment.
  uint16_t Attributes;
};

// Gdtr and Idtr.
struct x64TableRegister {
  // Puts Limit at byte 6 and Base at byte 8, filling the 16 bytes of a register value.
  uint16_t Pad[3];
  uint16_t Limit;
  uint64_t Base;
};

// Copies the bytes, because reading them through a cast pointer would break the aliasing rules. T
// must be trivially copyable and exactly 16 bytes: a plain uint64_t won't compile, so read Low for
// that.
template <class T>
inline T registerAs(const registerValue& v) {
  static_assert(sizeof(T) == sizeof(registerValue));
  T out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// The inverse of registerAs. The result has the 16-byte alignment the platform needs even where T,
// such as x64SegmentRegister, is aligned to 8.
template <class T>
inline registerValue registerFrom(const T& v) {
  static_assert(sizeof(T) == sizeof(registerValue));
  registerValue out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// The context keeps its reason as a plain uint32_t, which can hold values not listed here, so a
// switch over it needs a default.
enum runVPExitReason : uint32_t {
  kExitNone = 0,
  kExitMemoryAccess = 1,
  kExitX64IoPortAccess = 2,
  kExitUnrecoverableException = 4,
  kExitInvalidVpRegisterValue = 5,
  kExitUnsupportedFeature = 6,
  kExitX64InterruptWindow = 7,
  kExitX64Halt = 8,
  kExitX64ApicEoi = 9,
  kExitX64MsrAccess = 0x1000,
  kExitX64Cpuid = 0x1001,
  kExitException = 0x1002,
  // The run ended because of WHvCancelRunVirtualProcessor, not because of something the guest did.
  kExitCanceled = 0x2001,
};

struct vpExitContext {
  uint16_t ExecutionState;
  // The high 4 bits hold CR8, so mask before adding the length to Rip: 0x23 is a length of 3 with
  // CR8 at 2, not 35.
  uint8_t InstructionLengthCr8;  // instruction length in the low 4 bits
  uint8_t Reserved;
  uint32_t Reserved2;
  x64SegmentRegister Cs;
  uint64_t Rip;
  uint64_t Rflags;
};

// Values of a two-bit field, not flags: mask AccessInfo with 3 and compare for equality.
inline constexpr uint32_t kAccessRead = 0;
inline constexpr uint32_t kAccessWrite = 1;
inline constexpr uint32_t kAccessExecute = 2;

struct memoryAccessContext {
  // Says how many of the 16 instruction bytes are valid; the rest must not be decoded.
  uint8_t InstructionByteCount;
  uint8_t Reserved[3];
  uint8_t InstructionBytes[16];
  uint32_t AccessInfo;  // access type in the low two bits
  uint64_t GPA;
  // Meaningful only if bit 3 of AccessInfo is set; GPA does not depend on that bit.
  uint64_t GVA;
};

// AccessInfo of a port access: bit 0 write, bits 1-3 size, bit 4 string, bit 5 rep.
struct x64IOPortAccessContext {
  uint8_t InstructionByteCount;
  uint8_t Reserved[3];
  uint8_t InstructionBytes[16];
  // A two-byte out is 1 | 2 << 1 = 5. A rep outsb is 1 | 1 << 1 | 0x10 | 0x20 = 0x33.
  uint32_t AccessInfo;
  uint16_t Port;
  uint16_t Reserved2[3];
  // The registers a port instruction may need, so that no separate read is required: rax for data,
  // rcx for the rep count, ds:rsi as the source of outs and es:rdi as the target of ins.
  uint64_t Rax;
  uint64_t Rcx;
  uint64_t Rsi;
  uint64_t Rdi;
  x64SegmentRegister Ds;
  x64SegmentRegister Es;
};

struct apicEoiContext {
  uint32_t InterruptVector;
};

// Aligned as the platform's, which holds 128-bit values.
struct alignas(16) runVPExitContext {
  uint32_t ExitReason;
  uint32_t Reserved;
  vpExitContext VpContext;
  // ExitReason selects the valid member. An exit without a member here, such as a halt, must be
  // handled from VpContext and the registers.
  union {
    memoryAccessContext MemoryAccess;
    x64IOPortAccessContext IoPortAccess;
    apicEoiContext ApicEoi;
    // Fixes the payload at 176 bytes, though the largest named member takes 96, so that the
    // platform has room for exits not described here.
    uint8_t Bytes[176];
  } Payload;
};

inline constexpr uint32_t kInterruptTypeFixed = 0;
inline constexpr uint32_t kInterruptTypeLowestPriority = 1;
inline constexpr uint32_t kInterruptDestinationPhysical = 0;
inline constexpr uint32_t kInterruptDestinationLogical = 1;
inline constexpr uint32_t kInterruptTriggerEdge = 0;
inline constexpr uint32_t kInterruptTriggerLevel = 1;

// Control: type in bits 0-7, destination mode in bits 8-11, trigger mode in 12-15.
struct interruptControl {
  uint64_t Control;
  // An APIC ID in physical mode, a logical destination to be matched by the APICs in logical mode.
  uint32_t Destination;
  uint32_t Vector;
};

// These three return unshifted fields, to compare with the kInterrupt constants. Control 0x1101
// gives 1, 1 and 1: lowest priority, logical, level-triggered.
inline constexpr uint32_t interruptType(const interruptControl& c) { return c.Control & 0xFF; }
inline constexpr uint32_t interruptDestinationMode(const interruptControl& c) {
  return (c.Control >> 8) & 0xF;
}
inline constexpr uint32_t interruptTriggerMode(const interruptControl& c) {
  return (c.Control >> 12) & 0xF;
}

struct translateGVAResult {
  // Separate from the call's HRESULT: a call can return kOK while the page is not present, so both
  // need checking.
  uint32_t ResultCode;
  uint32_t Reserved;
};

inline constexpr uint32_t kTranslateSuccess = 0;
inline constexpr uint32_t kTranslatePageNotPresent = 1;
inline constexpr uint32_t kTranslatePrivilegeViolation = 2;
// Flags for the request, which may be combined, unlike the result codes above that share the
// values 1 and 2.
inline constexpr uint32_t kTranslateValidateRead = 1;
inline constexpr uint32_t kTranslateValidateWrite = 2;

// The emulator's requests to the program.
inline constexpr uint8_t kDirectionIn = 0;   // port in, memory read
inline constexpr uint8_t kDirectionOut = 1;  // port out, memory write

// Data travels both ways: the callback reads it for kDirectionOut and fills it for kDirectionIn.
// Only AccessSize bytes of it count.
struct emulatorIOAccessInfo {
  uint8_t Direction;
  uint16_t Port;
  uint16_t AccessSize;
  uint32_t Data;
};

struct emulatorMemoryAccessInfo {
  uint64_t GPA;
  uint8_t Direction;
  uint8_t AccessSize;
  // Starts at byte 10, which is not aligned for a wider integer, so copy AccessSize bytes with
  // memcpy instead of casting.
  uint8_t Data[8];
};

// Emulator status bits.
inline constexpr uint32_t kEmulationSuccessful = 1u << 0;
inline constexpr uint32_t kEmulationInternalFailure = 1u << 1;
inline constexpr uint32_t kEmulationIOPortCallbackFailed = 1u << 2;
inline constexpr uint32_t kEmulationMemoryCallbackFailed = 1u << 3;
inline constexpr uint32_t kEmulationTranslateCallbackFailed = 1u << 4;
inline constexpr uint32_t kEmulationGetRegistersCallbackFailed = 1u << 6;
inline constexpr uint32_t kEmulationSetRegistersCallbackFailed = 1u << 7;
// The six failure bits above: 2 + 4 + 8 + 16 + 64 + 128 = 0xDE. Bit 5 has no name here and is left
// out. Test the status as well as the HRESULT, since a failed emulation can come with a successful
// call.
inline constexpr uint32_t kEmulationFailureMask = 0xDE;

using emulatorIOPortCallbackFn = hresult(void* context, emulatorIOAccessInfo* request);
using emulatorMemoryCallbackFn = hresult(void* context, emulatorMemoryAccessInfo* request);
using emulatorGetRegistersCallbackFn = hresult(void* context, const registerName* names,
                                               uint32_t count, registerValue* values);
using emulatorSetRegistersCallbackFn = hresult(void* context, const registerName* names,
                                               uint32_t count, const registerValue* values);
using emulatorTranslateGVACallbackFn = hresult(void* context, uint64_t gva, uint32_t flags,
                                               uint32_t* resultCode, uint64_t* gpa);

struct emulatorCallbacks {
  // Set by the caller to sizeof(emulatorCallbacks), 48, so that the platform can check the layout
  // it is given.
  uint32_t Size;
  uint32_t Reserved;
  emulatorIOPortCallbackFn* IOPortCallback;
  emulatorMemoryCallbackFn* MemoryCallback;
  emulatorGetRegistersCallbackFn* GetVirtualProcessorRegisters;
  emulatorSetRegistersCallbackFn* SetVirtualProcessorRegisters;
  emulatorTranslateGVACallbackFn* TranslateGVAPage;
};

// These sizes and offsets are the binary contract. If one fails, correct the structure and not the
// number, or the two sides would read each other's fields wrongly.
static_assert(sizeof(capability) == 24 && alignof(capability) == 8);
static_assert(sizeof(registerValue) == 16 && alignof(registerValue) == 16);
static_assert(sizeof(x64SegmentRegister) == 16);
static_assert(sizeof(vpExitContext) == 40);
static_assert(sizeof(memoryAccessContext) == 40);
static_assert(offsetof(memoryAccessContext, AccessInfo) == 20);
static_assert(offsetof(memoryAccessContext, GPA) == 24);
// 24 bytes up to Port, 8 for it and its padding, 32 for four registers and 32 for two segments.
static_assert(sizeof(x64IOPortAccessContext) == 96);
static_assert(offsetof(x64IOPortAccessContext, Port) == 24);
static_assert(offsetof(x64IOPortAccessContext, Rax) == 32);
static_assert(sizeof(runVPExitContext) == 224 && alignof(runVPExitContext) == 16);
static_assert(offsetof(runVPExitContext, VpContext) == 8);
// 8 bytes of reason and padding plus the 40 of VpContext; the 176 of Payload then make up the 224
// above.
static_assert(offsetof(runVPExitContext, Payload) == 48);
static_assert(sizeof(interruptControl) == 16);
static_assert(sizeof(translateGVAResult) == 8);
static_assert(sizeof(emulatorIOAccessInfo) == 12);
static_assert(offsetof(emulatorIOAccessInfo, Data) == 8);
// The fields end at byte 18, and the 8-byte alignment of GPA rounds the size up to 24.
static_assert(sizeof(emulatorMemoryAccessInfo) == 24);
static_assert(offsetof(emulatorMemoryAccessInfo, Data) == 10);
static_assert(sizeof(emulatorCallbacks) == 48);

// The procedures. kernel32's two return a pointer and a boolean; all others an
// HRESULT.
using WHvGetCapabilityFn = hresult(uint32_t code, void* buffer, uint32_t size, uint32_t* written);
using WHvCreatePartitionFn = hresult(partitionHandle* partition);
using WHvSetPartitionPropertyFn = hresult(partitionHandle partition, uint32_t code,
                                          const void* buffer, uint32_t size);
using WHvSetupPartitionFn = hresult(partitionHandle partition);
using WHvDeletePartitionFn = hresult(partitionHandle partition);
using WHvMapGpaRangeFn = hresult(partitionHandle partition, void* source, uint64_t gpa,
                                 uint64_t size, uint32_t flags);
using WHvUnmapGpaRangeFn = hresult(partitionHandle partition, uint64_t gpa, uint64_t size);
using WHvCreateVirtualProcessorFn = hresult(partitionHandle partition, uint32_t index,
                                            uint32_t flags);
using WHvDeleteVirtualProcessorFn = hresult(partitionHandle partition, uint32_t index);
using WHvRunVirtualProcessorFn = hresult(partitionHandle partition, uint32_t index,
                                         void* exitContext, uint32_t size);
using WHvCancelRunVirtualProcessorFn = hresult(partitionHandle partition, uint32_t index,
                                               uint32_t flags);
using WHvGetVirtualProcessorRegistersFn = hresult(partitionHandle partition, uint32_t index,
                                                  const registerName* names, uint32_t count,
                                                  registerValue* values);
using WHvSetVirtualProcessorRegistersFn = hresult(partitionHandle partition, uint32_t index,
                                                  const registerName* names, uint32_t count,
                                                  const registerValue* values);
using WHvRequestInterruptFn = hresult(partitionHandle partition, const interruptControl* control,
                                      uint32_t size);
using WHvTranslateGvaFn = hresult(partitionHandle partition, uint32_t index, uint64_t gva,
                                  uint32_t flags, translateGVAResult* result, uint64_t* gpa);
using WHvEmulatorCreateEmulatorFn = hresult(const emulatorCallbacks* callbacks,
                                            emulatorHandle* emulator);
using WHvEmulatorDestroyEmulatorFn = hresult(emulatorHandle emulator);
using WHvEmulatorTryIoEmulationFn = hresult(emulatorHandle emulator, void* context,
                                            const vpExitContext* vp,
                                            const x64IOPortAccessContext* access,
                                            uint32_t* status);
using WHvEmulatorTryMmioEmulationFn = hresult(emulatorHandle emulator, void* context,
                                              const vpExitContext* vp,
                                              const memoryAccessContext* access,
                                              uint32_t* status);
using VirtualAllocFn = void*(void* address, size_t size, uint32_t type, uint32_t protect);
using VirtualFreeFn = int32_t(void* address, size_t size, uint32_t type);

}  // namespace whp
