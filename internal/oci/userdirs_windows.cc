/*
 * Fetches the cache and temporary directories from the Windows API as UTF-16 and returns them as
 * UTF-8 through one shared conversion.
 */
#include <windows.h>

#include <string>

#include "internal/oci/userdirs.h"

namespace oci {

namespace {

std::string narrow(const wchar_t* w, int len) {
  if (len <= 0) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

std::string userCacheDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"LocalAppData", buf, MAX_PATH + 1);
  // Zero covers an unset or empty variable; a value too long for buf returns the size needed,
  // which exceeds MAX_PATH.
  if (n == 0 || n > MAX_PATH) return "";
  return narrow(buf, static_cast<int>(n));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  // GetTempPath ends in a separator.
  while (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
  return narrow(buf, static_cast<int>(n));
}

}  // namespace oci
