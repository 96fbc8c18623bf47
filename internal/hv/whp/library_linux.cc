/*
 * Wraps the dynamic loader: Load opens an absolute path and gives the handle to a new Library,
 * Find looks names up through it, and the destructor closes it, so an address from Find may be
 * used only while its Library lives. Loader failures carry dlerror's text. SystemMessage works on
 * numbers instead, choosing the text by the code's range: plain errno values, two tagged errno
 * ranges, then a few fixed codes.
 */
#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/hv/whp/abi.h"
#include "internal/hv/whp/library.h"

#ifndef QZVM_KVMWHP_LIBRARY
#error "the build names the KVM platform library's path in QZVM_KVMWHP_LIBRARY"
#endif

namespace whp {

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

base::Result<std::unique_ptr<Library>> Library::Load(const std::string& file) {
  // A bare name would be searched along LD_LIBRARY_PATH and the cache.
  if (file.empty() || file[0] != '/') {
    return base::Errorf("load library %q: not an absolute path", file);
  }
  // Clears an older error, so the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return base::Errorf("load library %q: %s", file, why != nullptr ? why : "unknown error");
  }
  return std::unique_ptr<Library>(new Library(handle, file));
}

base::Result<void*> Library::Find(const std::string& procedure) const {
  dlerror();
  void* address = dlsym(handle_, procedure.c_str());
  // A symbol that exists with a null address also fails; dlerror then has no text, hence the
  // fallback.
  if (address == nullptr) {
    const char* why = dlerror();
    return base::Errorf("find procedure %s in %q: %s", procedure, file_,
                        why != nullptr ? why : "null address");
  }
  return address;
}

LibraryFiles SystemLibraries() {
  return LibraryFiles{QZVM_KVMWHP_LIBRARY, QZVM_KVMWHP_LIBRARY, QZVM_KVMWHP_LIBRARY};
}

uint32_t LastSystemError() { return static_cast<uint32_t>(errno); }

std::string SystemMessage(uint32_t code) {
  // Plain small codes are the system's own error numbers, as on Windows.
  if (code > 0 && code < 0x10000) return base::Error::FromErrno(static_cast<int>(code)).message();
  // The upper half names the range and the lower half carries the errno: kFacilityErrno | 2 gives
  // errno 2's text.
  if ((code & 0xFFFF0000u) == kFacilityErrno) {
    return base::Error::FromErrno(static_cast<int>(code & 0xFFFF)).message();
  }
  if ((code & 0xFFFF0000u) == kFacilityKVMDevice) {
    return "open /dev/kvm: " + base::Error::FromErrno(static_cast<int>(code & 0xFFFF)).message();
  }
  switch (code) {
    case kErrFail: return "Unspecified error";
    case kErrNotImplemented: return "Not implemented";
    case kErrPointer: return "Invalid pointer";
    case kErrUnexpected: return "Catastrophic failure";
    case kErrHandle: return "The handle is invalid.";
    case kErrOutOfMemory: return "Not enough memory resources are available to complete this operation.";
    case kErrInvalidArg: return "The parameter is incorrect.";
    default: return "";
  }
}

}  // namespace whp
