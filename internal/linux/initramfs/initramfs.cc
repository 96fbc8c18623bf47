/*
 * Turns a list of files into a "newc" cpio archive held in memory. Build makes two passes: the
 * first validates each entry and formats its header, the second copies headers, names and data
 * into one buffer and closes it with the trailer. BuildInitramfs puts the guest's fixed entries,
 * its configuration and its modules into such a list and hands it to Build. File contents travel
 * as views, so their owners must stay alive until Build returns.
 */
#include "internal/linux/initramfs/initramfs.h"

#include <cstdio>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace initramfs {

namespace {

// Six characters of magic and thirteen fields of eight hex digits: 6 + 13 * 8 = 110.
constexpr size_t kHeaderLen = 110;
constexpr std::string_view kTrailerName = "TRAILER!!!";

// Gives the file-type bits of the Unix mode. The 0 at the end is for values outside the enum,
// which Build has already refused through knownType.
uint32_t typeBits(Type t) {
  switch (t) {
    case TypeRegular:
      return 0100000;
    case TypeDirectory:
      return 040000;
    case TypeCharDevice:
      return 020000;
    case TypeSymlink:
      return 0120000;
  }
  return 0;
}

// Works because the enum is unsigned, has no gaps and ends with TypeSymlink. A type added behind
// it needs a new bound here and a case in typeBits.
bool knownType(Type t) { return t <= TypeSymlink; }

// The fields are 64 bits wide so that an oversized value shows up as extra digits instead of being
// cut: a size of 0x100000000 prints nine digits and gives a header of 111.
struct Header {
  uint64_t inode = 0, mode = 0, nlink = 1, size = 0, rdevMajor = 0, rdevMinor = 0, nameSize = 0;
};

// Fields wider than eight digits make the header longer, which the caller
// refuses rather than writing an archive the kernel would misread.
std::string formatHeader(const Header& h) {
  // snprintf returns the full length even when it truncates, and that length is used below, so the
  // text has to fit. From Build only inode, size and name size can exceed eight digits, for at
  // most 110 + 3 * 8 = 134 characters.
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "070701%08llx%08llx%08x%08x%08llx%08x%08llx%08x%08x%08llx%08llx%08llx%08x",
                        static_cast<unsigned long long>(h.inode), static_cast<unsigned long long>(h.mode), 0u, 0u,
                        static_cast<unsigned long long>(h.nlink), 0u, static_cast<unsigned long long>(h.size), 0u, 0u,
                        static_cast<unsigned long long>(h.rdevMajor), static_cast<unsigned long long>(h.rdevMinor),
                        static_cast<unsigned long long>(h.nameSize), 0u);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Rounds up to a multiple of four with zero bytes: 113 becomes 116, while 112 stays.
void pad4(std::vector<uint8_t>& out) { out.resize((out.size() + 3) & ~size_t{3}, 0); }

void appendEntry(std::vector<uint8_t>& out, const std::string& header, std::string_view name,
                 std::span<const uint8_t> data) {
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  pad4(out);  // the archive starts aligned, so its offsets count from each header
  out.insert(out.end(), data.begin(), data.end());
  pad4(out);
}

// Drops a single slash, so "//a" becomes "/a" and "/" becomes empty, which Build refuses. The
// result is a view into path.
std::string_view archiveName(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// A link's content is its target, and its Data is ignored. Build takes both the size in the header
// and the bytes from here, which keeps the two in step.
std::span<const uint8_t> entryData(const File& f) {
  if (f.Type == TypeSymlink) {
    return {reinterpret_cast<const uint8_t*>(f.Linkname.data()), f.Linkname.size()};
  }
  return f.Data;
}

}  // namespace

base::Result<std::vector<uint8_t>> Build(const std::vector<File>& files) {
  // Every header is made and checked before anything is allocated for the
  // data, so an entry too large for the format costs nothing.
  std::vector<std::string> headers;
  headers.reserve(files.size());
  // An upper bound, so that out does not reallocate while it is filled. The 4 stands for the NUL
  // and up to three bytes of padding, the 3 below for padding after the data. "/abc" with one byte
  // counts 110 + 3 + 4 + 1 + 3 = 121 and takes 120.
  size_t total = kHeaderLen + kTrailerName.size() + 4;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const std::string_view name = archiveName(f.Path);
    if (name.empty()) return base::Errorf("file %d has empty path", i);
    if (!knownType(f.Type)) {
      return base::Errorf("file %d (%s): %w", i, f.Path,
                          base::Error::New(base::Sprintf("unsupported file type %d", static_cast<uint32_t>(f.Type))));
    }
    Header h;
    // Numbers start at 1 and follow the position in the list; the trailer keeps 0.
    h.inode = i + 1;
    // The mask leaves the file type to f.Type alone: a directory given with mode 0170755 is stored
    // as 040755.
    h.mode = typeBits(f.Type) | (f.Mode & 07777);
    h.size = entryData(f).size();
    h.rdevMajor = f.DevMajor;
    h.rdevMinor = f.DevMinor;
    h.nameSize = name.size() + 1;
    std::string header = formatHeader(h);
    if (header.size() != kHeaderLen) return base::Errorf("unexpected header length %d", header.size());
    total += kHeaderLen + name.size() + 4 + h.size + 3;
    headers.push_back(std::move(header));
  }

  std::vector<uint8_t> out;
  out.reserve(total);
  for (size_t i = 0; i < files.size(); ++i) appendEntry(out, headers[i], archiveName(files[i].Path), entryData(files[i]));

  Header trailer;
  trailer.mode = 0100000;
  trailer.nameSize = kTrailerName.size() + 1;
  appendEntry(out, formatHeader(trailer), kTrailerName, {});
  return out;
}

base::Result<std::vector<uint8_t>> BuildInitramfs(std::span<const uint8_t> init,
                                                  const std::vector<alpine::Module>& modules,
                                                  const vmruntime::GuestInitConfig& config) {
  // cfg owns the JSON that cfgBytes views, so it has to live until Build has copied it.
  base::Result<std::string> cfg = base::json::Marshal(config);
  if (!cfg) return base::Errorf("marshal guest init config: %w", cfg.error());
  const std::span<const uint8_t> cfgBytes(reinterpret_cast<const uint8_t*>(cfg->data()), cfg->size());

  auto dir = [](const char* path, uint32_t mode) {
    File f;
    f.Path = path;
    f.Mode = mode;
    f.Type = TypeDirectory;
    return f;
  };
  auto dev = [](const char* path, uint32_t mode, uint32_t major, uint32_t minor) {
    File f;
    f.Path = path;
    f.Mode = mode;
    f.Type = TypeCharDevice;
    f.DevMajor = major;
    f.DevMinor = minor;
    return f;
  };
  auto file = [](std::string path, uint32_t mode, std::span<const uint8_t> data) {
    File f;
    f.Path = std::move(path);
    f.Mode = mode;
    f.Data = data;
    return f;
  };

  // Order matters: the kernel unpacks entries one after another and does not create missing
  // parents, so /dev and /velk must precede what they contain.
  std::vector<File> files = {
      dir("/dev", 0755),
      dir("/proc", 0755),
      dir("/sys", 0755),
      dir("/run", 0755),
      dir("/tmp", 01777),
      dir("/etc", 0755),
      dir("/velk", 0755),
      dir("/velk/modules", 0755),
      dev("/dev/console", 0600, 5, 1),
      dev("/dev/null", 0666, 1, 3),
      dev("/dev/kmsg", 0600, 1, 11),
      file(std::string(vmruntime::kGuestInitConfigPath), 0600, cfgBytes),
      file("/init", 0755, init),
  };
  for (const alpine::Module& m : modules) files.push_back(file(vmruntime::ModulePath(m.Name), 0644, m.Data));
  return Build(files);
}

}  // namespace initramfs
