// The guest's initial RAM disk: an uncompressed cpio archive in the "newc"
// format, built in memory just before the boot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/vmruntime/contract.h"

namespace initramfs {

enum Type : uint32_t {
  TypeRegular = 0,
  TypeDirectory = 1,
  TypeCharDevice = 2,
  TypeSymlink = 3,
};

// One entry. Data is a view: the caller keeps the bytes alive until Build
// returns, so each file is copied once, into the archive.
struct File {
  std::string Path;  // absolute guest path; one leading "/" is dropped in the archive
  uint32_t Mode = 0;  // the low twelve permission bits
  std::span<const uint8_t> Data;
  std::string Linkname;
  initramfs::Type Type = TypeRegular;
  uint32_t DevMajor = 0;
  uint32_t DevMinor = 0;
};

// The entries in order, then the trailer. No partial archive on failure.
base::Result<std::vector<uint8_t>> Build(const std::vector<File>& files);

// The guest's disk: the fixed directories and device nodes, the configuration
// as /etc/velk-init.json, the program as /init and each module, in order, as
// /velk/modules/<name>.ko.
base::Result<std::vector<uint8_t>> BuildInitramfs(std::span<const uint8_t> init,
                                                  const std::vector<alpine::Module>& modules,
                                                  const vmruntime::GuestInitConfig& config);

}  // namespace initramfs
