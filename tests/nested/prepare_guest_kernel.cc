// Writes the guest kernel and the modules a guest needs into a directory, as
// the kernel manager gets them from the test mirror (Debian's cloud kernel
// laid out as an Alpine package mirror, served on loopback):
//
//   prepare_guest_kernel DIR
//
// leaves DIR/vmlinuz, DIR/modules/<name>.ko and DIR/modules.list (the names
// in load order). The manager's own cache stays in DIR/cache.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/kernel/alpine/mirror_linux.h"
#include "internal/vmruntime/kernel_modules.h"
#include "tests/nested/guest_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prepare_guest_kernel DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  alpine::Mirror& mirror = alpine::Mirror::Get();
  alpine::Settings s;
  s.Mirror = mirror.base("good");
  s.HTTPClient = mirror.http();
  auto m = alpine::NewManager((dir / "cache").string(), s);
  auto fail = [](const base::Error& err) {
    std::fprintf(stderr, "prepare_guest_kernel: %s\n", err.message().c_str());
    return 1;
  };
  if (auto err = m->Ensure(base::Context::Background())) return fail(err);
  auto kernel = m->ReadKernel();
  if (!kernel) return fail(kernel.error());
  auto mods = m->PlanModuleLoad(vmruntime::windowsRuntimeConfigVars(), vmruntime::windowsRuntimeModuleMap());
  if (!mods) return fail(mods.error());

  std::error_code ec;
  fs::remove_all(dir / "modules", ec);
  fs::create_directories(dir / "modules");
  alpine::writeBytes((dir / "vmlinuz").string(), *kernel);
  std::ofstream list(dir / "modules.list");
  for (const alpine::Module& mod : *mods) {
    alpine::writeBytes((dir / "modules" / (mod.Name + ".ko")).string(), mod.Data);
    list << mod.Name << "\n";
  }
  list.close();
  if (!list) {
    std::fprintf(stderr, "prepare_guest_kernel: write modules.list failed\n");
    return 1;
  }
  return 0;
}
