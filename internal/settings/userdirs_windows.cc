/*
 * Looks up the cache and temporary directories through the wide Win32 calls and narrows the
 * results.
 */
#include <windows.h>

#include <string>

#include "internal/base/utf16_windows.h"
#include "internal/settings/settings.h"

namespace settings {

std::string UserCacheDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"LocalAppData", buf, MAX_PATH + 1);
  // When buf is too small, n is the size needed and buf holds no path.
  if (n == 0 || n > MAX_PATH) return "";
  return base::Narrow(std::wstring_view(buf, n));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  // GetTempPath ends in a separator.
  while (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
  return base::Narrow(std::wstring_view(buf, n));
}

}  // namespace settings
