// A ready real guest for tests that boot one: the kernel and modules as the
// kernel manager got them from the test mirror, and a SquashFS root image of
// a small Debian tree. tests/nested/guest_fixture.sh prepares the directory
// (outside the nested VM, which has no network) and prints its path;
// programs find it through QZVM_GUEST_FIXTURE, else at the default cache
// path.
//
//   DIR/kernel/vmlinuz, DIR/kernel/modules.list, DIR/kernel/modules/<name>.ko
//   DIR/root.sqfs
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/amd64vm/amd64vm.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/guestinit/guestinit.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/linux/initramfs/initramfs.h"
#include "internal/simg/tree.h"
#include "internal/virtio/image_fs.h"
#include "internal/vmruntime/contract.h"

namespace guestfixture {

inline std::string fixtureDir() {
  if (const char* d = std::getenv("QZVM_GUEST_FIXTURE"); d != nullptr && *d != '\0') return d;
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    cache = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    cache = std::string(h) + "/.cache";
  } else {
    cache = "/tmp";
  }
  return cache + "/qzvm-test/guest";
}

inline base::Result<std::vector<uint8_t>> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s failed", path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The boot deadline the daemon would use: VELK_VM_BOOT_TIMEOUT seconds, 5
// when unset or not a positive number.
inline std::chrono::nanoseconds BootTimeout() {
  const char* v = std::getenv("VELK_VM_BOOT_TIMEOUT");
  char* end = nullptr;
  const double s = v == nullptr ? 0 : std::strtod(v, &end);
  if (v == nullptr || end == v || !(s > 0) || s > 1e6) return std::chrono::seconds(5);
  return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
}

struct Guest {
  std::string Dir;
  std::vector<uint8_t> Kernel;
  std::vector<alpine::Module> Modules;
  std::string RootImage;

  // The configuration the runtime writes for a guest with a control
  // connection over the root image.
  vmruntime::GuestInitConfig Config() const {
    vmruntime::GuestInitConfig cfg = vmruntime::DefaultGuestInitConfig();
    for (const alpine::Module& m : Modules) cfg.Modules.push_back(vmruntime::ModulePath(m.Name));
    cfg.RootFSTag = std::string(vmruntime::kRootFSTag);
    cfg.VsockPort = vmruntime::kControlPort;
    cfg.Env = vmruntime::TextList{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=/root"};
    cfg.WorkDir = "/";
    return cfg;
  }

  base::Result<std::vector<uint8_t>> Initrd(const vmruntime::GuestInitConfig& cfg) const {
    return initramfs::BuildInitramfs(guestinit::guestInitLinuxAMD64(), Modules, cfg);
  }
  base::Result<std::vector<uint8_t>> Initrd() const { return Initrd(Config()); }

  // The root image (copy-on-write in memory) with the shares mounted in, as
  // one virtio-fs device tagged "rootfs".
  base::Result<amd64vm::FSDevices> Devices(std::vector<amd64vm::DirectoryShare> shares = {}) const {
    auto tree = simg::BuildImageFS(RootImage);
    if (!tree) return tree.error();
    amd64vm::RunRequest req;
    req.RootFS = virtio::NewImageFS(tree->Root, Dir);
    req.Shares = std::move(shares);
    return amd64vm::BuildFSDevices(nullptr, req);
  }
};

// The prepared fixture; fails when guest_fixture.sh has not run.
inline base::Result<Guest> Load() {
  Guest g;
  g.Dir = fixtureDir();
  auto kernel = readAll(g.Dir + "/kernel/vmlinuz");
  if (!kernel) return base::Errorf("%w (run tests/nested/guest_fixture.sh first)", kernel.error());
  g.Kernel = std::move(*kernel);
  std::ifstream list(g.Dir + "/kernel/modules.list");
  for (std::string name; std::getline(list, name);) {
    if (name.empty()) continue;
    auto data = readAll(g.Dir + "/kernel/modules/" + name + ".ko");
    if (!data) return data.error();
    g.Modules.push_back({name, std::move(*data)});
  }
  if (g.Modules.empty()) return base::Errorf("no modules listed in %s/kernel/modules.list", g.Dir);
  g.RootImage = g.Dir + "/root.sqfs";
  if (!std::ifstream(g.RootImage)) return base::Errorf("no root image %s", g.RootImage);
  return g;
}

}  // namespace guestfixture
