// Windows host files beneath a root folder. Each element is opened relative to
// the handle of the folder before it (NtCreateFile with a root directory), with
// FILE_OPEN_REPARSE_POINT, so a swapped element is seen on the handle itself and
// no name is resolved twice. Every reparse point counts as a link: symbolic
// links, junctions and whatever else a filter puts there.
#include "internal/hostfs/hostfs.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/utf16_windows.h"
#include "internal/fsmeta/fsmeta.h"

extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                    FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
NTSTATUS NTAPI NtSetInformationFile(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
}

namespace hostfs {
namespace {

constexpr FILE_INFORMATION_CLASS kFileDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(1);
constexpr FILE_INFORMATION_CLASS kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr DWORD kTagSymlink = 0xA000000C;
constexpr DWORD kTagMountPoint = 0xA0000003;
constexpr DWORD kTagLxSymlink = 0xA000001D;
constexpr DWORD kSymlinkRelative = 1;
constexpr DWORD kFsctlGetReparsePoint = 0x000900A8;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

// The host-error table of the filesystem backends, from Windows codes to the C
// runtime's numbers (LinuxErrno takes them on from there).
int errnoOfCode(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_SUPPORTED: return ENOSYS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY: return EEXIST;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_TIMEOUT: return ETIMEDOUT;
    default: return EIO;
  }
}

int errnoOfStatus(NTSTATUS st) { return errnoOfCode(RtlNtStatusToDosError(st)); }

std::string joinPath(std::string_view root, std::string_view rel) {
  std::string p(root);
  if (rel.empty()) return p;
  if (p.empty() || (p.back() != '\\' && p.back() != '/')) p += '\\';
  for (char c : rel) p += c == '/' ? '\\' : c;
  return p;
}

base::Error pathErr(std::string_view op, std::string_view root, std::string_view rel, int e) {
  return base::PathError(op, joinPath(root, rel), base::Error::FromErrno(e));
}

// An element must name one entry of its folder as it stands: "\" would split
// it, ":" would reach a stream of it and the wildcards would widen the check of
// the folder's listing below.
bool validElement(std::string_view e) {
  if (e.empty() || e == "." || e == "..") return false;
  return e.find_first_of("\\:*?\"<>|") == std::string_view::npos;
}

// Splits rel into its elements; false when one is not acceptable.
bool splitRel(std::string_view rel, std::vector<std::wstring>& out) {
  if (rel.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = rel.find('/', start);
    std::string_view e = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (!validElement(e)) return false;
    out.push_back(base::Widen(e));
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Time timeFromFiletime(LARGE_INTEGER t) {
  // 100-ns intervals since 1601-01-01.
  constexpr int64_t kEpochDelta = 116444736000000000ll;
  int64_t v = t.QuadPart - kEpochDelta;
  int64_t sec = v / 10000000;
  int64_t rest = v % 10000000;
  if (rest < 0) {
    rest += 10000000;
    sec--;
  }
  return {sec, static_cast<uint32_t>(rest) * 100};
}

LARGE_INTEGER filetimeFromTime(Time t) {
  LARGE_INTEGER v;
  v.QuadPart = t.Sec * 10000000 + t.Nsec / 100 + 116444736000000000ll;
  return v;
}

// Windows keeps no permission bits: folders show 0755, files 0755 (programs in
// a shared folder must run in the guest) or 0555 when read-only.
uint32_t modeFromAttributes(DWORD attrs, bool link) {
  if (link) return fsmeta::ModeSymlink | 0777;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return fsmeta::ModeDir | 0755;
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0555 : 0755;
}

NTSTATUS ntOpen(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                ULONG options, ULONG attrs, Handle& out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE h = nullptr;
  NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr, attrs,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                             options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                             nullptr, 0);
  if (NT_SUCCESS(st)) out = Handle(h);
  return st;
}

struct Entry {
  DWORD attrs = 0;
  bool link = false;
  // The handle holds the link itself, not what it names.
  bool linkOnHandle = false;
  FileInfo info;
};

// Wine shows a link to a folder as the folder on its handle and marks it a
// reparse point only in the listing of the folder that holds it.
bool listedAsLink(HANDLE dir, const std::wstring& name) {
  Handle list;
  if (!NT_SUCCESS(ntOpen(dir, L"", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, 0, list))) {
    return false;
  }
  alignas(8) unsigned char buf[sizeof(FILE_DIRECTORY_INFORMATION) + 520 * sizeof(wchar_t)];
  UNICODE_STRING mask;
  mask.Buffer = const_cast<PWSTR>(name.c_str());
  mask.Length = mask.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io;
  NTSTATUS st = NtQueryDirectoryFile(list.get(), nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                     kFileDirectoryInformation, TRUE, &mask, TRUE);
  if (!NT_SUCCESS(st)) return false;
  auto* d = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buf);
  return (d->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The status of an open element; dir and name say where it was found.
base::Result<Entry> entryOf(HANDLE h, HANDLE dir, const std::wstring& name) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return base::Error::FromErrno(errnoOfCode(GetLastError()));
  }
  Entry e;
  e.attrs = basic.FileAttributes;
  e.link = e.linkOnHandle = (e.attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!e.link && (e.attrs & FILE_ATTRIBUTE_DIRECTORY) && dir != nullptr) e.link = listedAsLink(dir, name);
  e.info.Mode = modeFromAttributes(e.attrs, e.link);
  e.info.Size = standard.Directory ? 0 : static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  e.info.ModTime = timeFromFiletime(basic.LastWriteTime);
  return e;
}

// The root folder itself, through a link when the root path is one (the root
// is the caller's choice). Returns the handle or an errno.
int openRoot(std::string_view root, Handle& out) {
  if (root.empty()) return ENOENT;
  HANDLE h = CreateFileW(base::Widen(root).c_str(),
                         FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errnoOfCode(GetLastError());
  out = Handle(h);
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return errnoOfCode(GetLastError());
  }
  return standard.Directory ? 0 : ENOTDIR;
}

}  // namespace

struct RootAccess {
  // The root's handle, opened now if it is not yet; an errno when it cannot
  // be. It stays the Root's: callers never close it.
  static int handle(const Root& r, HANDLE& out) {
    intptr_t held = r.handle_.load(std::memory_order_acquire);
    if (held == Root::kNotOpen) {
      Handle h;
      if (int e = openRoot(r.path_, h)) return e;
      const intptr_t mine = reinterpret_cast<intptr_t>(h.get());
      if (r.handle_.compare_exchange_strong(held, mine, std::memory_order_acq_rel)) {
        held = reinterpret_cast<intptr_t>(h.release());
      }
      // Otherwise another call opened it first; theirs is the one kept.
    }
    out = reinterpret_cast<HANDLE>(held);
    return 0;
  }
};

Root::~Root() {
  intptr_t held = handle_.load(std::memory_order_acquire);
  if (held != kNotOpen) CloseHandle(reinterpret_cast<HANDLE>(held));
}

namespace {

// A path beneath the root, resolved up to its last element: the folder that
// holds it is open, and no element on the way was a link.
struct Resolved {
  HANDLE root = nullptr;  // the Root's
  Handle parent;          // empty when the path is the root itself
  std::wstring last;
  HANDLE dir() const { return parent.get() != nullptr ? parent.get() : root; }
};

int resolveParent(const Root& root, std::string_view rel, Resolved& r) {
  std::vector<std::wstring> elems;
  if (!splitRel(rel, elems)) return EINVAL;
  if (int e = RootAccess::handle(root, r.root)) return e;
  if (elems.empty()) return 0;
  r.last = std::move(elems.back());
  elems.pop_back();
  for (const std::wstring& name : elems) {
    Handle next;
    NTSTATUS st = ntOpen(r.dir(), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN, 0, 0, next);
    if (!NT_SUCCESS(st)) return errnoOfStatus(st);
    auto e = entryOf(next.get(), r.dir(), name);
    if (!e) return e.error().Errno();
    if (e->link) return ELOOP;
    if (!(e->attrs & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    r.parent = std::move(next);
  }
  return 0;
}

// Opens the last element of a resolved path (the root itself when there is
// none) and reads its status.
int openLast(const Resolved& r, ACCESS_MASK access, ULONG disposition, ULONG options, ULONG attrs,
             Handle& out, Entry& entry) {
  NTSTATUS st = ntOpen(r.dir(), r.last, access, disposition, options, attrs, out);
  if (!NT_SUCCESS(st)) return errnoOfStatus(st);
  auto e = entryOf(out.get(), r.last.empty() ? nullptr : r.dir(), r.last);
  if (!e) return e.error().Errno();
  entry = *e;
  return 0;
}

// A change meant for a link itself that would reach what the link names: the
// handle of a link seen only in its folder's listing is its target's.
int changesTarget(const Entry& e) { return e.link && !e.linkOnHandle ? ENOTSUP : 0; }

// Opens rel itself, its own status beside it. A link there is opened as the
// link when linkOK, and is ELOOP otherwise.
int openRel(const Root& root, std::string_view rel, ACCESS_MASK access, ULONG disposition,
            ULONG options, ULONG attrs, bool linkOK, Handle& out, Entry& entry) {
  Resolved r;
  if (int e = resolveParent(root, rel, r)) return e;
  if (int e = openLast(r, access, disposition, options, attrs, out, entry)) return e;
  if (entry.link && !linkOK) return ELOOP;
  return 0;
}

base::Error setInfo(HANDLE h, FILE_INFO_BY_HANDLE_CLASS cls, void* data, DWORD size) {
  if (SetFileInformationByHandle(h, cls, data, size)) return base::Error();
  return base::Error::FromErrno(errnoOfCode(GetLastError()));
}

base::Error setEndOfFile(HANDLE h, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return base::Error::FromErrno(EFBIG);
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return setInfo(h, FileEndOfFileInfo, &eof, sizeof eof);
}

// Removes the entry behind h, read-only or not, as Linux would.
base::Error deleteOpen(HANDLE h, DWORD attrs) {
  FILE_DISPOSITION_INFO del{TRUE};
  base::Error err = setInfo(h, FileDispositionInfo, &del, sizeof del);
  if (!err || !(attrs & FILE_ATTRIBUTE_READONLY)) return err;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = (attrs & ~FILE_ATTRIBUTE_READONLY) ? (attrs & ~FILE_ATTRIBUTE_READONLY)
                                                             : FILE_ATTRIBUTE_NORMAL;
  if (setInfo(h, FileBasicInfo, &basic, sizeof basic)) return err;
  return setInfo(h, FileDispositionInfo, &del, sizeof del);
}

std::string linkText(std::wstring_view w, bool relative) {
  std::string t = base::Narrow(w);
  if (relative) std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

// The target text of a reparse point's data, or an errno.
int parseReparse(const unsigned char* buf, DWORD n, std::string& out) {
  if (n < 8) return EIO;
  DWORD tag;
  std::memcpy(&tag, buf, 4);
  const unsigned char* data = buf + 8;
  DWORD len = n - 8;
  if (tag == kTagLxSymlink) {
    if (len < 4) return EIO;
    out.assign(reinterpret_cast<const char*>(data + 4), len - 4);
    return 0;
  }
  if (tag != kTagSymlink && tag != kTagMountPoint) return EINVAL;
  uint16_t f[4];
  if (len < 8) return EIO;
  std::memcpy(f, data, 8);
  DWORD flags = 0;
  size_t pathStart = 8;
  if (tag == kTagSymlink) {
    if (len < 12) return EIO;
    std::memcpy(&flags, data + 8, 4);
    pathStart = 12;
  }
  auto name = [&](uint16_t off, uint16_t size) -> std::wstring {
    if (pathStart + off + size > len) return {};
    std::wstring w(size / sizeof(wchar_t), L'\0');
    std::memcpy(w.data(), data + pathStart + off, w.size() * sizeof(wchar_t));
    return w;
  };
  std::wstring text = name(f[2], f[3]);  // the name as it was given
  if (text.empty()) {
    text = name(f[0], f[1]);
    if (text.rfind(L"\\??\\", 0) == 0) text.erase(0, 4);
  }
  out = linkText(text, tag == kTagSymlink && (flags & kSymlinkRelative));
  return 0;
}

}  // namespace

Time Now() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  LARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = static_cast<LONG>(ft.dwHighDateTime);
  return timeFromFiletime(v);
}

File::~File() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

OVERLAPPED at(uint64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(off);
  ov.OffsetHigh = static_cast<DWORD>(off >> 32);
  return ov;
}

constexpr DWORD kChunk = 1u << 30;

}  // namespace

base::Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t off) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED ov = at(off + done);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, kChunk));
    if (!ReadFile(h, buf.data() + done, want, &n, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return base::PathError("read", path_, base::Error::FromErrno(errnoOfCode(GetLastError())));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {

// Writes all of data at off, or at the end of the file when off is absent.
base::Result<size_t> writeAll(HANDLE h, const std::string& path, std::span<const uint8_t> data,
                              std::optional<uint64_t> off) {
  size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED ov = at(off ? *off + done : 0);
    // Both offset halves all ones: at the end of the file, in one step.
    if (!off) ov.Offset = ov.OffsetHigh = 0xFFFFFFFF;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, kChunk));
    if (!WriteFile(h, data.data() + done, want, &n, &ov)) {
      return base::PathError("write", path, base::Error::FromErrno(errnoOfCode(GetLastError())));
    }
    done += n;
  }
  return done;
}

}  // namespace

base::Result<size_t> File::WriteAt(std::span<const uint8_t> data, uint64_t off) {
  return writeAll(reinterpret_cast<HANDLE>(handle_), path_, data, off);
}

base::Result<size_t> File::Append(std::span<const uint8_t> data) {
  return writeAll(reinterpret_cast<HANDLE>(handle_), path_, data, std::nullopt);
}

base::Error File::Truncate(uint64_t size) {
  if (base::Error err = setEndOfFile(reinterpret_cast<HANDLE>(handle_), size)) {
    return base::PathError("truncate", path_, err);
  }
  return base::Error();
}

base::Error File::Sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    return base::PathError("sync", path_, base::Error::FromErrno(errnoOfCode(GetLastError())));
  }
  return base::Error();
}

base::Result<FileInfo> File::Stat() {
  auto e = entryOf(reinterpret_cast<HANDLE>(handle_), nullptr, L"");
  if (!e) return base::PathError("stat", path_, e.error());
  return e->info;
}

base::Result<FileInfo> Lstat(const Root& root, std::string_view rel) {
  Handle h;
  Entry e;
  if (int err = openRel(root, rel, 0, FILE_OPEN, 0, 0, true, h, e)) {
    return pathErr("lstat", root.Path(), rel, err);
  }
  return e.info;
}

base::Result<std::string> Readlink(const Root& root, std::string_view rel) {
  Handle h;
  Entry e;
  if (int err = openRel(root, rel, 0, FILE_OPEN, 0, 0, true, h, e)) {
    return pathErr("readlink", root.Path(), rel, err);
  }
  if (!e.link) return pathErr("readlink", root.Path(), rel, EINVAL);
  std::vector<unsigned char> buf(16 * 1024 + 64);
  DWORD n = 0;
  if (!DeviceIoControl(h.get(), kFsctlGetReparsePoint, nullptr, 0, buf.data(),
                       static_cast<DWORD>(buf.size()), &n, nullptr)) {
    return pathErr("readlink", root.Path(), rel, errnoOfCode(GetLastError()));
  }
  std::string target;
  if (int err = parseReparse(buf.data(), n, target)) return pathErr("readlink", root.Path(), rel, err);
  return target;
}

base::Result<std::vector<DirEntry>> ReadDir(const Root& root, std::string_view rel) {
  Handle h;
  Entry e;
  if (int err = openRel(root, rel, FILE_LIST_DIRECTORY, FILE_OPEN, 0, 0, false, h, e)) {
    return pathErr("open", root.Path(), rel, err);
  }
  if (!(e.attrs & FILE_ATTRIBUTE_DIRECTORY)) return pathErr("open", root.Path(), rel, ENOTDIR);
  std::vector<DirEntry> entries;
  std::vector<unsigned char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!GetFileInformationByHandleEx(h.get(), cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return pathErr("readdirent", root.Path(), rel, errnoOfCode(code));
    }
    cls = FileIdBothDirectoryInfo;
    size_t off = 0;
    while (true) {
      auto* d = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      std::string name =
          base::Narrow(std::wstring_view(d->FileName, d->FileNameLength / sizeof(wchar_t)));
      if (name != "." && name != "..") {
        bool link = (d->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        FileInfo info;
        info.Mode = modeFromAttributes(d->FileAttributes, link);
        info.Size = (d->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                        ? 0
                        : static_cast<uint64_t>(d->EndOfFile.QuadPart);
        info.ModTime = timeFromFiletime(d->LastWriteTime);
        entries.push_back({std::move(name), info});
      }
      if (d->NextEntryOffset == 0) break;
      off += d->NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

// The listing holds every status already.
base::Result<std::vector<DirEntry>> ReadDirTypes(const Root& root, std::string_view rel) {
  return ReadDir(root, rel);
}

base::Result<std::unique_ptr<File>> Open(const Root& root, std::string_view rel, uint32_t flags,
                                         uint32_t perm) {
  ACCESS_MASK access = 0;
  switch (flags & OpenAccessMask) {
    case OpenWriteOnly: access = GENERIC_WRITE; break;
    case OpenReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  // Truncation waits for the link check: overwriting at open would act on a
  // reparse point before it is seen.
  ULONG disposition = FILE_OPEN;
  if (flags & OpenCreate) disposition = (flags & OpenExclusive) ? FILE_CREATE : FILE_OPEN_IF;
  ULONG attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Handle h;
  Entry e;
  if (int err = openRel(root, rel, access, disposition, 0, attrs, false, h, e)) {
    return pathErr("open", root.Path(), rel, err);
  }
  if ((flags & OpenTruncate) && (access & GENERIC_WRITE) && !(e.attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (base::Error err = setEndOfFile(h.get(), 0)) return base::PathError("open", joinPath(root.Path(), rel), err);
  }
  return std::unique_ptr<File>(new File(reinterpret_cast<intptr_t>(h.release()), joinPath(root.Path(), rel)));
}

base::Error Mkdir(const Root& root, std::string_view rel, uint32_t) {
  Resolved r;
  if (int e = resolveParent(root, rel, r)) return pathErr("mkdir", root.Path(), rel, e);
  if (r.last.empty()) return pathErr("mkdir", root.Path(), rel, EEXIST);
  Handle h;
  NTSTATUS st = ntOpen(r.dir(), r.last, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE,
                       FILE_ATTRIBUTE_NORMAL, h);
  if (!NT_SUCCESS(st)) return pathErr("mkdir", root.Path(), rel, errnoOfStatus(st));
  return base::Error();
}

base::Error Symlink(const Root& root, std::string_view rel, std::string_view target) {
  Resolved r;
  if (int e = resolveParent(root, rel, r)) return pathErr("symlink", root.Path(), rel, e);
  if (r.last.empty()) return pathErr("symlink", root.Path(), rel, EEXIST);
  // Links are made by path only: the checked folder's own final name is the
  // nearest a path comes to its handle.
  std::wstring dir(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(r.dir(), dir.data(), static_cast<DWORD>(dir.size()), 0);
  if (n == 0 || n >= dir.size()) return pathErr("symlink", root.Path(), rel, errnoOfCode(GetLastError()));
  dir.resize(n);
  std::wstring link = dir + L"\\" + r.last;
  if (!CreateSymbolicLinkW(link.c_str(), base::Widen(target).c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return pathErr("symlink", root.Path(), rel, errnoOfCode(GetLastError()));
  }
  // Some hosts answer success and make nothing that reads back as a link.
  Handle h;
  Entry e;
  if (openLast(r, 0, FILE_OPEN, 0, 0, h, e) != 0 || !e.link) {
    return pathErr("symlink", root.Path(), rel, ENOTSUP);
  }
  return base::Error();
}

base::Error Unlink(const Root& root, std::string_view rel) {
  Resolved r;
  if (int e = resolveParent(root, rel, r)) return pathErr("unlink", root.Path(), rel, e);
  if (r.last.empty()) return pathErr("unlink", root.Path(), rel, EBUSY);
  Handle h;
  Entry e;
  if (int err = openLast(r, DELETE | FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, 0, h, e)) {
    return pathErr("unlink", root.Path(), rel, err);
  }
  if ((e.attrs & FILE_ATTRIBUTE_DIRECTORY) && !e.link) return pathErr("unlink", root.Path(), rel, EISDIR);
  if (int err = changesTarget(e)) return pathErr("unlink", root.Path(), rel, err);
  if (base::Error err = deleteOpen(h.get(), e.attrs)) return base::PathError("unlink", joinPath(root.Path(), rel), err);
  return base::Error();
}

base::Error RmDir(const Root& root, std::string_view rel) {
  Resolved r;
  if (int e = resolveParent(root, rel, r)) return pathErr("rmdir", root.Path(), rel, e);
  if (r.last.empty()) return pathErr("rmdir", root.Path(), rel, EBUSY);
  Handle h;
  Entry e;
  if (int err = openLast(r, DELETE | FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, 0, h, e)) {
    return pathErr("rmdir", root.Path(), rel, err);
  }
  if (!(e.attrs & FILE_ATTRIBUTE_DIRECTORY) || e.link) return pathErr("rmdir", root.Path(), rel, ENOTDIR);
  if (base::Error err = deleteOpen(h.get(), e.attrs)) return base::PathError("rmdir", joinPath(root.Path(), rel), err);
  return base::Error();
}

base::Error Rename(const Root& root, std::string_view oldRel, std::string_view newRel) {
  std::string both = joinPath(root.Path(), oldRel) + " " + joinPath(root.Path(), newRel);
  auto fail = [&both](int e) { return base::PathError("rename", both, base::Error::FromErrno(e)); };
  Resolved from, to;
  if (int e = resolveParent(root, oldRel, from)) return fail(e);
  if (int e = resolveParent(root, newRel, to)) return fail(e);
  if (from.last.empty() || to.last.empty()) return fail(EBUSY);
  Handle h;
  Entry e;
  if (int err = openLast(from, DELETE, FILE_OPEN, 0, 0, h, e)) return fail(err);
  if (int err = changesTarget(e)) return fail(err);
  bool fromDir = (e.attrs & FILE_ATTRIBUTE_DIRECTORY) && !e.link;
  {
    // Windows replaces neither a folder nor with one; say so as Linux would.
    Handle t;
    Entry te;
    if (openLast(to, 0, FILE_OPEN, 0, 0, t, te) == 0) {
      bool toDir = (te.attrs & FILE_ATTRIBUTE_DIRECTORY) && !te.link;
      if (toDir && !fromDir) return fail(EISDIR);
      if (!toDir && fromDir) return fail(ENOTDIR);
    }
  }
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + to.last.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = to.dir();
  info->FileNameLength = static_cast<DWORD>(to.last.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.last.data(), info->FileNameLength);
  IO_STATUS_BLOCK io;
  NTSTATUS st = NtSetInformationFile(h.get(), &io, info, static_cast<ULONG>(buf.size()),
                                     kFileRenameInformation);
  if (!NT_SUCCESS(st)) return fail(errnoOfStatus(st));
  return base::Error();
}

base::Error Truncate(const Root& root, std::string_view rel, uint64_t size) {
  Handle h;
  Entry e;
  if (int err = openRel(root, rel, GENERIC_WRITE, FILE_OPEN, 0, 0, false, h, e)) {
    return pathErr("truncate", root.Path(), rel, err);
  }
  if (base::Error err = setEndOfFile(h.get(), size)) return base::PathError("truncate", joinPath(root.Path(), rel), err);
  return base::Error();
}

base::Error Chmod(const Root& root, std::string_view rel, uint32_t perm) {
  Handle h;
  Entry e;
  if (int err = openRel(root, rel, FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, 0, false, h, e)) {
    return pathErr("chmod", root.Path(), rel, err);
  }
  // The one permission Windows keeps: whether a file may be written.
  if (e.attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Error();
  DWORD attrs = (perm & 0200) ? (e.attrs & ~FILE_ATTRIBUTE_READONLY) : (e.attrs | FILE_ATTRIBUTE_READONLY);
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attrs != 0 ? attrs : FILE_ATTRIBUTE_NORMAL;
  if (base::Error err = setInfo(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return base::PathError("chmod", joinPath(root.Path(), rel), err);
  }
  return base::Error();
}

base::Error SetTimes(const Root& root, std::string_view rel, std::optional<Time> atime,
                     std::optional<Time> mtime) {
  Handle h;
  Entry e;
  if (int err = openRel(root, rel, FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, 0, true, h, e)) {
    return pathErr("chtimes", root.Path(), rel, err);
  }
  if (int err = changesTarget(e)) return pathErr("chtimes", root.Path(), rel, err);
  // A zero time keeps the one the file has.
  FILE_BASIC_INFO basic{};
  if (atime) basic.LastAccessTime = filetimeFromTime(*atime);
  if (mtime) basic.LastWriteTime = filetimeFromTime(*mtime);
  if (base::Error err = setInfo(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return base::PathError("chtimes", joinPath(root.Path(), rel), err);
  }
  return base::Error();
}

base::Result<VolumeStats> StatVolume(std::string_view path) {
  std::wstring w = base::Widen(path);
  ULARGE_INTEGER avail, total, free;
  if (w.empty() || !GetDiskFreeSpaceExW(w.c_str(), &avail, &total, &free)) {
    DWORD code = w.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
    return base::PathError("statfs", path, base::Error::FromErrno(errnoOfCode(code)));
  }
  return VolumeStats{total.QuadPart, free.QuadPart, avail.QuadPart};
}

int LinuxErrno(int hostErrno) {
  // The C runtime numbers agree with Linux up to ERANGE; the rest differ.
  switch (hostErrno) {
    case EDEADLK: return 35;
    case ENAMETOOLONG: return 36;
    case ENOLCK: return 37;
    case ENOSYS: return 38;
    case ENOTEMPTY: return 39;
    case ELOOP: return 40;
    case EILSEQ: return 84;
    case ENOTSUP: return 95;
    case ETIMEDOUT: return 110;
    default: return hostErrno <= 34 ? hostErrno : 5;
  }
}

}  // namespace hostfs
