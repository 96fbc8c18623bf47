/*
 * Looks processes up by id through Win32 process handles.
 */
#include <windows.h>

#include "internal/base/process.h"

namespace base {

int64_t CurrentProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFF) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  // An exited process can still be opened while other handles to it remain; its handle is then
  // signalled, so the zero wait does not time out.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

}  // namespace base
