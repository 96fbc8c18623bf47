// Module planning and the package readers under it, over hand-made packages.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/test_util.h"
#include "internal/kernel/alpine/text.h"

namespace alpine {
namespace {

// Ends in a slash so that the relative paths of modules.dep can be appended directly.
constexpr std::string_view kModDir = "lib/modules/6.1.1-0-virt/";

// The literal is split after \x7f because E is a hex digit and would otherwise be taken into the
// escape. Putting the name in the contents lets a test tell which module's bytes it received.
Bytes moduleBytes(std::string_view name) { return bytesOf("\x7f" "ELF module " + std::string(name)); }

std::string modPath(std::string_view rel) { return std::string(kModDir) + std::string(rel); }

// Supplies a config, a modules.dep and five gzip modules. Files a test needs beyond these, such as
// a plain or damaged module, come in through extra.
FileList virtPackage(std::string_view config, std::string_view deps, FileList extra = {}) {
  FileList files = {
      {"boot/", {}},
      {"boot/config-6.1.1-0-virt", bytesOf(config)},
      {"boot/vmlinuz-virt", bytesOf("kernel image")},
      {modPath("modules.dep"), bytesOf(deps)},
  };
  for (const char* m : {"kernel/drivers/virtio/virtio_mmio", "kernel/fs/fuse/fuse", "kernel/fs/fuse/virtiofs",
                        "kernel/a", "kernel/b"}) {
    files.push_back({modPath(std::string(m) + ".ko.gz"), gzipBytes(moduleBytes(m))});
  }
  for (auto& f : extra) files.push_back(std::move(f));
  return files;
}

// Mixes lines the parser accepts, one of them ending in \r\n, with values it drops: the quoted
// "m", mm and n. The last few options are modules whose mapping or file is absent unless a test
// adds it.
constexpr std::string_view kConfig =
    "# Linux/x86 6.1.1 Kernel Configuration\n"
    "CONFIG_VIRTIO_MMIO=m\n"
    "CONFIG_FUSE_FS=m\r\n"
    "CONFIG_VIRTIO_FS=m\n"
    "CONFIG_HW_RANDOM=y\n"
    "# CONFIG_VSOCKETS is not set\n"
    "CONFIG_QUOTED=\"m\"\n"
    "CONFIG_TWO=mm\n"
    "CONFIG_NO=n\n"
    "CONFIG_NOMAP=m\n"
    "CONFIG_A=m\n"
    "CONFIG_PLAIN=m\n"
    "CONFIG_XZ=m\n"
    "CONFIG_GONE=m\n";

// Virtiofs needs fuse, while a and b need each other. The blank line, the indentation and the tab
// are there for the parser to tolerate.
constexpr std::string_view kDeps =
    "kernel/fs/fuse/virtiofs.ko.gz: kernel/fs/fuse/fuse.ko.gz\n"
    "kernel/fs/fuse/fuse.ko.gz:\n"
    "\n"
    "  kernel/drivers/virtio/virtio_mmio.ko.gz:  \n"
    "kernel/a.ko.gz: kernel/b.ko.gz\n"
    "kernel/b.ko.gz:\tkernel/a.ko.gz\n";

// Paths are relative to kModDir and spelled like the keys in kDeps. CONFIG_NOMAP has no row, which
// the Failures test depends on, and CONFIG_GONE points at a file that no package here contains.
const std::map<std::string, std::string> kTable = {
    {"CONFIG_VIRTIO_MMIO", "kernel/drivers/virtio/virtio_mmio.ko.gz"},
    {"CONFIG_FUSE_FS", "kernel/fs/fuse/fuse.ko.gz"},
    {"CONFIG_VIRTIO_FS", "kernel/fs/fuse/virtiofs.ko.gz"},
    {"CONFIG_A", "kernel/a.ko.gz"},
    {"CONFIG_PLAIN", "kernel/plain.ko"},
    {"CONFIG_XZ", "kernel/packed.ko.xz"},
    {"CONFIG_GONE", "kernel/gone.ko.gz"},
};

std::vector<std::string> names(const std::vector<Module>& mods) {
  std::vector<std::string> out;
  for (const Module& m : mods) out.push_back(m.Name);
  return out;
}

// Four options give three modules. CONFIG_FUSE_FS has already loaded fuse when CONFIG_VIRTIO_FS
// asks for it as a dependency, so only virtiofs is added then, and the built-in CONFIG_HW_RANDOM
// adds nothing despite having no row in kTable.
TEST(PlanModuleLoadTest, DependenciesFirstEachOnce) {
  InstalledPackage pkg(virtPackage(kConfig, kDeps));
  base::Result<std::vector<Module>> mods = pkg.manager->PlanModuleLoad(
      {"CONFIG_VIRTIO_MMIO", "CONFIG_FUSE_FS", "CONFIG_VIRTIO_FS", "CONFIG_HW_RANDOM"}, kTable);
  ASSERT_TRUE(mods) << mods.error().message();
  EXPECT_EQ(names(*mods), (std::vector<std::string>{"virtio_mmio", "fuse", "virtiofs"}));
  EXPECT_EQ((*mods)[0].Data, moduleBytes("kernel/drivers/virtio/virtio_mmio"));
  EXPECT_EQ((*mods)[2].Data, moduleBytes("kernel/fs/fuse/virtiofs"));
}

// Only a is requested. It is marked as visited and waits for b, whose own dependency on a is then
// skipped, so b comes out first.
TEST(PlanModuleLoadTest, DependencyCycleEnds) {
  InstalledPackage pkg(virtPackage(kConfig, kDeps));
  base::Result<std::vector<Module>> mods = pkg.manager->PlanModuleLoad({"CONFIG_A"}, kTable);
  ASSERT_TRUE(mods) << mods.error().message();
  EXPECT_EQ(names(*mods), (std::vector<std::string>{"b", "a"}));
}

TEST(PlanModuleLoadTest, ModuleFileForms) {
  // Modules made of several gzip members read as one stream; a plain .ko
  // keeps its bytes and loses its ending, since the guest's file name adds it.
  Bytes whole = concat({moduleBytes("kernel/multi"), Bytes(5000, 'm')});
  // The contents are 24 bytes of module text plus 5000 of filler, cut into members of 100 and 4924
  // bytes. A reader that stopped after the first member would return only 100 of the 5024.
  Bytes multi = concat({gzipBytes(Bytes(whole.begin(), whole.begin() + 100)),
                        gzipBytes(Bytes(whole.begin() + 100, whole.end()))});
  // Neither added module has a line in kDeps, so this also covers loading a module that
  // modules.dep does not mention.
  InstalledPackage pkg(virtPackage(std::string(kConfig) + "CONFIG_MULTI=m\n", kDeps,
                                   {{modPath("kernel/plain.ko"), moduleBytes("plain")},
                                    {modPath("kernel/multi.ko.gz"), multi}}));
  auto table = kTable;
  table["CONFIG_MULTI"] = "kernel/multi.ko.gz";
  base::Result<std::vector<Module>> mods =
      pkg.manager->PlanModuleLoad({"CONFIG_PLAIN", "CONFIG_MULTI"}, table);
  ASSERT_TRUE(mods) << mods.error().message();
  EXPECT_EQ(names(*mods), (std::vector<std::string>{"plain", "multi"}));
  EXPECT_EQ((*mods)[0].Data, moduleBytes("plain"));
  EXPECT_EQ((*mods)[1].Data, whole);
}

TEST(PlanModuleLoadTest, Failures) {
  Bytes badGzip = bytesOf("not gzip at all");
  Bytes cutGzip = gzipBytes(Bytes(4000, 'c'));
  // Half of the stream still holds a whole gzip header, so opening succeeds and reading fails.
  // That gives a different message from badGzip, which is refused on opening.
  cutGzip.resize(cutGzip.size() / 2);
  InstalledPackage pkg(virtPackage(std::string(kConfig) + "CONFIG_BADGZ=m\nCONFIG_CUTGZ=m\n", kDeps,
                                   {{modPath("kernel/packed.ko.xz"), bytesOf("\xfd" "7zXZ")},
                                    {modPath("kernel/bad.ko.gz"), badGzip},
                                    {modPath("kernel/cut.ko.gz"), cutGzip}}));
  auto table = kTable;
  table["CONFIG_BADGZ"] = "kernel/bad.ko.gz";
  table["CONFIG_CUTGZ"] = "kernel/cut.ko.gz";
  const std::string gone = base::Quote(modPath("kernel/gone.ko.gz"));
  // CONFIG_VSOCKETS counts as disabled because of its "is not set" line, while CONFIG_QUOTED,
  // CONFIG_TWO and CONFIG_NO have values the parser drops and so are reported as not found. The
  // case with CONFIG_FUSE_FS in front shows that a good first option does not save the plan.
  struct Case {
    std::vector<std::string> options;
    std::string want;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {{"CONFIG_VSOCKETS"}, "required kernel config \"CONFIG_VSOCKETS\" is disabled"},
      {{"CONFIG_MISSING"}, "kernel config \"CONFIG_MISSING\" not found"},
      {{"CONFIG_QUOTED"}, "kernel config \"CONFIG_QUOTED\" not found"},
      {{"CONFIG_TWO"}, "kernel config \"CONFIG_TWO\" not found"},
      {{"CONFIG_NO"}, "kernel config \"CONFIG_NO\" not found"},
      {{"CONFIG_FUSE_FS", "CONFIG_NOMAP"}, "no module mapping for \"CONFIG_NOMAP\""},
      {{"CONFIG_GONE"}, "read module \"kernel/gone.ko.gz\": package file " + gone + " not found"},
      {{"CONFIG_XZ"},
       "read module \"kernel/packed.ko.xz\": module " + base::Quote(modPath("kernel/packed.ko.xz")) +
           " is compressed as \"xz\"; only gzip-compressed modules are supported"},
      {{"CONFIG_BADGZ"},
       "read module \"kernel/bad.ko.gz\": open module gzip " + base::Quote(modPath("kernel/bad.ko.gz")) +
           ": ..."},
      {{"CONFIG_CUTGZ"},
       "read module \"kernel/cut.ko.gz\": read module " + base::Quote(modPath("kernel/cut.ko.gz")) + ": ..."},
  };
  // One manager serves all the cases, so later ones run with its caches already filled.
  for (const Case& c : cases) {
    base::Result<std::vector<Module>> mods = pkg.manager->PlanModuleLoad(c.options, table);
    ASSERT_FALSE(mods) << c.want;
    // The gzip cases end in the archive reader's own text, so only the part before the three dots
    // is compared.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(mods.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << mods.error().message();
    } else {
      EXPECT_EQ(mods.error().message(), c.want);
    }
  }
}

TEST(PlanModuleLoadTest, PackageFaults) {
  struct Case {
    const char* name;
    FileList files;
    std::string want;
  } cases[] = {
      {"modules.dep line without colon", virtPackage(kConfig, "kernel/fs/fuse/fuse.ko.gz\n"),
       "invalid modules.dep line \"kernel/fs/fuse/fuse.ko.gz\""},
      {"no configuration", {{modPath("modules.dep"), bytesOf(kDeps)}}, "kernel config not found in package"},
      {"no modules.dep", {{"boot/config-6.1.1-0-virt", bytesOf(kConfig)}},
       "module file with suffix \"modules.dep\" not found"},
      {"over-long configuration line",
       {{"boot/config-6.1.1-0-virt", bytesOf("CONFIG_X=" + std::string(64 * 1024, 'y') + "\n")}},
       "scan kernel config: token too long"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh manager, since a config or dependency list cached from one package
    // would hide the fault in the next.
    InstalledPackage pkg(c.files);
    base::Result<std::vector<Module>> mods = pkg.manager->PlanModuleLoad({"CONFIG_FUSE_FS"}, kTable);
    ASSERT_FALSE(mods) << c.name;
    EXPECT_EQ(mods.error().message(), c.want) << c.name;
  }
}

// The config, the dependencies and the raw module files must each be answered from memory before
// the package path is asked for; a single lookup in the wrong order would make the second plan
// fail.
TEST(PlanModuleLoadTest, LaterPlansReadNoFile) {
  InstalledPackage pkg(virtPackage(kConfig, kDeps));
  const std::vector<std::string> options = {"CONFIG_VIRTIO_MMIO", "CONFIG_VIRTIO_FS"};
  base::Result<std::vector<Module>> first = pkg.manager->PlanModuleLoad(options, kTable);
  ASSERT_TRUE(first) << first.error().message();
  // With the package and its record gone, only the caches can answer.
  std::filesystem::remove_all(pkg.dir.join("packages"));
  std::filesystem::remove(pkg.dir.join("kernel.json"));
  base::Result<std::vector<Module>> second = pkg.manager->PlanModuleLoad(options, kTable);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(names(*second), names(*first));
  // Index 2 is virtiofs, after virtio_mmio and the fuse it pulls in. Its bytes are unpacked again
  // from the cached gzip data.
  EXPECT_EQ((*second)[2].Data, (*first)[2].Data);
}

// When an option appears twice the last line wins: CONFIG_LATER goes from m to y, and CONFIG_Y
// from y to disabled through the final comment line. Strings, numbers, n, m=y, a bare name, an
// indented line and a "#" without a following space leave no entry, so only four options remain.
TEST(KernelConfigTest, Values) {
  base::Result<std::map<std::string, Tristate>> c = parseKernelConfig(
      "CONFIG_M=m\nCONFIG_Y=y\r\n# CONFIG_OFF is not set\nCONFIG_STR=\"m\"\nCONFIG_NUM=1\n"
      "CONFIG_HEX=0x10\nCONFIG_N=n\nCONFIG_BARE\n#CONFIG_X is not set\n CONFIG_INDENT=y\n"
      "CONFIG_LATER=m\nCONFIG_LATER=y\nCONFIG_EQ=m=y\n# CONFIG_Y is not set\n");
  ASSERT_TRUE(c) << c.error().message();
  const std::map<std::string, Tristate> want = {
      {"CONFIG_M", TristateModule}, {"CONFIG_Y", TristateNo},
      {"CONFIG_OFF", TristateNo},   {"CONFIG_LATER", TristateYes},
  };
  EXPECT_EQ(*c, want);
}

// The two lines for a.ko.gz are joined in file order, b first and then c and d. Spaces around a
// key are trimmed, and b.ko.gz keeps an entry with an empty list rather than being left out.
TEST(ModulesDepTest, CollectsRepeatedKeys) {
  base::Result<std::map<std::string, std::vector<std::string>>> d =
      parseModulesDep("a.ko.gz: b.ko.gz\n b.ko.gz :\na.ko.gz:  c.ko.gz\t d.ko.gz \n");
  ASSERT_TRUE(d) << d.error().message();
  const std::map<std::string, std::vector<std::string>> want = {
      {"a.ko.gz", {"b.ko.gz", "c.ko.gz", "d.ko.gz"}}, {"b.ko.gz", {}}};
  EXPECT_EQ(*d, want);
}

}  // namespace
}  // namespace alpine
