// Helpers the kernel manager's tests share: temporary directories, tar and
// gzip writers for hand-made packages, and a cache laid out as a download
// leaves it.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/test_tempdir.h"
#include "internal/kernel/alpine/alpine.h"

namespace alpine {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

using base::testing::TempDir;

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return bytesOf(ss.str());
}

inline void writeBytes(const std::string& path, const Bytes& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A ustar stream, written entry by entry; end() adds the two end blocks.
class TarWriter {
 public:
  TarWriter& file(std::string_view name, const Bytes& data, char type = '0') {
    header(name, data.size(), type);
    out_.insert(out_.end(), data.begin(), data.end());
    out_.resize((out_.size() + 511) / 512 * 512, 0);
    return *this;
  }
  TarWriter& dir(std::string_view name) {
    header(name, 0, '5');
    return *this;
  }
  // A PAX extended header applying to the next entry.
  TarWriter& pax(std::string_view key, std::string_view value) {
    std::string rec = " " + std::string(key) + "=" + std::string(value) + "\n";
    size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    return file("PaxHeaders/x", bytesOf(std::to_string(len) + rec), 'x');
  }
  Bytes end() {
    Bytes out = out_;
    out.resize(out.size() + 1024, 0);
    return out;
  }
  // Without end blocks, as the leading members of a package are written.
  const Bytes& open() const { return out_; }

 private:
  void header(std::string_view name, size_t size, char type) {
    uint8_t h[512] = {};
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011zo", size);
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 1700000000u);
    std::memset(h + 148, ' ', 8);
    h[156] = static_cast<uint8_t>(type);
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out_.insert(out_.end(), h, h + 512);
  }
  Bytes out_;
};

// One gzip member.
inline Bytes gzipBytes(const Bytes& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// path with "/" for every "\\", as records name files here.
inline std::string slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// A kernel.json naming packageFile, written into root; with an empty
// checksum, as daemons wrote it before they checked packages.
inline void writeRecord(const std::string& root, const std::string& packageFile,
                        std::string_view version = "6.1.1-r0",
                        std::string_view checksum = "Q1lJjUjga9N2+T+wI4k4se3BhThIM=") {
  const std::string path = slashed(packageFile);
  std::string json = "{\n  \"version\": \"" + std::string(version) +
                     "\",\n  \"source\": \"alpine:latest-stable\",\n  \"package_name\": \"linux-virt\",\n"
                     "  \"package_file\": \"" + path + "\",\n  \"arch\": \"x86_64\"" +
                     (checksum.empty() ? "" : ",\n  \"checksum\": \"" + std::string(checksum) + "\"") + "\n}";
  writeBytes((std::filesystem::path(root) / "kernel.json").string(), bytesOf(json));
}

}  // namespace alpine

namespace alpine {

using FileList = std::vector<std::pair<std::string, Bytes>>;

// The three members of a package file: signature and control tars without
// end blocks, then the data tar whose entries each follow a PAX header.
inline std::vector<Bytes> packageMembers(const FileList& files) {
  TarWriter sig, control, data;
  sig.file(".SIGN.RSA.fixture.rsa.pub", Bytes(64, 1));
  control.file(".PKGINFO", bytesOf("pkgname = linux-virt\npkgver = 6.1.1-r0\n"));
  for (const auto& [name, content] : files) {
    if (name.ends_with("/")) {
      data.dir(name);
    } else {
      data.pax("APK-TOOLS.checksum.SHA1", std::string(40, 'a')).file(name, content);
    }
  }
  return {sig.open(), control.open(), data.end()};
}

// The package as unpacking leaves it: one plain tar of what follows the
// signature.
inline Bytes packageTar(const FileList& files) {
  std::vector<Bytes> m = packageMembers(files);
  return concat({m[1], m[2]});
}

// The package as a mirror serves it.
inline Bytes packageAPK(const FileList& files) {
  std::vector<Bytes> m = packageMembers(files);
  return concat({gzipBytes(m[0]), gzipBytes(m[1]), gzipBytes(m[2])});
}

// Settings that fail any request at once, for tests that must make none.
inline Settings offlineSettings() {
  Settings s;
  s.Mirror = "not a url";
  return s;
}

// A cache holding an unpacked package and its record, as a download leaves it.
struct InstalledPackage {
  explicit InstalledPackage(const FileList& files) {
    tar = dir.join("packages/linux-virt-6.1.1-r0.tar");
    writeBytes(tar, packageTar(files));
    writeRecord(dir.path(), tar);
    manager = NewManager(dir.path(), offlineSettings());
  }
  TempDir dir;
  std::string tar;
  std::shared_ptr<Manager> manager;
};

}  // namespace alpine
