// abi.h held against the platform's own declarations, as mingw-w64 ships them:
// every constant, layout and procedure type the bindings share with the
// system's libraries, asserted when the Windows build compiles this file. The
// platform's headers serve as this check's oracle only; nothing else includes
// them.
#include <windows.h>
#include <winhvplatformdefs.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// Each library's header in a namespace of its own, so that a procedure is
// found only in the header of the library the loader takes it from. Their
// own includes are all read above.
namespace platformHeader {
#include <winhvplatform.h>
}  // namespace platformHeader
namespace emulationHeader {
#include <winhvemulation.h>
}  // namespace emulationHeader
namespace kernelHeader {
using ::VirtualAlloc;
using ::VirtualFree;
}  // namespace kernelHeader

#include "internal/hv/whp/abi.h"
#include "internal/hv/whp/platform.h"

namespace whp {
namespace {

using emulationHeader::WHV_EMULATOR_CALLBACKS;
using emulationHeader::WHV_EMULATOR_HANDLE;
using emulationHeader::WHV_EMULATOR_IO_ACCESS_INFO;
using emulationHeader::WHV_EMULATOR_MEMORY_ACCESS_INFO;
using emulationHeader::WHV_EMULATOR_STATUS;

// Our record and the platform's are laid out alike.
template <class Ours, class Theirs>
constexpr bool sameLayout = sizeof(Ours) == sizeof(Theirs) && alignof(Ours) == alignof(Theirs);

// A field at the same offset with the same size.
#define SAME_FIELD(ours, ourField, theirs, theirField)                     \
  static_assert(offsetof(ours, ourField) == offsetof(theirs, theirField) && \
                    sizeof(std::declval<ours&>().ourField) ==               \
                        sizeof(std::declval<theirs&>().theirField),         \
                #ours "." #ourField " against " #theirs "." #theirField)

// Our records and the platform's they stand for in the procedures' types.
template <class Ours, class Theirs>
struct standsFor : std::false_type {};
// Besides asserting the pair's layout, this records the pair in standsFor, which samePointee
// consults when a procedure takes a pointer to the record. The recorded value is the layout
// comparison itself, so a pair of unequal size or alignment fails here and again in the procedures
// that use it. A specialization must precede the first use that would instantiate the general
// template, so new pairs belong in the list below, ahead of the procedure checks.
#define STANDS_FOR(ours, theirs)                                                          \
  template <>                                                                             \
  struct standsFor<ours, theirs> : std::bool_constant<sameLayout<ours, theirs>> {};       \
  static_assert(sameLayout<ours, theirs>, #ours " against " #theirs)

// Size and alignment alone are compared in this list. Two records could pass with their fields in
// a different order; the SAME_FIELD lines further down rule that out.
STANDS_FOR(capability, WHV_CAPABILITY);
// Register values cross the API as arrays, so the size here is also the stride from one element to
// the next.
STANDS_FOR(registerValue, WHV_REGISTER_VALUE);
STANDS_FOR(x64SegmentRegister, WHV_X64_SEGMENT_REGISTER);
STANDS_FOR(x64TableRegister, WHV_X64_TABLE_REGISTER);
STANDS_FOR(vpExitContext, WHV_VP_EXIT_CONTEXT);
STANDS_FOR(memoryAccessContext, WHV_MEMORY_ACCESS_CONTEXT);
STANDS_FOR(x64IOPortAccessContext, WHV_X64_IO_PORT_ACCESS_CONTEXT);
STANDS_FOR(apicEoiContext, WHV_X64_APIC_EOI_CONTEXT);
STANDS_FOR(runVPExitContext, WHV_RUN_VP_EXIT_CONTEXT);
STANDS_FOR(interruptControl, WHV_INTERRUPT_CONTROL);
STANDS_FOR(translateGVAResult, WHV_TRANSLATE_GVA_RESULT);
STANDS_FOR(emulatorIOAccessInfo, WHV_EMULATOR_IO_ACCESS_INFO);
STANDS_FOR(emulatorMemoryAccessInfo, WHV_EMULATOR_MEMORY_ACCESS_INFO);
// This pair covers the table as a whole. The types of the function pointers in it are compared by
// CHECK_CALLBACK, since the layout says nothing of their signatures.
STANDS_FOR(emulatorCallbacks, WHV_EMULATOR_CALLBACKS);
// The emulator's status word is the union's AsUINT32.
STANDS_FOR(uint32_t, WHV_EMULATOR_STATUS);

// Whether a value of type Ours crosses a call exactly as one of Theirs:
// integers and enumerations of one size, pointers to the same constness of
// such or of records that stand for each other, and functions whose result
// and every parameter do. On x86-64 WINAPI and CALLBACK name the one calling
// convention there is, so neither side's types carry one.
template <class Ours, class Theirs>
struct sameABI;

// sameABI and samePointee need each other: a pointer is compared by its pointee, and a function
// pointee by its parameters. The declaration above and this variable break the circle, and the
// value is computed at the first use, when the specializations below are known.
template <class Ours, class Theirs>
constexpr bool sameABIv = sameABI<Ours, Theirs>::value;

// Compares what two pointers point at, by the first branch that applies. The branches are if
// constexpr so that sizeof is never formed for void or for a function type, which have no size.
template <class Ours, class Theirs>
constexpr bool samePointee() {
  // Constness has to agree before it is stripped. A buffer one side only reads and the other side
  // writes is thereby a mismatch even when the element types are equal.
  if constexpr (std::is_const_v<Ours> != std::is_const_v<Theirs>) {
    return false;
  } else {
    using O = std::remove_const_t<Ours>;
    using T = std::remove_const_t<Theirs>;
    // Identical types come first because this is the branch that accepts void against void, as in
    // the context pointers handed to callbacks.
    if constexpr (std::is_same_v<O, T>) {
      return true;
    } else if constexpr (standsFor<O, T>::value) {
      // For example, const registerValue* against const WHV_REGISTER_VALUE*: both are const, the
      // stripped types differ, and the STANDS_FOR entry makes the answer true.
      return true;
    } else if constexpr (std::is_function_v<O> && std::is_function_v<T>) {
      // A pointer to a function goes back to sameABI, which compares the result and then the
      // parameters pair by pair.
      return sameABIv<O, T>;
    } else if constexpr ((std::is_integral_v<O> || std::is_enum_v<O>) &&
                         (std::is_integral_v<T> || std::is_enum_v<T>)) {
      // Signedness is ignored, since the callee reads the same bytes either way. A four-byte
      // enumeration matches uint32_t, while uint16_t against uint32_t fails.
      return sizeof(O) == sizeof(T);
    } else {
      // Records with no STANDS_FOR entry end here, as do void against a typed pointee and pointers
      // to differing pointer types. A new record used in a procedure therefore needs its entry
      // above, or that procedure's assertion fails.
      return false;
    }
  }
}

// The general case, for values that are neither both pointers nor both functions. Records passed
// by value match only when they are the same type, because standsFor is consulted for pointees
// alone.
template <class Ours, class Theirs>
struct sameABI
    : std::bool_constant<std::is_same_v<Ours, Theirs> ||
                         ((std::is_integral_v<Ours> || std::is_enum_v<Ours>) &&
                          (std::is_integral_v<Theirs> || std::is_enum_v<Theirs>) &&
                          sizeof(Ours) == sizeof(Theirs))> {};

// Chosen when both sides are pointers. A pointer against an integer of eight bytes falls to the
// general case above and is a mismatch, although the sizes agree.
template <class Ours, class Theirs>
struct sameABI<Ours*, Theirs*> : std::bool_constant<samePointee<Ours, Theirs>()> {};

// The fold walks both parameter lists in step, so one differing parameter makes the whole
// signature differ. With no parameters the fold is true and the result type decides alone. When
// the counts differ, the constrained specialization below is preferred, and the fold is never
// expanded.
template <class R, class... A, class S, class... B>
struct sameABI<R(A...), S(B...)>
    : std::bool_constant<sameABIv<R, S> && (sameABIv<A, B> && ...)> {};
// Parameter packs of different lengths cannot be expanded together.
template <class R, class... A, class S, class... B>
  requires(sizeof...(A) != sizeof...(B))
struct sameABI<R(A...), S(B...)> : std::false_type {};

// Handles and the few plain types.
static_assert(std::is_same_v<partitionHandle, WHV_PARTITION_HANDLE>);
// Handles must be the very same type, not merely of one size. Pointers to them, as a creating
// procedure takes to return a handle, then match as identical pointees.
static_assert(std::is_same_v<emulatorHandle, WHV_EMULATOR_HANDLE>);
// On Windows HRESULT is a long of four bytes, so our type need only be an integer or enumeration
// of that size.
static_assert(sameABIv<hresult, HRESULT>);
// Names are passed as arrays beside the values, so a wider type on our side would shift every
// element after the first.
static_assert(sameABIv<registerName, WHV_REGISTER_NAME>);

// Every procedure the loader resolves: declared by the header of the library
// it is loaded from, with the type our bindings call it by.
#define CHECK_PROCEDURE(proc, name, library)                                                  \
  static_assert(std::is_same_v<procType<Proc::proc>::type, name##Fn>);                        \
  static_assert(sameABIv<name##Fn, std::remove_pointer_t<decltype(&library##Header::name)>>, \
                #name " against the platform's declaration");
// Each row of the list expands to two assertions: that procType maps the enumerator to the name's
// own Fn type, and that this type matches the platform's. The row's library word is pasted to
// Header to pick the namespace, so a row naming the wrong library does not compile. The address is
// taken only inside decltype, so nothing here links against the libraries. A new kernel procedure
// also needs a using-declaration in kernelHeader.
QZVM_WHP_PROCEDURES(CHECK_PROCEDURE)
#undef CHECK_PROCEDURE

// The emulator's callbacks, as the callback table holds them.
#define CHECK_CALLBACK(ours, theirs) \
  static_assert(sameABIv<ours*, emulationHeader::theirs>, #ours " against " #theirs)
CHECK_CALLBACK(emulatorIOPortCallbackFn, WHV_EMULATOR_IO_PORT_CALLBACK);
// The platform's callback types are already pointers, so the macro adds a star to ours; both then
// pass through the pointer case to the function case.
CHECK_CALLBACK(emulatorMemoryCallbackFn, WHV_EMULATOR_MEMORY_CALLBACK);
// The getter fills the values and the setter only reads them. The constness test in samePointee is
// what keeps the two signatures from passing for one another.
CHECK_CALLBACK(emulatorGetRegistersCallbackFn,
               WHV_EMULATOR_GET_VIRTUAL_PROCESSOR_REGISTERS_CALLBACK);
CHECK_CALLBACK(emulatorSetRegistersCallbackFn,
               WHV_EMULATOR_SET_VIRTUAL_PROCESSOR_REGISTERS_CALLBACK);
// The translation's result code comes back through a pointer to an enumeration, which is matched
// by size against our type.
CHECK_CALLBACK(emulatorTranslateGVACallbackFn, WHV_EMULATOR_TRANSLATE_GVA_PAGE_CALLBACK);
#undef CHECK_CALLBACK

// Layouts, field by field.
SAME_FIELD(capability, HypervisorPresent, WHV_CAPABILITY, HypervisorPresent);
// WHV_CAPABILITY is a union, so both fields start at offset 0 and their sizes tell them apart:
// four bytes for the BOOL, eight for the frequency.
SAME_FIELD(capability, ProcessorClockFrequency, WHV_CAPABILITY, ProcessorClockFrequency);

// The two halves cover the whole 16-byte union. Its narrower members overlay the first bytes, so
// on this little-endian machine a 32-bit value is the low part of Low.
SAME_FIELD(registerValue, Low, WHV_REGISTER_VALUE, Reg128.Low64);
SAME_FIELD(registerValue, High, WHV_REGISTER_VALUE, Reg128.High64);

SAME_FIELD(x64SegmentRegister, Base, WHV_X64_SEGMENT_REGISTER, Base);
SAME_FIELD(x64SegmentRegister, Limit, WHV_X64_SEGMENT_REGISTER, Limit);
SAME_FIELD(x64SegmentRegister, Selector, WHV_X64_SEGMENT_REGISTER, Selector);
// The platform also declares this word as bit-fields, which offsetof cannot name, so the whole
// 16-bit word is compared.
SAME_FIELD(x64SegmentRegister, Attributes, WHV_X64_SEGMENT_REGISTER, Attributes);

// The padding comes first: six bytes put the two-byte Limit at offset 6 and let the eight-byte
// Base start aligned at 8.
SAME_FIELD(x64TableRegister, Pad, WHV_X64_TABLE_REGISTER, Pad);
SAME_FIELD(x64TableRegister, Limit, WHV_X64_TABLE_REGISTER, Limit);
SAME_FIELD(x64TableRegister, Base, WHV_X64_TABLE_REGISTER, Base);

SAME_FIELD(vpExitContext, ExecutionState, WHV_VP_EXIT_CONTEXT, ExecutionState);
// The instruction length and Cr8 are bit-fields of the byte before Reserved.
static_assert(offsetof(vpExitContext, InstructionLengthCr8) + 1 ==
              offsetof(WHV_VP_EXIT_CONTEXT, Reserved));
SAME_FIELD(vpExitContext, Reserved, WHV_VP_EXIT_CONTEXT, Reserved);
SAME_FIELD(vpExitContext, Reserved2, WHV_VP_EXIT_CONTEXT, Reserved2);
// Cs is itself a segment record. Its inner fields are asserted above, so its place and size here
// complete the check.
SAME_FIELD(vpExitContext, Cs, WHV_VP_EXIT_CONTEXT, Cs);
SAME_FIELD(vpExitContext, Rip, WHV_VP_EXIT_CONTEXT, Rip);
SAME_FIELD(vpExitContext, Rflags, WHV_VP_EXIT_CONTEXT, Rflags);

// Both access contexts open with the instruction's bytes and the access.
#define SAME_INSTRUCTION_FIELDS(ours, theirs)                             \
  SAME_FIELD(ours, InstructionByteCount, theirs, InstructionByteCount); \
  SAME_FIELD(ours, Reserved, theirs, Reserved);                         \
  SAME_FIELD(ours, InstructionBytes, theirs, InstructionBytes);         \
  SAME_FIELD(ours, AccessInfo, theirs, AccessInfo)

// The names are equal on both sides for these four fields. AccessInfo is compared as a whole word,
// and the width of its access type is measured near the end.
SAME_INSTRUCTION_FIELDS(memoryAccessContext, WHV_MEMORY_ACCESS_CONTEXT);
// The spellings differ between the two sides, which is why SAME_FIELD takes a field name for each.
SAME_FIELD(memoryAccessContext, GPA, WHV_MEMORY_ACCESS_CONTEXT, Gpa);
SAME_FIELD(memoryAccessContext, GVA, WHV_MEMORY_ACCESS_CONTEXT, Gva);

SAME_INSTRUCTION_FIELDS(x64IOPortAccessContext, WHV_X64_IO_PORT_ACCESS_CONTEXT);
SAME_FIELD(x64IOPortAccessContext, Port, WHV_X64_IO_PORT_ACCESS_CONTEXT, PortNumber);
SAME_FIELD(x64IOPortAccessContext, Reserved2, WHV_X64_IO_PORT_ACCESS_CONTEXT, Reserved2);
SAME_FIELD(x64IOPortAccessContext, Rax, WHV_X64_IO_PORT_ACCESS_CONTEXT, Rax);
SAME_FIELD(x64IOPortAccessContext, Rcx, WHV_X64_IO_PORT_ACCESS_CONTEXT, Rcx);
SAME_FIELD(x64IOPortAccessContext, Rsi, WHV_X64_IO_PORT_ACCESS_CONTEXT, Rsi);
SAME_FIELD(x64IOPortAccessContext, Rdi, WHV_X64_IO_PORT_ACCESS_CONTEXT, Rdi);
SAME_FIELD(x64IOPortAccessContext, Ds, WHV_X64_IO_PORT_ACCESS_CONTEXT, Ds);
SAME_FIELD(x64IOPortAccessContext, Es, WHV_X64_IO_PORT_ACCESS_CONTEXT, Es);

SAME_FIELD(apicEoiContext, InterruptVector, WHV_X64_APIC_EOI_CONTEXT, InterruptVector);

SAME_FIELD(runVPExitContext, ExitReason, WHV_RUN_VP_EXIT_CONTEXT, ExitReason);
SAME_FIELD(runVPExitContext, Reserved, WHV_RUN_VP_EXIT_CONTEXT, Reserved);
SAME_FIELD(runVPExitContext, VpContext, WHV_RUN_VP_EXIT_CONTEXT, VpContext);
// Our union is a named member and the platform's is anonymous, so only our side has the Payload
// prefix. The offsets count from the start of the outer record, which fixes where the payload
// begins as well.
SAME_FIELD(runVPExitContext, Payload.MemoryAccess, WHV_RUN_VP_EXIT_CONTEXT, MemoryAccess);
SAME_FIELD(runVPExitContext, Payload.IoPortAccess, WHV_RUN_VP_EXIT_CONTEXT, IoPortAccess);
SAME_FIELD(runVPExitContext, Payload.ApicEoi, WHV_RUN_VP_EXIT_CONTEXT, ApicEoi);
// The payload runs to the end of the platform's record.
static_assert(offsetof(runVPExitContext, Payload) + sizeof(runVPExitContext::Payload) ==
              sizeof(WHV_RUN_VP_EXIT_CONTEXT));

// Control is the type, destination mode and trigger mode bit-fields' word.
static_assert(offsetof(interruptControl, Control) == 0 && sizeof(interruptControl::Control) == 8 &&
              offsetof(WHV_INTERRUPT_CONTROL, Destination) == 8);
SAME_FIELD(interruptControl, Destination, WHV_INTERRUPT_CONTROL, Destination);
SAME_FIELD(interruptControl, Vector, WHV_INTERRUPT_CONTROL, Vector);

SAME_FIELD(translateGVAResult, ResultCode, WHV_TRANSLATE_GVA_RESULT, ResultCode);
SAME_FIELD(translateGVAResult, Reserved, WHV_TRANSLATE_GVA_RESULT, Reserved);

// Direction is one byte and Port two, so a padding byte lies between them. The offsets catch a
// packed declaration, which the field sizes alone would not.
SAME_FIELD(emulatorIOAccessInfo, Direction, WHV_EMULATOR_IO_ACCESS_INFO, Direction);
SAME_FIELD(emulatorIOAccessInfo, Port, WHV_EMULATOR_IO_ACCESS_INFO, Port);
SAME_FIELD(emulatorIOAccessInfo, AccessSize, WHV_EMULATOR_IO_ACCESS_INFO, AccessSize);
SAME_FIELD(emulatorIOAccessInfo, Data, WHV_EMULATOR_IO_ACCESS_INFO, Data);

SAME_FIELD(emulatorMemoryAccessInfo, GPA, WHV_EMULATOR_MEMORY_ACCESS_INFO, GpaAddress);
SAME_FIELD(emulatorMemoryAccessInfo, Direction, WHV_EMULATOR_MEMORY_ACCESS_INFO, Direction);
SAME_FIELD(emulatorMemoryAccessInfo, AccessSize, WHV_EMULATOR_MEMORY_ACCESS_INFO, AccessSize);
// Data is an array of eight bytes, not an integer, and begins at offset 10 straight after the two
// single-byte fields. A uint64_t in its place would be aligned up to 16 and fail here.
SAME_FIELD(emulatorMemoryAccessInfo, Data, WHV_EMULATOR_MEMORY_ACCESS_INFO, Data);

SAME_FIELD(emulatorCallbacks, Size, WHV_EMULATOR_CALLBACKS, Size);
SAME_FIELD(emulatorCallbacks, Reserved, WHV_EMULATOR_CALLBACKS, Reserved);
// All five callbacks are eight-byte pointers, so the size comparison cannot tell one from another;
// two swapped fields are caught by their offsets.
SAME_FIELD(emulatorCallbacks, IOPortCallback, WHV_EMULATOR_CALLBACKS, WHvEmulatorIoPortCallback);
SAME_FIELD(emulatorCallbacks, MemoryCallback, WHV_EMULATOR_CALLBACKS, WHvEmulatorMemoryCallback);
SAME_FIELD(emulatorCallbacks, GetVirtualProcessorRegisters, WHV_EMULATOR_CALLBACKS,
           WHvEmulatorGetVirtualProcessorRegisters);
SAME_FIELD(emulatorCallbacks, SetVirtualProcessorRegisters, WHV_EMULATOR_CALLBACKS,
           WHvEmulatorSetVirtualProcessorRegisters);
SAME_FIELD(emulatorCallbacks, TranslateGVAPage, WHV_EMULATOR_CALLBACKS,
           WHvEmulatorTranslateGvaPage);

#undef SAME_INSTRUCTION_FIELDS
#undef SAME_FIELD
#undef STANDS_FOR

// Constants.
static_assert(kOK == static_cast<hresult>(S_OK));
// Failure codes have the top bit set, as in 0x80004005 for E_FAIL, and HRESULT is signed. The cast
// puts both sides in one type, so the comparison does not depend on our type's signedness.
static_assert(kErrFail == static_cast<hresult>(E_FAIL));
static_assert(kErrNotImplemented == static_cast<hresult>(E_NOTIMPL));
static_assert(kErrPointer == static_cast<hresult>(E_POINTER));
static_assert(kErrUnexpected == static_cast<hresult>(E_UNEXPECTED));
static_assert(kErrHandle == static_cast<hresult>(E_HANDLE));
static_assert(kErrOutOfMemory == static_cast<hresult>(E_OUTOFMEMORY));
static_assert(kErrInvalidArg == static_cast<hresult>(E_INVALIDARG));

// The WHv enumerators used from here on come from winhvplatformdefs.h, which is included at global
// scope, so they need no header namespace.
static_assert(kCapabilityHypervisorPresent == WHvCapabilityCodeHypervisorPresent);
static_assert(kCapabilityProcessorClockFrequency == WHvCapabilityCodeProcessorClockFrequency);
static_assert(kPropertyProcessorCount == WHvPartitionPropertyCodeProcessorCount);
static_assert(kPropertyLocalApicEmulationMode == WHvPartitionPropertyCodeLocalApicEmulationMode);
static_assert(kLocalApicEmulationModeNone == WHvX64LocalApicEmulationModeNone);
static_assert(kLocalApicEmulationModeXApic == WHvX64LocalApicEmulationModeXApic);
static_assert(kLocalApicEmulationModeX2Apic == WHvX64LocalApicEmulationModeX2Apic);

// These flags are single bits meant to be combined, so checking each one covers every combination.
static_assert(kMapGPARangeRead == WHvMapGpaRangeFlagRead);
static_assert(kMapGPARangeWrite == WHvMapGpaRangeFlagWrite);
static_assert(kMapGPARangeExecute == WHvMapGpaRangeFlagExecute);

// The memory constants are macros from windows.h, and macros ignore namespaces.
static_assert(kMemCommit == MEM_COMMIT);
static_assert(kMemReserve == MEM_RESERVE);
static_assert(kMemRelease == MEM_RELEASE);
static_assert(kPageExecuteReadWrite == PAGE_EXECUTE_READWRITE);

static_assert(kRegisterRax == WHvX64RegisterRax);
static_assert(kRegisterRcx == WHvX64RegisterRcx);
static_assert(kRegisterRdx == WHvX64RegisterRdx);
static_assert(kRegisterRbx == WHvX64RegisterRbx);
static_assert(kRegisterRsp == WHvX64RegisterRsp);
static_assert(kRegisterRbp == WHvX64RegisterRbp);
static_assert(kRegisterRsi == WHvX64RegisterRsi);
static_assert(kRegisterRdi == WHvX64RegisterRdi);
// Only the ends of this run are compared. The platform numbers R8 to R15 consecutively, so code
// that counts seven steps up from kRegisterR8 reaches kRegisterR15.
static_assert(kRegisterR8 == WHvX64RegisterR8);
static_assert(kRegisterR15 == WHvX64RegisterR15);
static_assert(kRegisterRip == WHvX64RegisterRip);
static_assert(kRegisterRflags == WHvX64RegisterRflags);
static_assert(kRegisterEs == WHvX64RegisterEs);
static_assert(kRegisterCs == WHvX64RegisterCs);
static_assert(kRegisterSs == WHvX64RegisterSs);
static_assert(kRegisterDs == WHvX64RegisterDs);
static_assert(kRegisterFs == WHvX64RegisterFs);
static_assert(kRegisterGs == WHvX64RegisterGs);
static_assert(kRegisterLdtr == WHvX64RegisterLdtr);
static_assert(kRegisterTr == WHvX64RegisterTr);
static_assert(kRegisterIdtr == WHvX64RegisterIdtr);
static_assert(kRegisterGdtr == WHvX64RegisterGdtr);
static_assert(kRegisterCr0 == WHvX64RegisterCr0);
static_assert(kRegisterCr2 == WHvX64RegisterCr2);
static_assert(kRegisterCr3 == WHvX64RegisterCr3);
static_assert(kRegisterCr4 == WHvX64RegisterCr4);
static_assert(kRegisterCr8 == WHvX64RegisterCr8);
static_assert(kRegisterEfer == WHvX64RegisterEfer);
static_assert(kRegisterApicBase == WHvX64RegisterApicBase);
// The bits inside this register and the next three are checked against the platform's bit-fields
// at the end of the file.
static_assert(kRegisterPendingInterruption == WHvRegisterPendingInterruption);
static_assert(kRegisterInterruptState == WHvRegisterInterruptState);
static_assert(kRegisterPendingEvent == WHvRegisterPendingEvent);
static_assert(kRegisterDeliverabilityNotifications == WHvX64RegisterDeliverabilityNotifications);

static_assert(kPendingEventExtInt == WHvX64PendingEventExtInt);

// Both sides are brought to uint32_t, so that enumerators of unrelated types are not compared
// directly. The braces also refuse a constant that does not fit in 32 bits.
static_assert(uint32_t{kExitNone} == uint32_t{WHvRunVpExitReasonNone});
static_assert(uint32_t{kExitMemoryAccess} == uint32_t{WHvRunVpExitReasonMemoryAccess});
static_assert(uint32_t{kExitX64IoPortAccess} == uint32_t{WHvRunVpExitReasonX64IoPortAccess});
static_assert(uint32_t{kExitUnrecoverableException} ==
              uint32_t{WHvRunVpExitReasonUnrecoverableException});
static_assert(uint32_t{kExitInvalidVpRegisterValue} ==
              uint32_t{WHvRunVpExitReasonInvalidVpRegisterValue});
static_assert(uint32_t{kExitUnsupportedFeature} == uint32_t{WHvRunVpExitReasonUnsupportedFeature});
static_assert(uint32_t{kExitX64InterruptWindow} == uint32_t{WHvRunVpExitReasonX64InterruptWindow});
static_assert(uint32_t{kExitX64Halt} == uint32_t{WHvRunVpExitReasonX64Halt});
static_assert(uint32_t{kExitX64ApicEoi} == uint32_t{WHvRunVpExitReasonX64ApicEoi});
static_assert(uint32_t{kExitX64MsrAccess} == uint32_t{WHvRunVpExitReasonX64MsrAccess});
static_assert(uint32_t{kExitX64Cpuid} == uint32_t{WHvRunVpExitReasonX64Cpuid});
static_assert(uint32_t{kExitException} == uint32_t{WHvRunVpExitReasonException});
static_assert(uint32_t{kExitCanceled} == uint32_t{WHvRunVpExitReasonCanceled});

// The three values are 0, 1 and 2, which fit the two-bit access type measured at the end of the
// file.
static_assert(kAccessRead == WHvMemoryAccessRead);
static_assert(kAccessWrite == WHvMemoryAccessWrite);
static_assert(kAccessExecute == WHvMemoryAccessExecute);

// These six values are what the type, destination mode and trigger mode fields of the control word
// take; the fields' positions are tested below.
static_assert(kInterruptTypeFixed == WHvX64InterruptTypeFixed);
static_assert(kInterruptTypeLowestPriority == WHvX64InterruptTypeLowestPriority);
static_assert(kInterruptDestinationPhysical == WHvX64InterruptDestinationModePhysical);
static_assert(kInterruptDestinationLogical == WHvX64InterruptDestinationModeLogical);
static_assert(kInterruptTriggerEdge == WHvX64InterruptTriggerModeEdge);
static_assert(kInterruptTriggerLevel == WHvX64InterruptTriggerModeLevel);

static_assert(kTranslateSuccess == WHvTranslateGvaResultSuccess);
static_assert(kTranslatePageNotPresent == WHvTranslateGvaResultPageNotPresent);
static_assert(kTranslatePrivilegeViolation == WHvTranslateGvaResultPrivilegeViolation);
// Unlike the result codes above, these are flags that may be combined in one request.
static_assert(kTranslateValidateRead == WHvTranslateGvaFlagValidateRead);
static_assert(kTranslateValidateWrite == WHvTranslateGvaFlagValidateWrite);

// Bits the platform declares as bit-fields. The interrupt control word is a
// plain record, read whole:
constexpr interruptControl control = std::bit_cast<interruptControl>(
    WHV_INTERRUPT_CONTROL{0xAB, 0x5, 0x9, 0, 0x11, 0x22});
// Type takes eight bits and the two modes four each, so the word is 0xAB | 0x5 << 8 | 0x9 << 12 =
// 0x95AB. The values all differ, so swapped fields or a wrong shift in our accessors cannot pass.
static_assert(interruptType(control) == 0xAB && interruptDestinationMode(control) == 0x5 &&
              interruptTriggerMode(control) == 0x9 && control.Destination == 0x11 &&
              control.Vector == 0x22);

// The others sit in unions, which cannot be read whole at compile time; each
// field's width is measured instead, and fields of one type are laid out from
// bit 0 in the order declared.
#define WIDTH(type, field)                                \
  [] {                                                    \
    type v{};                                             \
    int w = 0;                                            \
    for (; w < 64; w++) {                                 \
      v.field = uint64_t{1} << w;                         \
      if (v.field == 0) break;                            \
    }                                                     \
    return w;                                             \
  }()

// The position must be from 0 to 63; a larger shift is undefined, and in a constant expression the
// compiler rejects it.
constexpr uint64_t bit(int position) { return uint64_t{1} << position; }

// The emulator status word.
constexpr int kStatusInternal = WIDTH(WHV_EMULATOR_STATUS, EmulationSuccessful);
// Each position is the previous one plus the previous field's width. WIDTH finds a width by
// storing ever higher single bits until one is cut off: in a one-bit field 1 reads back as 1, but
// 2 reads back as 0, so the loop stops at w = 1. The internal failure is thus bit 1 and this one
// bit 2.
constexpr int kStatusIoPort =
    kStatusInternal + WIDTH(WHV_EMULATOR_STATUS, InternalEmulationFailure);
constexpr int kStatusMemory = kStatusIoPort + WIDTH(WHV_EMULATOR_STATUS, IoPortCallbackFailed);
constexpr int kStatusTranslate = kStatusMemory + WIDTH(WHV_EMULATOR_STATUS, MemoryCallbackFailed);
// This flag has no constant to compare, but its width has to be counted for the two positions
// after it to come out right.
constexpr int kStatusNotAligned =
    kStatusTranslate + WIDTH(WHV_EMULATOR_STATUS, TranslateGvaPageCallbackFailed);
constexpr int kStatusGet =
    kStatusNotAligned + WIDTH(WHV_EMULATOR_STATUS, TranslateGvaPageCallbackGpaIsNotAligned);
constexpr int kStatusSet =
    kStatusGet + WIDTH(WHV_EMULATOR_STATUS, GetVirtualProcessorRegistersCallbackFailed);
// bit(n) names only the lowest bit of a field, so it stands for the whole flag only if the field
// is one bit wide.
static_assert(WIDTH(WHV_EMULATOR_STATUS, EmulationSuccessful) == 1 &&
              WIDTH(WHV_EMULATOR_STATUS, SetVirtualProcessorRegistersCallbackFailed) == 1);
static_assert(kEmulationSuccessful == bit(0));
static_assert(kEmulationInternalFailure == bit(kStatusInternal));
static_assert(kEmulationIOPortCallbackFailed == bit(kStatusIoPort));
static_assert(kEmulationMemoryCallbackFailed == bit(kStatusMemory));
static_assert(kEmulationTranslateCallbackFailed == bit(kStatusTranslate));
static_assert(kEmulationGetRegistersCallbackFailed == bit(kStatusGet));
static_assert(kEmulationSetRegistersCallbackFailed == bit(kStatusSet));
// With one-bit fields the positions are 1, 2, 3, 4, 6 and 7, which makes the mask 0xDE. Bit 0, the
// success flag, and bit 5, the alignment flag, lie outside it.
static_assert(kEmulationFailureMask == (bit(kStatusInternal) | bit(kStatusIoPort) |
                                        bit(kStatusMemory) | bit(kStatusTranslate) |
                                        bit(kStatusGet) | bit(kStatusSet)));

// The interrupt registers' low halves: each flag first in its word but the
// notification after the NMI's, and the pending event's type and vector.
static_assert(kPendingInterruptionPending == bit(0) &&
              WIDTH(WHV_X64_PENDING_INTERRUPTION_REGISTER, InterruptionPending) == 1);
static_assert(kInterruptStateShadow == bit(0) &&
              WIDTH(WHV_X64_INTERRUPT_STATE_REGISTER, InterruptShadow) == 1);
// The NMI's flag is one bit wide, so the interrupt window's is bit 1, the value 2.
static_assert(kNotifyInterruptWindow ==
                  bit(WIDTH(WHV_X64_DELIVERABILITY_NOTIFICATIONS_REGISTER, NmiNotification)) &&
              WIDTH(WHV_X64_DELIVERABILITY_NOTIFICATIONS_REGISTER, InterruptNotification) == 1);
static_assert(kPendingEventPending == bit(0) &&
              WIDTH(WHV_X64_PENDING_EXT_INT_EVENT, EventPending) == 1);
static_assert(kPendingEventTypeShift == WIDTH(WHV_X64_PENDING_EXT_INT_EVENT, EventPending));
// The widths are 1, 3 and 4, so the type starts at bit 1 and the vector at bit 8, on a byte
// boundary.
static_assert(kPendingEventVectorShift == kPendingEventTypeShift +
                                              WIDTH(WHV_X64_PENDING_EXT_INT_EVENT, EventType) +
                                              WIDTH(WHV_X64_PENDING_EXT_INT_EVENT, Reserved0));

// A memory access's type in the low two bits of AccessInfo; the instruction
// length in the low four bits of its byte.
static_assert(WIDTH(WHV_MEMORY_ACCESS_INFO, AccessType) == 2);
// Four bits hold up to 15, the longest instruction x86 allows; Cr8 takes the other half of the
// byte.
static_assert(WIDTH(WHV_VP_EXIT_CONTEXT, InstructionLength) == 4);

#undef WIDTH

}  // namespace
}  // namespace whp
