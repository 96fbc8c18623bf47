// The download flow end to end against the loopback mirror, and module
// planning on the real dependency graph of Debian's cloud kernel.
#include "internal/kernel/alpine/mirror_linux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/hostfile/hostfile.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/test_util.h"
#include "internal/settings/test_env.h"
#include "internal/vmruntime/kernel_modules.h"

namespace alpine {
namespace {

using steadyClock = std::chrono::steady_clock;

struct TimedEvent {
  client::ProgressEvent ev;
  steadyClock::time_point at;
};

// Collects progress events; waitFirst returns once one has arrived.
class Events {
 public:
  // The returned callback keeps a pointer to this object, so the Events must outlive the download
  // it is passed to. The lock is needed because the callback may run on a download thread while
  // the test thread waits or reads the list.
  ProgressFunc func() {
    return [this](client::ProgressEvent ev) {
      std::lock_guard lock(mu_);
      list_.push_back({std::move(ev), steadyClock::now()});
      cv_.notify_all();
    };
  }
  void waitFirst() {
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping, so an event that came before this call is not
    // missed.
    cv_.wait(lock, [&] { return !list_.empty(); });
  }
  // Hands out a copy made under the lock, which the test can walk while further events come in.
  std::vector<TimedEvent> list() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimedEvent> list_;
};

// The tests share one mirror process, while each gets a cache directory of its own. Shared state
// is therefore limited to the mirror's request log and its faults, which SetUp clears.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = &Mirror::Get();
    // Without the reset, requests logged or faults set by an earlier test would count in this one.
    m_->reset();
    apk_ = m_->expectText("apk");
    apkPath_ = Mirror::path("good", apk_);
  }
  // A manager of the package in a mirror tree, its cache in root ("" for dir_).
  std::shared_ptr<Manager> manager(std::string_view tree = "good", std::string_view package = "linux-virt",
                                   const std::string& root = "") {
    // The version setting is left at its default, which gives the "latest-stable" directory that
    // Mirror::path builds its paths with.
    Settings s;
    s.Mirror = m_->base(tree);
    s.HTTPClient = m_->http();
    s.PackageName = std::string(package);
    return NewManager(root.empty() ? dir_.path() : root, s);
  }
  std::string packages() const { return dir_.join("packages"); }
  std::string tarName() const { return "linux-virt-" + m_->expectText("version") + ".tar"; }

  Mirror* m_ = nullptr;
  TempDir dir_;
  std::string apk_;
  std::string apkPath_;
};

TEST_F(MirrorTest, DownloadsUnpacksAndRecords) {
  Settings s;
  s.Mirror = m_->base("good") + "//";  // trailing slashes give the same URLs
  s.HTTPClient = m_->http();
  auto m = NewManager(dir_.path(), s);
  Events events;
  base::Error err = m->EnsureWithProgress(base::Context::Background(), events.func());
  ASSERT_FALSE(err) << err.message();
  // The whole list is compared, order included: the index has to be fetched first because it names
  // the package, and neither file is fetched twice.
  EXPECT_EQ(m_->requestPaths(),
            (std::vector<std::string>{Mirror::path("good", "APKINDEX.tar.gz"), apkPath_}));

  const int64_t total = m_->expectInt("apk_size");
  std::vector<TimedEvent> evs = events.list();
  // At least the opening event and the closing one. How many lie between depends on how long the
  // transfer takes, so the count is not fixed.
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.front().ev.Status, "downloading");
  EXPECT_EQ(evs.front().ev.BytesDownloaded, 0);
  EXPECT_EQ(evs.back().ev.Status, "downloaded");
  EXPECT_EQ(evs.back().ev.BytesDownloaded, total);
  EXPECT_DOUBLE_EQ(evs.back().ev.Progress, 1.0);
  EXPECT_EQ(evs.back().ev.ETASeconds, 0);
  int64_t last = 0;
  // Holds for each event: same artifact and total, byte counts that never go back, and
  // "downloaded" on the last one alone.
  for (size_t i = 0; i < evs.size(); ++i) {
    const client::ProgressEvent& e = evs[i].ev;
    EXPECT_EQ(e.Artifact, apk_);
    EXPECT_EQ(e.BytesTotal, total);
    EXPECT_GE(e.BytesDownloaded, last);
    EXPECT_EQ(e.Status, i + 1 == evs.size() ? "downloaded" : "downloading");
    EXPECT_TRUE(e.Blob.empty() && e.Error.empty());
    last = e.BytesDownloaded;
  }

  // Only the unpacked tar stays, and the record names it.
  EXPECT_EQ(listNames(packages()), std::vector<std::string>{tarName()});
  const std::string tar = hostfile::Join(packages(), tarName());
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(tar)), m_->expectInt("tar_size"));
  metadata rec;
  // Reads the record back from disk through the same JSON type that the manager writes, so this
  // checks the file and not the manager's memory.
  ASSERT_FALSE(base::json::Unmarshal(textOf(readBytes(dir_.join("kernel.json"))), rec));
  EXPECT_EQ(rec.Version, m_->expectText("version"));
  EXPECT_EQ(rec.Source, "alpine:latest-stable");
  EXPECT_EQ(rec.PackageName, "linux-virt");
  EXPECT_EQ(rec.PackageFile, tar);
  EXPECT_EQ(rec.Arch, "x86_64");
  // A SHA-1 is 20 bytes, which Base64 turns into 28 characters with padding; with the two of "Q1"
  // that makes 30.
  EXPECT_TRUE(rec.Checksum.starts_with("Q1") && rec.Checksum.size() == 30) << rec.Checksum;
  client::KernelState st = m->Status();
  EXPECT_EQ(st.Status, "downloaded");
  EXPECT_EQ(st.Version, m_->expectText("version"));
  EXPECT_EQ(st.Source, "alpine:latest-stable");

  base::Result<Bytes> kernel = m->ReadKernel();
  ASSERT_TRUE(kernel) << kernel.error().message();
  const std::string kver = m_->expectText("kver");
  // Compared as one boolean, so that a mismatch prints the short message and not the bytes of two
  // kernel images.
  EXPECT_TRUE(*kernel == readBytes(m_->debianFile("boot/vmlinuz-" + kver))) << "kernel image differs";

  // Downloaded once: the next call makes no request and sends no event.
  m_->reset();
  Events again;
  // The record and the tar it names are both there, so Ensure returns before it would fetch even
  // the index.
  EXPECT_FALSE(m->EnsureWithProgress(base::Context::Background(), again.func()));
  EXPECT_TRUE(m_->requests().empty());
  EXPECT_TRUE(again.list().empty());
}

TEST_F(MirrorTest, PlansTheRealModules) {
  auto m = manager();
  ASSERT_FALSE(m->Ensure(base::Context::Background()));
  base::Result<std::vector<Module>> mods =
      m->PlanModuleLoad(vmruntime::windowsRuntimeConfigVars(), vmruntime::windowsRuntimeModuleMap());
  ASSERT_TRUE(mods) << mods.error().message();
  // This kernel builds the entropy core in and virtio itself as modules.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"virtio_ring", "kernel/drivers/virtio/virtio_ring.ko"},
      {"virtio", "kernel/drivers/virtio/virtio.ko"},
      {"virtio_mmio", "kernel/drivers/virtio/virtio_mmio.ko"},
      {"fuse", "kernel/fs/fuse/fuse.ko"},
      {"virtiofs", "kernel/fs/fuse/virtiofs.ko"},
      {"vsock", "kernel/net/vmw_vsock/vsock.ko"},
      {"vmw_vsock_virtio_transport_common", "kernel/net/vmw_vsock/vmw_vsock_virtio_transport_common.ko"},
      {"vmw_vsock_virtio_transport", "kernel/net/vmw_vsock/vmw_vsock_virtio_transport.ko"},
      {"virtio-rng", "kernel/drivers/char/hw_random/virtio-rng.ko"},
  };
  // Has to stop the test on a mismatch, since the loop below indexes mods by the positions of
  // want.
  ASSERT_EQ(mods->size(), want.size());
  const std::string modDir = "lib/modules/" + m_->expectText("kver") + "/";
  for (size_t i = 0; i < want.size(); ++i) {
    // The order is part of the check. Modules are listed so that each can be loaded after what it
    // needs: virtio_ring, then virtio, then virtio_mmio, and likewise vsock before its transports.
    // A plan with the same modules in another order fails here.
    EXPECT_EQ((*mods)[i].Name, want[i].first) << i;
    // The planned data must be byte for byte the module file in Debian's package.
    EXPECT_TRUE((*mods)[i].Data == readBytes(m_->debianFile(modDir + want[i].second)))
        << want[i].first << " differs from Debian's module";
  }
}

TEST_F(MirrorTest, ProgressIsThrottled) {
  m_->fault(apkPath_, "slow", "1.5");
  auto m = manager();
  Events events;
  ASSERT_FALSE(m->EnsureWithProgress(base::Context::Background(), events.func()));
  std::vector<TimedEvent> evs = events.list();
  // Spread over 1.5 s, the body brings a few unforced events between the
  // first and the last, never two within 200 ms. The times are the
  // download's own, as its rate gives them: when the events reach us here
  // depends on the scheduler as well.
  ASSERT_GE(evs.size(), 4u);
  // The first event is sent before any byte has arrived, so a display can show the total at once.
  EXPECT_EQ(evs.front().ev.BytesDownloaded, 0);
  EXPECT_EQ(evs.back().ev.Status, "downloaded");
  double previous = 0;  // the first event's, at once
  // Leaves out the first and the last event: those two are forced and may lie closer than 200 ms
  // to a neighbour.
  for (size_t i = 1; i + 1 < evs.size(); ++i) {
    // The rate is bytes divided by elapsed seconds, so bytes divided by rate gives the elapsed
    // time back: 3000000 bytes at 6000000 per second is 0.5 s. The small tolerance below takes up
    // the rounding of the two divisions.
    const double at = static_cast<double>(evs[i].ev.BytesDownloaded) / evs[i].ev.RateBytesPerSecond;
    EXPECT_GE(at - previous, 0.2 - 1e-6) << i;
    previous = at;
    EXPECT_GT(evs[i].ev.Progress, 0);
    EXPECT_GT(evs[i].ev.RateBytesPerSecond, 0);
    // The last chunk can land after a 200 ms gap: a full unforced event, no
    // time left to wait.
    if (evs[i].ev.BytesDownloaded < evs[i].ev.BytesTotal) {
      EXPECT_LT(evs[i].ev.Progress, 1) << i;
      EXPECT_GT(evs[i].ev.ETASeconds, 0) << i;
    } else {
      EXPECT_EQ(evs[i].ev.Progress, 1) << i;
      EXPECT_EQ(evs[i].ev.ETASeconds, 0) << i;
    }
  }
}

TEST_F(MirrorTest, WithoutContentLength) {
  m_->fault(apkPath_, "nolength");
  auto m = manager();
  Events events;
  ASSERT_FALSE(m->EnsureWithProgress(base::Context::Background(), events.func()));
  std::vector<TimedEvent> evs = events.list();
  ASSERT_GE(evs.size(), 2u);
  // Without a length from the server the total is -1, and a share or a remaining time cannot be
  // worked out, so both stay 0. This holds for the final event too, when the full size is already
  // known.
  for (const TimedEvent& e : evs) {
    EXPECT_EQ(e.ev.BytesTotal, -1);
    EXPECT_EQ(e.ev.Progress, 0);
    EXPECT_EQ(e.ev.ETASeconds, 0);
  }
  // The bytes are counted as they arrive, so the last event still carries the true size, and the
  // package is accepted.
  EXPECT_EQ(evs.back().ev.BytesDownloaded, m_->expectInt("apk_size"));
  EXPECT_EQ(listNames(packages()), std::vector<std::string>{tarName()});
}

TEST_F(MirrorTest, FailedPackageDownloadLeavesNoFile) {
  struct Case {
    const char* kind;
    std::string want;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {"404", "download kernel package: status 404 Not Found"},
      {"truncate", "write kernel package: ..."},
  };
  // The cases share one cache directory, so a file left behind by the first would also show up in
  // the second.
  for (const Case& c : cases) {
    m_->reset();
    m_->fault(apkPath_, c.kind);
    auto m = manager();
    base::Error err = m->Ensure(base::Context::Background());
    ASSERT_TRUE(err) << c.kind;
    // Of a broken transfer just the start of the message is fixed; the rest is the text of the
    // underlying read error.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(err.message().starts_with(c.want.substr(0, c.want.size() - 3))) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    // With "truncate" part of the body had arrived, so the unfinished file has to be removed
    // again.
    EXPECT_TRUE(listNames(packages()).empty()) << c.kind;
    EXPECT_FALSE(std::filesystem::exists(dir_.join("kernel.json")));
    client::KernelState st = m->Status();
    // Neither case leaves a record, which is why the error shows in the status.
    EXPECT_EQ(st.Status, "error");
    EXPECT_EQ(st.Error, err.message());
  }
}

TEST_F(MirrorTest, IndexFaults) {
  struct Case {
    const char* tree;
    const char* fault;  // on the tree's index
    const char* package;
    std::string want;
  } cases[] = {
      {"badarch", "", "linux-virt", "kernel package arch \"aarch64\" does not match expected \"x86_64\""},
      {"badline", "", "linux-virt", "invalid APKINDEX line \"X\""},
      {"badname", "", "linux-virt", "kernel package version \"../../escape\" is not a safe file name"},
      {"good", "404", "linux-virt", "download kernel index: status 404 Not Found"},
      {"good", "", "linux-edge", "kernel package \"linux-edge\" not found in APKINDEX"},
  };
  // The first three trees differ in what their index says, the last two use the good tree with a
  // server fault or an unknown package name. The version "../../escape" would lead out of the
  // packages directory if it were joined to a path.
  for (const Case& c : cases) {
    m_->reset();
    const std::string index = Mirror::path(c.tree, "APKINDEX.tar.gz");
    if (*c.fault) m_->fault(index, c.fault);
    auto m = manager(c.tree, c.package);
    base::Error err = m->Ensure(base::Context::Background());
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
    // The index alone was requested: each of these is decided before a URL for the package is
    // formed.
    EXPECT_EQ(m_->requestPaths(), std::vector<std::string>{index}) << c.want;
    // The packages directory is not even created, so the refusal comes before any work on the file
    // system.
    EXPECT_FALSE(std::filesystem::exists(packages())) << c.want;
  }
}

// Each refused before anything is unpacked or kept: an index that its
// signature does not bind to a trusted key, a package that its record does
// not describe.
TEST_F(MirrorTest, RefusesWhatTheSignedIndexDoesNotVouchFor) {
  const int64_t size = m_->expectInt("apk_size");
  const std::string testKey = "\"qzvm-fixture@example.invalid-00000001.rsa.pub\"";
  struct Case {
    const char* tree;
    bool builtinKeys;  // the setting left unset
    std::string want;  // ends in "..." for a prefix
    bool fetchesPackage;
  } cases[] = {
      {"nosig", false, "kernel index is not signed", false},
      {"badsig", false, "kernel index signature by " + testKey + " does not verify: signature does not verify", false},
      {"unknownkey", false, "kernel index signed by untrusted key \"qzvm-fixture@example.invalid-00000002.rsa.pub\"",
       false},
      {"good", true, "kernel index signed by untrusted key " + testKey, false},
      {"sizeup", false, base::Sprintf("kernel package size %d does not match the index's %d", size, size + 1), true},
      {"sizedown", false,
       base::Sprintf("write kernel package: kernel package is larger than the index's %d bytes", size - 1), true},
      {"baddata", false, "kernel package data hash ... does not match its datahash ...", true},
      {"badctrl", false, "kernel package has no control member with the index's checksum ...", true},
      // What comes before the control member: neither the index's checksum
      // nor the control's datahash covers it.
      {"sighides", false, "kernel package signature member holds \"a/modules.dep\", which is not a signature", true},
      {"sigconfig", false, "kernel package signature member holds \"boot/config-0\", which is not a signature", true},
      {"twolead", false,
       "kernel package has no control member with the index's checksum ... as its first or second member", true},
  };
  // The cases follow the order of the checks: first the signature of the index, then the size,
  // then the hashes and the layout of the package. An index that is one byte too high is found out
  // when the sizes are compared, one that is a byte too low already while the body is being
  // written.
  for (const Case& c : cases) {
    m_->reset();
    settings::testing::ScopedEnv env;
    // The mirror set this variable to its own key directory for the whole program. Unset, the
    // built-in keys apply, and the good tree is refused because the mirror's key is not among
    // them. The scoped object puts the value back at the end of each round.
    if (c.builtinKeys) env.Set("VELK_KERNEL_KEYS_DIR", nullptr);
    TempDir root;
    auto m = manager(c.tree, "linux-virt", root.path());
    base::Error err = m->Ensure(base::Context::Background());
    // Reports an accepted package and goes on, so that one bad case does not hide the results of
    // those after it.
    if (!err) {
      ADD_FAILURE() << c.tree << ": accepted";
      continue;
    }
    const std::string& msg = err.message();
    // An ellipsis stands for text that the test does not know, such as a hash. What comes before
    // the first one must open the message.
    if (size_t dots = c.want.find("..."); dots != std::string::npos) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, dots))) << c.tree << ": " << msg;
      // Takes what stands between the first and the last ellipsis; for "baddata" that is " does
      // not match its datahash ". With a single ellipsis both positions are the same and the
      // unsigned length wraps to a huge value, so substr runs to the end: "twolead" gives " as its
      // first or second member", and "badctrl" an empty text, which is found in any message.
      const std::string middle = c.want.substr(dots + 3, c.want.rfind("...") - dots - 3);
      EXPECT_NE(msg.find(middle), std::string::npos) << c.tree << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.tree;
    }
    // A fault in the index must be caught before the package is requested; a fault in the package
    // can show only after it was fetched.
    std::vector<std::string> want = {Mirror::path(c.tree, "APKINDEX.tar.gz")};
    if (c.fetchesPackage) want.push_back(Mirror::path(c.tree, apk_));
    EXPECT_EQ(m_->requestPaths(), want) << c.tree;
    // Whatever was downloaded or unpacked before the refusal must be gone, and without a record
    // the next start sees no kernel.
    EXPECT_TRUE(listNames(root.join("packages")).empty()) << c.tree;
    EXPECT_FALSE(std::filesystem::exists(root.join("kernel.json"))) << c.tree;
    EXPECT_EQ(m->Status().Status, "error") << c.tree;
  }
}

TEST_F(MirrorTest, AcceptsSignedIndexes) {
  struct Case {
    std::string tree;
    std::string package;
    bool builtinKeys;
    std::string version;
  };
  // The first case is signed with the mirror's key, so the variable stays set for it. The "real"
  // ones appended below need it unset.
  std::vector<Case> cases = {{"rsa256", "linux-virt", false, m_->expectText("version")}};
  // The distribution's own index and packages, with the built-in keys.
  for (const base::json::Value& p : m_->expect().find("real_packages")->items) {
    cases.push_back({"real", p.find("name")->text, true, p.find("version")->text});
  }
  // One case is fixed, so this asks for at least two real packages. An empty list in expect.json
  // would otherwise let the test pass without trying the built-in keys.
  ASSERT_GE(cases.size(), 3u);
  for (const Case& c : cases) {
    m_->reset();
    settings::testing::ScopedEnv env;
    if (c.builtinKeys) env.Set("VELK_KERNEL_KEYS_DIR", nullptr);
    TempDir root;
    auto m = manager(c.tree, c.package, root.path());
    base::Error err = m->Ensure(base::Context::Background());
    ASSERT_FALSE(err) << c.tree << ": " << err.message();
    EXPECT_EQ(m->Status().Version, c.version) << c.tree;
    const std::string tar = c.package + "-" + c.version + ".tar";
    // The downloaded .apk is gone too; the tar is the one file that stays.
    EXPECT_EQ(listNames(root.join("packages")), std::vector<std::string>{tar});
    // What is served begins with the control member, which the index vouches for.
    base::Result<tarIndex> idx = buildTarIndex(hostfile::Join(root.join("packages"), tar));
    ASSERT_TRUE(idx) << c.package << ": " << idx.error().message();
    EXPECT_TRUE(idx->contains(".PKGINFO")) << c.package;
    // Signature entries come before the control member and are covered by neither checksum, so the
    // unpacked tar must not carry them.
    for (const auto& [name, entry] : *idx) EXPECT_FALSE(name.starts_with(".SIGN.")) << c.package << ": " << name;
  }
}

// A record of a package not unpacked after the checks, as older daemons left
// one: not served, but downloaded, checked and unpacked again.
TEST_F(MirrorTest, OlderRecordsAreDownloadedAndCheckedAgain) {
  const std::string version = m_->expectText("version");
  // An older daemon's tar, with files that came before the control member.
  const Bytes oldTar = TarWriter()
                           .file(".SIGN.RSA.qzvm-fixture@example.invalid-00000001.rsa.pub", Bytes(256, 1))
                           .file("a/modules.dep", bytesOf("kernel/foo.ko.gz:\n"))
                           .file("boot/config-0", bytesOf("CONFIG_VIRTIO_FS=y\n"))
                           .end();
  struct Case {
    const char* name;
    std::string file;  // in packages/, as the record names it
    Bytes content;
    std::string checksum;
  } cases[] = {
      {"an older daemon's tar", "linux-virt-" + version + ".tar", oldTar, ""},
      {"a package never unpacked", apk_, readBytes(m_->file("good", apk_)), "Q1lJjUjga9N2+T+wI4k4se3BhThIM="},
  };
  // In the first case the stale file already has the name of the tar to come, so it has to be
  // replaced; in the second the .apk has to disappear.
  for (const Case& c : cases) {
    m_->reset();
    TempDir root;
    const std::string file = hostfile::Join(root.join("packages"), c.file);
    writeBytes(file, c.content);
    writeRecord(root.path(), file, version, c.checksum);
    auto m = manager("good", "linux-virt", root.path());
    EXPECT_EQ(m->Status().Status, "missing") << c.name;
    // The stale tar holds a boot/config-0 that sets CONFIG_VIRTIO_FS=y. A plan made from it could
    // find the option built in and succeed, so the failure shows that the tar was not consulted.
    EXPECT_FALSE(m->PlanModuleLoad({"CONFIG_VIRTIO_FS"}, {})) << c.name;
    EXPECT_FALSE(m->ReadKernel()) << c.name;

    base::Error err = m->Ensure(base::Context::Background());
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    // Both files are requested even though the second case has the very same package on disk: a
    // local copy is not taken over without its index record.
    EXPECT_EQ(m_->requestPaths(), (std::vector<std::string>{Mirror::path("good", "APKINDEX.tar.gz"), apkPath_}))
        << c.name;
    const std::string tar = hostfile::Join(root.join("packages"), tarName());
    EXPECT_EQ(listNames(root.join("packages")), std::vector<std::string>{tarName()}) << c.name;
    // The names of the old and the new tar are equal in the first case, so the size is what tells
    // them apart.
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(tar)), m_->expectInt("tar_size")) << c.name;
    EXPECT_EQ(m->Status().Status, "downloaded") << c.name;
    base::Result<std::string> p = m->PackagePath();
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(*p, tar) << c.name;
    // Uses the manager whose plan failed above, so the earlier refusal must not have left anything
    // behind that blocks a later plan.
    base::Result<std::vector<Module>> mods =
        m->PlanModuleLoad(vmruntime::windowsRuntimeConfigVars(), vmruntime::windowsRuntimeModuleMap());
    ASSERT_TRUE(mods) << c.name << ": " << mods.error().message();
    EXPECT_FALSE(mods->empty()) << c.name;
  }
}

TEST_F(MirrorTest, EscapesTheVersionInTheURL) {
  auto m = manager("plus");
  base::Error err = m->Ensure(base::Context::Background());
  ASSERT_FALSE(err) << err.message();
  const std::string version = m_->expectText("plus_version");
  std::vector<Mirror::Logged> log = m_->requests();
  ASSERT_EQ(log.size(), 2u);
  // The decoded path has the plain version. The raw request line, checked next, must have its plus
  // as %2B, since some servers read a bare plus as a space.
  EXPECT_EQ(log[1].path, Mirror::path("plus", "linux-virt-" + version + ".apk"));
  EXPECT_NE(log[1].raw.find("%2B"), std::string::npos) << log[1].raw;
  // Escaping is for the URL alone: the file on disk and the status keep the version as the index
  // has it.
  EXPECT_EQ(listNames(packages()), std::vector<std::string>{"linux-virt-" + version + ".tar"});
  EXPECT_EQ(m->Status().Version, version);
}

TEST_F(MirrorTest, CancelledDownload) {
  m_->fault(apkPath_, "stall", "30");
  auto m = manager();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Events events;
  std::thread canceller([&, cancel = cancel] {
    // The first event is sent once the package response is there, so the cancel hits the body and
    // not the index request. That is what makes the message below start with "write kernel
    // package: ".
    events.waitFirst();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  base::Error err = m->EnsureWithProgress(ctx, events.func());
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(err);
  // The wrapped error keeps its cause, so callers can tell a cancel from a mirror failure without
  // reading the message.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  EXPECT_TRUE(err.message().starts_with("write kernel package: ")) << err.message();
  EXPECT_TRUE(listNames(packages()).empty());
  EXPECT_EQ(m->Status().Status, "error");
}

TEST_F(MirrorTest, OneDownloadAtATime) {
  m_->fault(apkPath_, "stall", "30");
  auto m = manager();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Events events;
  // Written by the downloader thread and read after the join, which orders the two accesses
  // without a lock.
  base::Error first;
  std::thread downloader([&, ctx = ctx] { first = m->EnsureWithProgress(ctx, events.func()); });
  // From here on the download is known to be running, and the stalled body keeps it so until the
  // cancel.
  events.waitFirst();

  client::KernelState st = m->Status();
  EXPECT_EQ(st.Status, "downloading");
  EXPECT_EQ(st.Source, "alpine:latest-stable");
  // While downloading, the status names the source and leaves the version empty, as statusLocked
  // returns before it looks at a record.
  EXPECT_EQ(st.Version, "");
  base::Error second = m->Ensure(base::Context::Background());
  // The second call fails at once; it neither waits for the first nor joins it.
  ASSERT_TRUE(second);
  EXPECT_EQ(second.message(), "kernel download already in progress");
  // The refused call must leave downloading_ set, or a third call could start a download beside
  // the first.
  EXPECT_EQ(m->Status().Status, "downloading");

  cancel();
  downloader.join();
  EXPECT_TRUE(base::Is(first, base::ErrCanceled)) << first.message();
  // One request for each file: the second call sent none.
  EXPECT_EQ(m_->requestPaths(),
            (std::vector<std::string>{Mirror::path("good", "APKINDEX.tar.gz"), apkPath_}));
}

}  // namespace
}  // namespace alpine
