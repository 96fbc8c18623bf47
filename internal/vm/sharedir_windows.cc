#include <windows.h>

#include <cwctype>

#include "internal/base/format.h"
#include "internal/base/utf16_windows.h"
#include "internal/vm/sharedir.h"

namespace vm {
namespace {

// Holding the folder open without delete sharing keeps it from being renamed
// or removed while the share lasts.
class windowsDir final : public sharedDir {
 public:
  windowsDir(HANDLE h, std::string real) : h_(h), real_(std::move(real)) {}
  ~windowsDir() override { ::CloseHandle(h_); }
  const std::string& Path() const override { return real_; }
  const std::string& RealPath() const override { return real_; }

 private:
  HANDLE h_;
  std::string real_;
};

base::Error lastError(std::string_view op, std::string_view path) {
  return base::PathError(op, path, base::Errorf("Windows error %d", static_cast<int>(::GetLastError())));
}

// "\\?\C:\x" as C:\x and "\\?\UNC\host\share\x" as \\host\share\x.
std::string dosPath(std::wstring p) {
  if (p.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + base::Narrow(p.substr(8));
  if (p.starts_with(L"\\\\?\\")) return base::Narrow(p.substr(4));
  return base::Narrow(p);
}

base::Result<std::string> finalPath(HANDLE h, std::string_view path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError("resolve", path);
    if (n < buf.size()) {
      buf.resize(n);
      return dosPath(buf);
    }
    buf.resize(n + 1);
  }
}

HANDLE openDir(const std::string& path) {
  return ::CreateFileW(base::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

base::Result<openedDir> openSharedDir(const std::string& source) {
  HANDLE h = openDir(source);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", source);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return openedDir{};
  }
  base::Result<std::string> real = finalPath(h, source);
  if (!real) {
    ::CloseHandle(h);
    return real.error();
  }
  return openedDir{std::make_shared<windowsDir>(h, *real)};
}

base::Result<std::string> canonicalDir(const std::string& path) {
  HANDLE h = openDir(path);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  base::Result<std::string> real = finalPath(h, path);
  ::CloseHandle(h);
  return real;
}

bool isHostRoot(const std::string& canonical) {
  std::string p = canonical;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.size() == 2 && p[1] == ':') return true;
  if (!p.starts_with("\\\\")) return false;
  // \\host\share: two elements after the leading pair.
  size_t sep = p.find('\\', 2);
  return sep != std::string::npos && p.find('\\', sep + 1) == std::string::npos;
}

bool pathWithin(const std::string& path, const std::string& dir) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::towlower(static_cast<unsigned char>(a[i])) != std::towlower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  std::string d = dir;
  while (d.size() > 3 && d.back() == '\\') d.pop_back();
  if (same(path, d)) return true;
  std::string prefix = d.back() == '\\' ? d : d + "\\";
  return path.size() > prefix.size() && same(std::string_view(path).substr(0, prefix.size()), prefix);
}

}  // namespace vm
