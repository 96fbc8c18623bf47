/*
 * Implements the host file interface over the Win32 API. Paths are widened to UTF-16 for each
 * call, and names coming back are narrowed again. Win32 error codes are folded into errno values,
 * so callers test for the same kinds of failure on each host. The open calls share one helper that
 * wraps a handle in a handleFile, which closes it at the latest when destroyed. The last error is
 * kept per thread and can be overwritten by later calls, so it is read before any clean-up.
 */
#include <windows.h>

#include <cerrno>
#include <cwctype>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/utf16_windows.h"
#include "internal/hostfile/hostfile.h"
#include "internal/fsmeta/fsmeta.h"

namespace hostfile {

const char kSeparator = '\\';

namespace {

// Several codes share one errno: a bad name or drive counts as not found, and a sharing violation
// as access denied. Codes not listed become EIO, so a caller that needs to tell another failure
// apart needs a case here.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Reads the thread's last error, so it must run directly after the failing call, before something
// like CloseHandle can replace it.
base::Error lastErr(std::string_view op, std::string_view path) {
  return base::PathError(op, path, base::Error::FromErrno(errnoOf(GetLastError())));
}

Time timeOf(FILETIME ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  // Signed, because a file time before 1970 lies below the delta.
  int64_t since = static_cast<int64_t>(t) - static_cast<int64_t>(kEpochDelta);
  int64_t sec = since / 10000000;
  int64_t rest = since % 10000000;
  // Division rounds toward zero, so an earlier time leaves a negative remainder. Moving one second
  // over keeps the nanoseconds positive: 100 ns before 1970 gives since = -1, then sec = -1 and
  // rest = 9999999, which is 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return {sec, static_cast<uint32_t>(rest * 100)};
}

// Permissions are derived from the read-only attribute alone: files get 0666 or 0444, directories
// 0777 or 0555.
uint32_t modeOf(DWORD attrs) {
  uint32_t perm = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // Tested before the directory attribute, since a link to a directory carries both. Reported as a
  // directory, it would make RemoveAll walk into the target.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return fsmeta::ModeSymlink | 0777;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return fsmeta::ModeDir | perm | 0111;
  return perm;
}

// Owns the handle. INVALID_HANDLE_VALUE in h_ marks the file as closed.
class handleFile final : public File {
 public:
  handleFile(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  // Callers that need the outcome call Close first; here only the handle matters.
  ~handleFile() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    DWORD n = 0;
    // The count is a 32-bit DWORD. Without the cap a buffer of exactly 4 GiB would be cut to 0 and
    // the result would look like the end of the file.
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    if (!ReadFile(h_, buf.data(), want, &n, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return lastErr("read", name_);
    }
    return static_cast<size_t>(n);
  }

  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      OVERLAPPED ov = {};
      uint64_t at = static_cast<uint64_t>(off) + done;
      // The 64-bit position travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
      // 1.
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
      if (!ReadFile(h_, buf.data() + done, want, &n, &ov)) {
        // A read that starts at or past the end fails with this code instead of giving 0 bytes. It
        // is the normal end here, and what was read so far is returned.
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return lastErr("read", name_);
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  // Goes out in pieces of at most 1 GiB. After an error, pieces already written stay in the file.
  base::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!WriteFile(h_, data.data(), want, &n, nullptr)) return lastErr("write", name_);
      data = data.subspan(n);
    }
    return base::Error();
  }

  base::Error WriteAt(std::span<const uint8_t> data, int64_t off) override {
    uint64_t at = static_cast<uint64_t>(off);
    while (!data.empty()) {
      // A fresh structure each round, since the system also writes its status fields.
      OVERLAPPED ov = {};
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!WriteFile(h_, data.data(), want, &n, &ov)) return lastErr("write", name_);
      data = data.subspan(n);
      // Position and data advance by the same count, so 3 GiB go out as three writes of 1 GiB,
      // each starting where the last one ended.
      at += n;
    }
    return base::Error();
  }

  base::Error Truncate(int64_t size) override {
    // Sets the end of the file directly, where SetEndOfFile would first need the file position
    // moved there.
    FILE_END_OF_FILE_INFO info = {};
    info.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info)) {
      return lastErr("truncate", name_);
    }
    return base::Error();
  }

  base::Result<int64_t> Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) return lastErr("stat", name_);
    return static_cast<int64_t>(size.QuadPart);
  }

  base::Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return base::Error();
    HANDLE h = h_;
    // Marked closed before the call, so the destructor does not close again after a failure, when
    // the same handle value may already stand for something else.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return lastErr("close", name_);
    return base::Error();
  }

  const std::string& Name() const override { return name_; }

 private:
  HANDLE h_;
  std::string name_;
};

bool isSep(char c) { return c == '\\' || c == '/'; }

// The length of the volume prefix: "C:" or "\\server\share".
size_t volumeLen(std::string_view p) {
  // Only the colon is checked, not that a letter stands before it.
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    // Skips the server, one separator and the share: for "\\host\share\x" i stops at 12, just
    // before the last separator. A path that ends earlier counts whole as volume.
    size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i < p.size()) ++i;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  return 0;
}

// Sharing all three kinds of access lets others read, write, rename or delete the file while it is
// open here. The backup flag is what allows a directory to be opened at all.
base::Result<std::unique_ptr<File>> open(const std::string& path, DWORD access, DWORD creation) {
  HANDLE h = CreateFileW(base::Widen(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         creation, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErr("open", path);
  return std::unique_ptr<File>(new handleFile(h, path));
}

}  // namespace

bool IsAbs(std::string_view path) {
  size_t v = volumeLen(path);
  if (v == 0) return false;
  if (path[1] != ':') return true;  // UNC
  // "C:x" is relative to the current directory of drive C, so a separator must follow the colon.
  return path.size() > 2 && isSep(path[2]);
}

// The volume is set aside, so ".." can never remove it. "C:\a\..\..\b" gives "C:\b", since ".." at
// a root is dropped, while the relative "a\..\..\b" keeps what it cannot resolve and gives "..\b".
std::string Clean(std::string_view path) {
  size_t v = volumeLen(path);
  std::string vol(path.substr(0, v));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(v);
  const bool rooted = !rest.empty() && isSep(rest.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view elem = rest.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that was kept must not be cancelled by the next one, or "..\.." would come out as
      // the current directory.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// A bare "C:" also gets a separator, so joining it with "x" gives "C:\x", a path from the drive's
// root. Slashes already inside a and b are left alone.
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && !isSep(out.back())) out += '\\';
  out += b;
  return out;
}

std::string Dir(std::string_view path) {
  size_t v = volumeLen(path);
  size_t i = path.size();
  while (i > v && !isSep(path[i - 1])) --i;
  if (i == 0) return ".";
  // Strips the separators that end the directory part but leaves the one right after the volume:
  // "C:\a\b" gives "C:\a", while "C:\a" gives "C:\" and not the drive-relative "C:".
  size_t end = i;
  while (end > v + 1 && isSep(path[end - 1])) --end;
  return std::string(path.substr(0, end));
}

// The attribute query describes a link itself and does not follow it. Size stays 0 for
// directories.
base::Result<Info> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(base::Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return lastErr("lstat", path);
  }
  Info info;
  info.Mode = modeOf(data.dwFileAttributes);
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    info.Size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
  }
  info.ModTime = timeOf(data.ftLastWriteTime);
  return info;
}

// Asks for no access rights, so metadata can be read even where the contents may not be. The
// backup flag is needed to open directories.
base::Result<Info> Stat(const std::string& path) {
  // Opening the path follows links, as this query must.
  HANDLE h = CreateFileW(base::Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErr("stat", path);
  BY_HANDLE_FILE_INFORMATION data;
  bool ok = GetFileInformationByHandle(h, &data);
  // The error is captured before CloseHandle runs, which could change it.
  base::Result<Info> out = ok ? base::Result<Info>(Info{}) : base::Result<Info>(lastErr("stat", path));
  CloseHandle(h);
  if (!ok) return out;
  out->Mode = modeOf(data.dwFileAttributes);
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    out->Size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  }
  out->ModTime = timeOf(data.ftLastWriteTime);
  return out;
}

base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(base::Widen(Join(path, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    // No entry matched at all, as in an empty drive root, which has no "." or ".." entries. A
    // missing directory gives ERROR_PATH_NOT_FOUND and stays an error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();
    return lastErr("open", path);
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name(fd.cFileName);
    // continue in a do loop goes to the condition, so the search still moves on.
    if (name == L"." || name == L"..") continue;
    names.push_back(base::Narrow(name));
  } while (FindNextFileW(h, &fd));
  // Taken before FindClose can change it. ERROR_NO_MORE_FILES is the normal end; other codes mean
  // the list is incomplete, and it is not returned.
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) {
    return base::PathError("readdirent", path, base::Error::FromErrno(errnoOf(err)));
  }
  return names;
}

base::Result<std::string> Readlink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target =
      std::filesystem::read_symlink(std::filesystem::path(base::Widen(path)), ec);
  if (ec) {
    // The library maps a system code to an errno-style condition where it knows one; otherwise
    // EINVAL stands in.
    std::error_condition cond = ec.default_error_condition();
    int errnum = cond.category() == std::generic_category() ? cond.value() : EINVAL;
    return base::PathError("readlink", path, base::Error::FromErrno(errnum));
  }
  return base::Narrow(target.native());
}

base::Error MkdirAll(const std::string& path) {
  DWORD attrs = GetFileAttributesW(base::Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Error();
    return base::PathError("mkdir", path, base::Error::FromErrno(ENOTDIR));
  }
  std::string parent = Dir(path);
  // A parent no longer than its volume plus one separator is a root and is not made: for "C:\a"
  // the parent "C:\" has length 3, which is not above 2 + 1.
  if (parent != path && parent != "." && parent.size() > volumeLen(parent) + 1) {
    if (base::Error err = MkdirAll(parent)) return err;
  }
  if (!CreateDirectoryW(base::Widen(path).c_str(), nullptr)) {
    // Another process may have made it since the look-up above.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return base::Error();
    return lastErr("mkdir", path);
  }
  return base::Error();
}

base::Error MkdirPrivate(const std::string& path) { return MkdirAll(path); }

base::Error CheckPrivateDir(const std::string& path) {
  base::Result<Info> info = Lstat(path);
  if (!info) return info.error();
  // Lstat reports a link as a link, so one that leads to a folder is refused too.
  if (!info->IsDir() || info->IsSymlink()) return base::Errorf("%s is not a folder", path);
  return base::Error();
}

base::Error Rename(const std::string& from, const std::string& to) {
  // Without the flag an existing target makes the move fail. Copying is not allowed for, so a move
  // to another volume fails as well.
  if (!MoveFileExW(base::Widen(from).c_str(), base::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return base::Errorf("rename %s %s: %w", from, to,
                        base::Error::FromErrno(errnoOf(GetLastError())));
  }
  return base::Error();
}

// DeleteFileW refuses directories and links made as directories; for such links RemoveAll turns to
// RemoveDir.
base::Error Remove(const std::string& path) {
  if (!DeleteFileW(base::Widen(path).c_str())) return lastErr("remove", path);
  return base::Error();
}

base::Error RemoveDir(const std::string& path) {
  if (!RemoveDirectoryW(base::Widen(path).c_str())) return lastErr("remove", path);
  return base::Error();
}

base::Error Symlink(const std::string& target, const std::string& path) {
  // Unprivileged creation works where developer mode is on; elsewhere the
  // call fails and says so.
  constexpr DWORD kAllowUnprivileged = 0x2;
  std::wstring wtarget = base::Widen(target);
  // The target is stored as text and resolved later by the system, whose separator is the
  // backslash.
  for (wchar_t& c : wtarget) {
    if (c == L'/') c = L'\\';
  }
  if (!CreateSymbolicLinkW(base::Widen(path).c_str(), wtarget.c_str(), kAllowUnprivileged)) {
    return lastErr("symlink", path);
  }
  return base::Error();
}

namespace {

// Held open without delete sharing, the file cannot be renamed or removed
// while pinned, so its canonical path keeps naming it.
class handlePin final : public Pinned {
 public:
  // Takes over h, which the destructor closes.
  handlePin(HANDLE h, std::string real, bool dir) : h_(h), real_(std::move(real)), dir_(dir) {}
  ~handlePin() override { ::CloseHandle(h_); }
  const std::string& Path() const override { return real_; }
  const std::string& RealPath() const override { return real_; }
  bool IsDir() const override { return dir_; }

 private:
  HANDLE h_;
  std::string real_;
  bool dir_;
};

// "\\?\C:\x" as C:\x and "\\?\UNC\host\share\x" as \\host\share\x.
std::string dosPath(std::wstring p) {
  // The longer prefix is tested first, because it also starts with the shorter one and would
  // otherwise come out as "UNC\host\share\x".
  if (p.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + base::Narrow(p.substr(8));
  if (p.starts_with(L"\\\\?\\")) return base::Narrow(p.substr(4));
  return base::Narrow(p);
}

base::Result<std::string> finalPath(HANDLE h, std::string_view path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastErr("resolve", path);
    // On success n leaves out the terminator and is below the buffer size. Otherwise it is the
    // size needed, and the loop asks again, since the path may have changed in between.
    if (n < buf.size()) {
      buf.resize(n);
      return dosPath(buf);
    }
    buf.resize(n + 1);
  }
}

}  // namespace

base::Result<std::unique_ptr<Pinned>> Pin(const std::string& path) {
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErr("open", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    // Built before the handle is closed, while the last error still belongs to the failed query.
    base::Error err = lastErr("stat", path);
    ::CloseHandle(h);
    return err;
  }
  base::Result<std::string> real = finalPath(h, path);
  if (!real) {
    ::CloseHandle(h);
    return real.error();
  }
  // From here the pin owns the handle; the failure paths above have to close it themselves.
  return std::unique_ptr<Pinned>(
      new handlePin(h, std::move(*real), (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0));
}

bool PathWithin(const std::string& path, const std::string& dir) {
  // Compares without regard to case, so "C:\Data" and "c:\data" match.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::towlower(static_cast<unsigned char>(a[i])) != std::towlower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  // dir must not be empty, as back() is called on it below. Trailing backslashes are trimmed, but
  // the three characters of a root such as "C:\" are kept.
  std::string d = dir;
  while (d.size() > 3 && d.back() == '\\') d.pop_back();
  if (same(path, d)) return true;
  // Ending the prefix in a separator keeps "C:\ab" out of "C:\a"; a root already ends in one.
  std::string prefix = d.back() == '\\' ? d : d + "\\";
  return path.size() > prefix.size() && same(std::string_view(path).substr(0, prefix.size()), prefix);
}

base::Result<std::unique_ptr<File>> OpenRead(const std::string& path) {
  return open(path, GENERIC_READ, OPEN_EXISTING);
}

base::Result<std::unique_ptr<File>> OpenWrite(const std::string& path, bool append) {
  // Append access without general write access makes the system put each write at the end of the
  // file. OPEN_ALWAYS keeps an existing file, whereas CREATE_ALWAYS below empties it.
  if (append) return open(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  return open(path, GENERIC_WRITE, CREATE_ALWAYS);
}

base::Result<std::unique_ptr<File>> CreateNew(const std::string& path) {
  // CREATE_NEW checks and creates in one step; a taken name comes back as EEXIST, which CreateTemp
  // relies on.
  return open(path, GENERIC_WRITE, CREATE_NEW);
}

base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    uint32_t r = 0;
    if (base::Error err = base::FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r),
                                                              sizeof r))) {
      return err;
    }
    std::string name = Join(dir, std::string(prefix) + std::to_string(r));
    base::Result<std::unique_ptr<File>> f = open(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    // Only a taken name leads to another number. Success, other errors and the 10001st attempt
    // return what open gave.
    if (f || attempt >= 10000 || !base::Is(f.error(), base::ErrExist)) return f;
  }
}

}  // namespace hostfile
