/*
 * Resolves hypervisor procedures on first use and turns platform error codes into base::Error.
 * find looks in a table of atomic addresses, and on a miss takes the lock, loads the owning
 * library if needed and stores the address for later callers. Libraries stay held by the Platform,
 * which keeps the stored addresses usable.
 */
#include "internal/hv/whp/platform.h"

#include "internal/base/format.h"

namespace whp {

namespace {

// LibraryFiles' order.
enum class lib : size_t { platform, emulation, kernel };

struct ProcInfo {
  const char* name;
  size_t library;
};

// find indexes this table by Proc, so its order must match that enum's.
constexpr std::array<ProcInfo, kProcCount> kProcs = {{
#define QZVM_WHP_PROC_INFO(proc, name, library) {#name, static_cast<size_t>(lib::library)},
    QZVM_WHP_PROCEDURES(QZVM_WHP_PROC_INFO)
#undef QZVM_WHP_PROC_INFO
}};

std::string messageOrNumber(uint32_t code) {
  std::string text = SystemMessage(code);
  if (text.empty()) return base::Sprintf("winapi error #%d", static_cast<int32_t>(code));
  return text;
}

}  // namespace

base::Error callHRESULT(hresult hr) {
  if (!failed(hr)) return base::Error();
  return base::Errorf("HRESULT 0x%08x: %s", hr, messageOrNumber(hr));
}

base::Error lastSystemError() { return base::Error::New(messageOrNumber(LastSystemError())); }

std::shared_ptr<Platform> Platform::System() {
  // Built once, on the first call, even when several threads arrive together.
  static const std::shared_ptr<Platform> system = std::make_shared<Platform>(SystemLibraries());
  return system;
}

// Called with mu_ held. A failed load stores nothing, so the next call tries again.
base::Result<Library*> Platform::library(size_t index) {
  if (!libraries_[index]) {
    const std::string& file =
        index == 0 ? files_.platform : index == 1 ? files_.emulation : files_.kernel;
    auto loaded = Library::Load(file);
    if (!loaded) return loaded.error();
    libraries_[index] = std::move(*loaded);
  }
  return libraries_[index].get();
}

base::Result<void*> Platform::find(Proc p) {
  size_t index = static_cast<size_t>(p);
  // Interrupt requests and runs come often and from several threads: the found
  // address is read without the lock.
  if (void* known = procs_[index].load(std::memory_order_acquire)) return known;
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have stored the address while this one waited for the lock.
  if (void* known = procs_[index].load(std::memory_order_acquire)) return known;
  auto lib = library(kProcs[index].library);
  if (!lib) return lib.error();
  auto address = (*lib)->Find(kProcs[index].name);
  if (!address) return address.error();
  // Pairs with the acquire loads: a thread that sees the address also sees the library's loading
  // completed.
  procs_[index].store(*address, std::memory_order_release);
  return *address;
}

}  // namespace whp
