/*
 * Wraps the Windows loader: Load and Find keep the module handle in a Library that frees it on
 * destruction, so found addresses are good only during its life. Both report failures through
 * lastErrorText, which reads the thread's error code and has SystemMessage turn it into text.
 */
#include <windows.h>

#include "internal/base/format.h"
#include "internal/base/utf16_windows.h"
#include "internal/hv/whp/library.h"

namespace whp {

namespace {

std::string lastErrorText() {
  // Read first, since later system calls may replace the thread's error code.
  uint32_t code = GetLastError();
  std::string text = SystemMessage(code);
  // The number is printed signed: 0x80070005 shows as -2147024891.
  if (text.empty()) return base::Sprintf("winapi error #%d", static_cast<int32_t>(code));
  return text;
}

}  // namespace

Library::~Library() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

base::Result<std::unique_ptr<Library>> Library::Load(const std::string& file) {
  HMODULE module = LoadLibraryExW(base::Widen(file).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return base::Errorf("load library %q: %s", file, lastErrorText());
  return std::unique_ptr<Library>(new Library(module, file));
}

base::Result<void*> Library::Find(const std::string& procedure) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), procedure.c_str());
  if (address == nullptr) {
    return base::Errorf("find procedure %s in %q: %s", procedure, file_, lastErrorText());
  }
  return reinterpret_cast<void*>(address);
}

LibraryFiles SystemLibraries() {
  return LibraryFiles{"winhvplatform.dll", "winhvemulation.dll", "kernel32.dll"};
}

uint32_t LastSystemError() { return GetLastError(); }

std::string SystemMessage(uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own memory in buffer, hence the cast
  // of buffer's address. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "";
  std::string text = base::Narrow(std::wstring_view(buffer, n));
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace whp
