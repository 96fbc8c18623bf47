// The runtime backend and the running instance over a real image store and
// kernel cache on disk, with the VM platform replaced by a scripted launcher
// whose sessions answer every command at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/path.h"
#include "internal/base/test_tempdir.h"
#include "internal/kernel/alpine/test_util.h"
#include "internal/linux/initramfs/newc_test_util.h"
#include "internal/virtio/fuse_request_test.h"
#include "internal/vm/runtime.h"
#include "internal/vmruntime/contract.h"

namespace vm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace vr = vmruntime;
using alpine::bytesOf;
using alpine::gzipBytes;

// The default mode comes to 0744. It is set explicitly after writing, so the umask of the test
// process has no influence; the temporary stream is closed by then.
void writeFile(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms | fs::perms::group_read | fs::perms::others_read);
}

// The reply to a FUSE LOOKUP of path's last element, or of the first element
// that fails; empty for "/".
std::vector<uint8_t> lookupReply(virtio::FS& dev, std::string_view path) {
  // The cleaned path starts with a slash, so the scan begins at index 1. For "/" nothing is left
  // to scan and the reply stays empty.
  const std::string p = base::CleanRooted(path);
  std::vector<uint8_t> reply;
  // FUSE numbers the root directory as node 1.
  uint64_t node = 1;
  for (size_t at = 1; at < p.size();) {
    // The last element has no slash after it, so the search result is cut to the length.
    // "/data/hello.txt" gives "data" from 1 to 5, then "hello.txt" from 6 to 15, and at = 16 ends
    // the loop.
    size_t end = std::min(p.find('/', at), p.size());
    virtio::FUSEResult r =
        dev.dispatchFUSE(virtio::testing::fuseRequest(1, node, virtio::testing::fuseBody().cstr(p.substr(at, end - at))));
    // A missing reply becomes a header full of ones, whose error field reads as -1, so callers see
    // a failure instead of an empty success.
    reply = r.Reply.value_or(std::vector<uint8_t>(16, 0xff));
    if (virtio::testing::replyError(reply) != 0) return reply;
    // The node id comes right after the 16-byte reply header and is the parent for the next
    // element.
    node = virtio::testing::getLE<uint64_t>(reply, 16);
    at = end + 1;
  }
  return reply;
}

// 0 when path resolves, else the negative errno of the failing element.
int32_t lookupPath(virtio::FS& dev, std::string_view path) {
  std::vector<uint8_t> r = lookupReply(dev, path);
  return r.empty() ? 0 : virtio::testing::replyError(r);
}

// The mode LOOKUP reports for path, type bits included; 0 when it fails.
uint32_t modeOf(virtio::FS& dev, std::string_view path) {
  std::vector<uint8_t> r = lookupReply(dev, path);
  // "/" also gives 0, because its lookup sends no request and has no reply to read.
  if (r.empty() || virtio::testing::replyError(r) != 0) return 0;
  // fuse_entry_out holds 40 bytes before fuse_attr, whose mode follows six
  // 64-bit and three 32-bit fields.
  return virtio::testing::getLE<uint32_t>(r, 16 + 40 + 8 * 6 + 4 * 3);
}

// ---- the scripted VM platform ----

// Outlives the instance that used it, so tests can look at it afterwards.
class fakeSession {
 public:
  base::Result<client::ExecResponse> Exec(const base::Context&, const client::ExecRequest& req) {
    record(req);
    // Echoes the first word of the command, so a test can see from the output which path it was
    // resolved to.
    return client::ExecResponse{0, "ran " + req.Command->at(0)};
  }
  base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req, const InputQueuePtr&,
                         const ExecEventFunc& onEvent) {
    record(req);
    // A deadline here would mean that the boot's time limit had leaked into the command.
    if (ctx.Deadline()) streamedUnderDeadline = true;
    client::ExecEvent ev;
    ev.Kind = "exit";
    // One exit event is the whole stream. The callback may be null, and its error becomes the
    // result.
    return onEvent ? onEvent(ev) : base::Error();
  }
  base::Error Wait() {
    std::unique_lock lock(mu);
    // The condition is tested before sleeping, so a Close that came earlier still lets Wait
    // return.
    cv.wait(lock, [&] { return closed; });
    return base::Error();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void record(const client::ExecRequest& req) {
    std::lock_guard lock(mu);
    execs.push_back(req);
  }
  // Empties the record as it reads it, so each check sees only the commands sent since the last
  // one.
  std::vector<client::ExecRequest> takeExecs() {
    std::lock_guard lock(mu);
    return std::exchange(execs, {});
  }

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool streamedUnderDeadline = false;
  std::vector<client::ExecRequest> execs;
};

// The instance owns this handle and may destroy it; the fakeSession behind it is shared with the
// launch record and survives for the test.
class sessionHandle final : public guestSession {
 public:
  explicit sessionHandle(std::shared_ptr<fakeSession> s) : s_(std::move(s)) {}
  base::Result<client::ExecResponse> Exec(const base::Context& ctx, const client::ExecRequest& req) override {
    return s_->Exec(ctx, req);
  }
  base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req, const InputQueuePtr& input,
                         const ExecEventFunc& onEvent) override {
    return s_->ExecStream(ctx, req, input, onEvent);
  }
  base::Error Wait() override { return s_->Wait(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<fakeSession> s_;
};

// One VM the backend asked for.
struct launch {
  std::string kind;  // "session", "exec" or "boot"
  uint64_t memoryMB = 0;
  bool dmesg = false;
  // Decoded from the initrd, so it shows what the guest would read.
  vr::GuestInitConfig config;
  // Names as stored in the archive, without a leading slash.
  std::vector<std::string> initrdFiles;
  client::ExecRequest exec;
  // Null for "exec" and "boot", which have no session to talk to.
  std::shared_ptr<fakeSession> session;
  virtio::FS* rootfs = nullptr;  // valid while the VM lives
};

// Answers the three ways of starting a VM without starting one. Each records the machine it was
// given before it replies, so a test can compare what was asked for with what came back.
class fakeLauncher final : public vmLauncher {
 public:
  base::Result<std::unique_ptr<guestSession>> StartSession(const base::Context& ctx,
                                                           const runner::MachineConfig& machine,
                                                           const BootEventFunc&) override {
    // Returns only once the boot context ends, and wraps that context's error. Nothing is
    // recorded, since no VM came up.
    if (bootHangs) {
      ctx.Wait();
      return base::Errorf("wait for guest ready: %w", ctx.Err());
    }
    launch l = record("session", machine);
    l.session = std::make_shared<fakeSession>();
    std::lock_guard lock(mu);
    launches.push_back(l);
    return std::unique_ptr<guestSession>(std::make_unique<sessionHandle>(l.session));
  }
  runner::RunResult RunExec(const base::Context&, const runner::MachineConfig& machine,
                            const client::ExecRequest& req) override {
    launch l = record("exec", machine);
    l.exec = req;
    if (onRun) onRun(*l.rootfs);
    std::lock_guard lock(mu);
    launches.push_back(l);
    runner::RunResult r;
    // Filled on success and failure alike, so the tests can tell when the backend prefers the
    // output and when it falls back to this text.
    r.Console = "console text";
    if (runErr) {
      // Response stays empty in this case, which is the condition for the backend to use the
      // console instead.
      r.Err = runErr;
    } else {
      r.Response = {3, "out"};
    }
    return r;
  }
  runner::BootResult BootToMarker(const base::Context&, const runner::MachineConfig& machine,
                                  std::string_view marker) override {
    launch l = record("boot", machine);
    l.exec.Command = client::TextList{std::string(marker)};
    std::lock_guard lock(mu);
    launches.push_back(l);
    return {"booted to " + std::string(marker), base::Error()};
  }

  // Checks what holds for every launch, such as the kernel bytes, and unpacks the initrd to
  // recover the configuration. It does not touch the list of launches, so callers run it before
  // taking the lock.
  launch record(std::string kind, const runner::MachineConfig& machine) {
    EXPECT_EQ(std::string(machine.Kernel.begin(), machine.Kernel.end()), "the kernel");
    EXPECT_EQ(machine.Platform, nullptr);  // the host's own
    EXPECT_EQ(machine.Trace, nullptr);
    launch l;
    l.kind = std::move(kind);
    l.memoryMB = machine.MemoryMB;
    l.dmesg = machine.Dmesg;
    const std::span<const uint8_t> initrd = machine.Initrd;
    for (const initramfs::Entry& e : initramfs::parseNewc(std::vector<uint8_t>(initrd.begin(), initrd.end()))) {
      l.initrdFiles.push_back(e.name);
      // Archive names have no leading slash while the configuration path has one, so it is added
      // before comparing.
      if ("/" + e.name == vr::kGuestInitConfigPath) {
        EXPECT_FALSE(base::json::Unmarshal(std::string(e.data.begin(), e.data.end()), l.config));
      }
    }
    // The root filesystem is the only device. Shares and mounted images show up inside its tree,
    // which is why the tests look them up through rootfs.
    EXPECT_EQ(machine.Devices.size(), 1u);
    if (!machine.Devices.empty()) l.rootfs = dynamic_cast<virtio::FS*>(machine.Devices[0]);
    return l;
  }
  // Returns a copy, which stays valid when further launches are added. At least one launch must
  // have been recorded.
  launch last() {
    std::lock_guard lock(mu);
    return launches.back();
  }

  std::mutex mu;
  std::vector<launch> launches;
  std::function<void(virtio::FS&)> onRun;
  base::Error runErr;
  std::atomic<bool> bootHangs = false;  // sessions wait for their boot context to end
};

// ---- fixture: a kernel cache and an image store on disk ----

constexpr std::string_view kModDir = "lib/modules/6.1.1-0-virt/";

// A small kernel package. Options set to m are built as modules, while CONFIG_HW_RANDOM=y is built
// in and has no file. The dependency list makes virtiofs need fuse and the vsock transport need
// vsock.
alpine::FileList kernelPackage() {
  alpine::FileList files = {
      {"boot/vmlinuz-virt", bytesOf("the kernel")},
      {"boot/config-6.1.1-0-virt",
       bytesOf("CONFIG_VIRTIO_MMIO=m\nCONFIG_FUSE_FS=m\nCONFIG_VIRTIO_FS=m\nCONFIG_VSOCKETS=m\n"
               "CONFIG_VIRTIO_VSOCKETS=m\nCONFIG_HW_RANDOM=y\nCONFIG_HW_RANDOM_VIRTIO=m\n")},
      {std::string(kModDir) + "modules.dep",
       bytesOf("kernel/fs/fuse/virtiofs.ko.gz: kernel/fs/fuse/fuse.ko.gz\n"
               "kernel/net/vmw_vsock/vmw_vsock_virtio_transport.ko.gz: kernel/net/vmw_vsock/vsock.ko.gz\n")},
  };
  for (const char* m : {"kernel/drivers/virtio/virtio_mmio", "kernel/fs/fuse/fuse", "kernel/fs/fuse/virtiofs",
                        "kernel/net/vmw_vsock/vsock", "kernel/net/vmw_vsock/vmw_vsock_virtio_transport",
                        "kernel/drivers/char/hw_random/virtio-rng"}) {
    // Each module's content is its own path, compressed as in the package. The guest's copies are
    // listed without the .gz ending.
    files.push_back({std::string(kModDir) + m + ".ko.gz", gzipBytes(bytesOf(m))});
  }
  return files;
}

// The expected load order, in which fuse precedes virtiofs and vsock precedes its transport. The
// comparison is exact, so a change of order fails the test.
const std::vector<std::string> kGuestModules = {
    "/velk/modules/virtio_mmio.ko", "/velk/modules/fuse.ko",  "/velk/modules/virtiofs.ko",
    "/velk/modules/vsock.ko",       "/velk/modules/vmw_vsock_virtio_transport.ko",
    "/velk/modules/virtio-rng.ko"};

// Expected wherever neither the image nor the request sets PATH.
const std::string kDefaultPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Members are destroyed in reverse order, so the backend, launcher and store go before the
// temporary folders they use.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<oci::Store>(cache.join("images"));
    // Each image serves one rule. "alpine" has its own PATH and working directory; "tools@v2" has
    // a padded architecture and no directory; "tools v2" maps to the same mount path; "armimg" is
    // refused; "relwork" has a relative working directory.
    addImage("alpine", {"FOO=image", "PATH=/usr/bin:/bin"}, "/work", "amd64");
    addImage("tools@v2", {"TOOLS=yes"}, "", " amd64 ");
    addImage("tools v2", {}, "", "");
    addImage("armimg", {}, "", "arm64");
    addImage("relwork", {}, "app", "");
    fs::path linkRoot = imageRoot("linktmp");
    addImage("linktmp", {}, "", "");
    // Made after addImage, which creates the root folder the link goes into.
    fs::create_directory_symlink("/var/tmp", linkRoot / "tmp");
    launcher = std::make_shared<fakeLauncher>();
    // The guest init cache lies directly in the cache folder, so here the runtime folder and the
    // cache directory are the same place.
    backend = newRuntimeBackend(pkg.manager, store, cache.join("guestinit"), cache.path(), launcher);
  }

  fs::path imageRoot(const std::string& name) { return fs::path(cache.join("rootfs")) / name; }

  // Writes an unpacked tree and the image.json record that the store opens, so no image has to be
  // fetched. etc/name holds the image's name and serves as a file to look for after a mount.
  void addImage(const std::string& name, std::vector<std::string> env, std::string workDir, std::string arch) {
    fs::path root = imageRoot(name);
    writeFile(root / "usr/bin/tool", "#!/bin/sh\n", fs::perms::owner_all);
    writeFile(root / "bin/sh", "#!/bin/sh\n", fs::perms::owner_all);
    writeFile(root / "etc/name", name);
    oci::metadata rec;
    rec.Name = name;
    rec.Source = name;
    rec.SourceKind = "oci";
    rec.Architecture = std::move(arch);
    rec.RootFSDir = root.string();
    rec.Env = std::move(env);
    rec.WorkingDir = std::move(workDir);
    writeFile(fs::path(store->imageDir(name)) / "image.json", *base::json::MarshalIndent(rec));
  }

  client::CreateInstanceRequest create(std::string image) {
    client::CreateInstanceRequest r;
    r.Image = std::move(image);
    return r;
  }

  std::shared_ptr<windowsInstance> start(std::string image = "alpine") {
    base::Result<InstancePtr> inst = backend->StartStream(ctx, create(std::move(image)), nullptr);
    // A fatal assertion cannot be used in a function that returns a value. Callers get null on
    // failure and assert on that.
    EXPECT_TRUE(inst) << inst.error().message();
    return inst ? std::dynamic_pointer_cast<windowsInstance>(*inst) : nullptr;
  }

  client::RunRequest run(std::vector<std::string> command, std::string image = "alpine") {
    client::RunRequest r;
    r.Image = std::move(image);
    r.Command = std::move(command);
    return r;
  }

  // Made outside the cache folder, so the rules about the daemon's own folders do not refuse it as
  // a share.
  fs::path hostDir(const std::string& name, const std::string& file = "hello.txt") {
    fs::path d = fs::path(outside.path()) / name;
    writeFile(d / file, "hi");
    return d;
  }

  base::Context ctx;
  alpine::InstalledPackage pkg{kernelPackage()};
  base::testing::TempDir cache, outside;
  std::shared_ptr<oci::Store> store;
  std::shared_ptr<fakeLauncher> launcher;
  std::shared_ptr<Backend> backend;
};

// ---- guest configuration and the initial RAM disk ----

TEST_F(RuntimeTest, GuestConfigurationPerKindOfStart) {
  auto withCommand = run({"tool"});
  auto bootOnly = run({});
  client::StartInstanceRequest blank;
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::string kind;
    // No value means that the configuration leaves the environment out, which differs from an
    // empty list.
    std::optional<std::vector<std::string>> env;
    std::string workDir;
    uint32_t vsock;
  } cases[] = {
      {"instance", [&] { return backend->StartStream(ctx, create("alpine"), nullptr).error(); }, "session",
       std::vector<std::string>{"FOO=image", "PATH=/usr/bin:/bin", "HOME=/root"}, "/work", 10777},
      {"blank", [&] { return backend->StartBlankStream(ctx, blank, nullptr).error(); }, "session",
       std::vector<std::string>{kDefaultPath, "HOME=/root"}, "/", 10777},
      {"one-shot", [&] { return backend->Run(ctx, withCommand).err; }, "exec", std::nullopt, "", 10777},
      {"boot only", [&] { return backend->Run(ctx, bootOnly).err; }, "boot", std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two clock readings bracket the call, so the time in the configuration can be checked
    // without knowing it exactly.
    const int64_t before = vr::HostClockNS();
    ASSERT_FALSE(c.call());
    const int64_t after = vr::HostClockNS();
    launch l = launcher->last();
    EXPECT_EQ(l.kind, c.kind);
    // The guest sets its clock from the host's as the configuration was made.
    EXPECT_GE(l.config.HostTimeNS, before);
    EXPECT_LE(l.config.HostTimeNS, after);
    EXPECT_EQ(l.config.Env, c.env);
    EXPECT_EQ(l.config.WorkDir, c.workDir);
    EXPECT_EQ(l.config.VsockPort, c.vsock);
    EXPECT_EQ(l.config.RootFSTag, "rootfs");
    EXPECT_EQ(l.config.Modules, kGuestModules);
    // Holds for all four kinds: even a one-shot command reaches the guest as an exec request and
    // not through the configuration.
    EXPECT_FALSE(l.config.Command.has_value());
    EXPECT_EQ(l.config.ReadyMarker, "__VELK_READY__");
    EXPECT_EQ(l.config.ExitMarkerPrefix, "__VELK_EXIT__:");
    for (const std::string& m : kGuestModules) {
      // The list has absolute guest paths and the archive has relative names, so the first slash
      // is dropped.
      EXPECT_NE(std::find(l.initrdFiles.begin(), l.initrdFiles.end(), m.substr(1)), l.initrdFiles.end()) << m;
    }
    EXPECT_NE(std::find(l.initrdFiles.begin(), l.initrdFiles.end(), "init"), l.initrdFiles.end());
  }
}

TEST_F(RuntimeTest, OneShotRepliesAndBootOnlyShowsTheConsole) {
  auto withCommand = run({"tool", "x"});
  withCommand.MemoryMB = 256;
  withCommand.Dmesg = true;
  ExecResult r = backend->Run(ctx, withCommand);
  ASSERT_FALSE(r.err) << r.err.message();
  // The scripted reply uses a status other than zero, so a default-built response could not pass
  // for it.
  EXPECT_EQ(r.response.ExitCode, 3);
  EXPECT_EQ(r.response.Output, "out");
  launch l = launcher->last();
  EXPECT_EQ(l.memoryMB, 256u);
  EXPECT_TRUE(l.dmesg);

  // A failure without output carries the console instead.
  launcher->runErr = base::Error::New("guest died");
  // The same request as before, so only the scripted error differs.
  r = backend->Run(ctx, withCommand);
  EXPECT_EQ(r.err.message(), "guest died");
  EXPECT_EQ(r.response.Output, "console text");
  launcher->runErr = base::Error();

  // No command: boot to the ready marker, reply 0 and the console. Neither the
  // user nor the working directory is checked then.
  auto bootOnly = run({});
  // With a command, this user and the relative directory below would both be refused.
  bootOnly.User = "1000";
  bootOnly.WorkDir = "tmp";
  r = backend->Run(ctx, bootOnly);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.ExitCode, 0);
  EXPECT_EQ(r.response.Output, "booted to __VELK_READY__");
  // The console is recorded for the reply whatever dmesg asks.
  EXPECT_FALSE(bootOnly.Dmesg);
  EXPECT_TRUE(launcher->last().dmesg);
}

// ---- the boot of a streamed run's temporary session ----

TEST_F(RuntimeTest, TemporarySessionBootIsBoundedByTheBootTimeout) {
  using namespace std::chrono_literals;
  const auto req = run({"tool"});
  // With the boot stuck, only a context can end the call, so the message shows which of the two
  // limits did it.
  launcher->bootHangs = true;
  // The bound alone ended the boot: the time-out text without its cause.
  EXPECT_EQ(backend->RunStream(ctx, req, 30ms, nullptr, nullptr).message(), "vm boot timed out after 30ms");
  // The caller's own context ended first (a run's time-out): its error stands.
  {
    // The limits are swapped: the caller allows 30 ms and the boot one hour, so the caller's must
    // end first.
    auto [runCtx, cancel] = base::WithTimeout(ctx, 30ms);
    base::Error err = backend->RunStream(runCtx, req, 1h, nullptr, nullptr);
    cancel();
    EXPECT_EQ(err.message(), "wait for guest ready: context deadline exceeded");
  }
  // The bound is the boot's only: the command runs under the caller's context.
  launcher->bootHangs = false;
  ASSERT_FALSE(backend->RunStream(ctx, req, 1h, nullptr, nullptr));
  launch temp = launcher->last();
  // The one-hour limit was still in force during the boot, so a command sharing that context would
  // have carried a deadline.
  EXPECT_EQ(temp.session->takeExecs().size(), 1u);
  EXPECT_FALSE(temp.session->streamedUnderDeadline);
}

// ---- what a command's request becomes on each path ----

TEST_F(RuntimeTest, ExecRequestOnEachPath) {
  auto req = run({"tool", "arg"});
  // FOO collides with the image's variable and BAR is new, so the results show both replacement
  // and addition.
  req.Env = {"FOO=req", "BAR=1"};
  req.RootDir = "/elsewhere";
  req.ReplaceEnv = true;
  // The blanks are trimmed before the check. The exec requests further down carry an empty user,
  // not this text.
  req.User = " root ";

  // One-shot: the image's environment is merged whatever replace_env says,
  // and root_dir goes nowhere.
  ASSERT_FALSE(backend->Run(ctx, req).err);
  client::ExecRequest oneShot = launcher->last().exec;
  EXPECT_EQ(oneShot.Command, client::TextList({"/usr/bin/tool", "arg"}));
  // FOO is replaced in its old place, PATH stays as the image set it, BAR is appended, and the
  // default HOME comes last.
  EXPECT_EQ(oneShot.Env, client::TextList({"FOO=req", "PATH=/usr/bin:/bin", "BAR=1", "HOME=/root"}));
  EXPECT_EQ(oneShot.RootDir, "");
  EXPECT_EQ(oneShot.WorkDir, "/work");
  EXPECT_EQ(oneShot.User, "");
  EXPECT_FALSE(oneShot.ReplaceEnv);

  // Streamed without an instance: a temporary session that honours both and
  // is closed with the command.
  ASSERT_FALSE(backend->RunStream(ctx, req, base::Duration::zero(), nullptr, nullptr));
  launch temp = launcher->last();
  EXPECT_EQ(temp.kind, "session");
  // The call has already returned here, so closing the session was part of it.
  EXPECT_TRUE(temp.session->closed);
  auto execs = temp.session->takeExecs();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].Command, client::TextList({"/usr/bin/tool", "arg"}));
  // Replacing drops the image's variables, its PATH included, so the default PATH appears. The
  // command above still resolves to /usr/bin/tool.
  EXPECT_EQ(execs[0].Env, client::TextList({"FOO=req", "BAR=1", kDefaultPath, "HOME=/root"}));
  EXPECT_EQ(execs[0].RootDir, "/elsewhere");
  EXPECT_EQ(execs[0].WorkDir, "/work");
  EXPECT_TRUE(execs[0].ReplaceEnv);
  EXPECT_EQ(execs[0].User, "");

  // In a running instance of its own image: the same, without a new VM.
  auto inst = start();
  ASSERT_TRUE(inst);
  std::shared_ptr<fakeSession> s = launcher->last().session;
  // A blank image name means the instance's own image, so nothing is mounted.
  req.Image = " ";
  req.ReplaceEnv = false;
  ExecResult r = backend->RunInInstance(ctx, inst, "alpine", req);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.Output, "ran /usr/bin/tool");
  execs = s->takeExecs();
  ASSERT_EQ(execs.size(), 1u);
  // HOME comes before BAR here, unlike in the one-shot run. The instance added the defaults to the
  // image's variables when it started, and the request is merged into that list later.
  EXPECT_EQ(execs[0].Env, client::TextList({"FOO=req", "PATH=/usr/bin:/bin", "HOME=/root", "BAR=1"}));
  EXPECT_EQ(execs[0].RootDir, "/elsewhere");

  // Another image: mounted and made the root; its own environment and
  // working directory, the command resolved there and not again.
  req.Image = "tools@v2";
  req.WorkDir = "";
  ASSERT_FALSE(backend->RunInInstanceStream(ctx, inst, "alpine", req, nullptr, nullptr));
  execs = s->takeExecs();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].Command, client::TextList({"/usr/bin/tool", "arg"}));
  // Nothing of the instance's own environment appears. Neither this image nor the request sets
  // PATH, so the default is used.
  EXPECT_EQ(execs[0].Env, client::TextList({"TOOLS=yes", "FOO=req", "BAR=1", kDefaultPath, "HOME=/root"}));
  EXPECT_EQ(execs[0].RootDir, "/.velk/images/tools_v2");
  // This image names no working directory and the request's was cleared, so the root is used and
  // not the instance's /work.
  EXPECT_EQ(execs[0].WorkDir, "/");
  EXPECT_TRUE(execs[0].ReplaceEnv);
  EXPECT_TRUE(execs[0].SkipResolve);
}

TEST_F(RuntimeTest, BlankInstanceRunsOnlyUnresolvedCommands) {
  client::StartInstanceRequest blank;
  base::Result<InstancePtr> inst = backend->StartBlankStream(ctx, blank, nullptr);
  ASSERT_TRUE(inst) << inst.error().message();
  launch l = launcher->last();
  for (const char* dir : {"/dev", "/proc", "/sys", "/run", "/tmp", "/.velk/images"}) {
    // A result of 0 means the directory can be reached through the device the VM was given.
    EXPECT_EQ(lookupPath(*l.rootfs, dir), 0) << dir;
  }
  client::ExecRequest req;
  req.Command = client::TextList{"sh", "-c", "true"};
  EXPECT_EQ((*inst)->Exec(ctx, req).err.message(),
            "running instance does not have a default image root filesystem");
  // A blank root has no image to search, so the command is passed on as written.
  req.SkipResolve = true;
  ASSERT_FALSE((*inst)->Exec(ctx, req).err);
  auto execs = l.session->takeExecs();
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].Command, req.Command);
  EXPECT_EQ(execs[0].WorkDir, "/");
  EXPECT_EQ(execs[0].Env, client::TextList({kDefaultPath, "HOME=/root"}));

  // Another image mounts into the blank root.
  auto run2 = run({"tool"}, "tools@v2");
  // The instance's image name is empty and the request names one, so the image is mounted and the
  // command resolved in that image's tree.
  ASSERT_FALSE(backend->RunInInstance(ctx, *inst, "", run2).err);
  EXPECT_EQ(lookupPath(*l.rootfs, "/.velk/images/tools_v2/etc/name"), 0);
}

// ---- refusals ----

TEST_F(RuntimeTest, RequestsRefusedBeforeTheVM) {
  // The blank case asks for 2^44 MiB. In bytes that is 2^64, which wraps to 0 in 64 bits, so the
  // limit has to be compared in MiB.
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::string want;
  } cases[] = {
      {"two cpus", [&] { auto r = create("alpine"); r.CPUs = 2; return backend->StartStream(ctx, r, nullptr).error(); },
       "windows amd64 runtime currently supports only 1 CPU"},
      {"memory above the map",
       [&] { auto r = run({"tool"}); r.MemoryMB = 3073; return backend->Run(ctx, r).err; },
       "memory_mb 3073 is above the guest memory limit of 3072 MiB"},
      {"blank memory above the map",
       [&] { client::StartInstanceRequest r; r.MemoryMB = uint64_t{1} << 44; return backend->StartBlankStream(ctx, r, nullptr).error(); },
       "memory_mb 17592186044416 is above the guest memory limit of 3072 MiB"},
      {"arm64 image", [&] { return backend->StartStream(ctx, create("armimg"), nullptr).error(); },
       "windows/amd64 runtime supports only amd64 images; armimg is arm64"},
      {"unknown image", [&] { return backend->Run(ctx, run({"tool"}, "nope")).err; }, "open "},
      {"user 1000", [&] { auto r = run({"tool"}); r.User = "1000"; return backend->Run(ctx, r).err; },
       "only root user is supported"},
      {"relative workdir", [&] { auto r = run({"tool"}); r.WorkDir = "tmp"; return backend->Run(ctx, r).err; },
       "workdir must be absolute"},
      {"missing command", [&] { return backend->Run(ctx, run({"nosuch"})).err; }, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of launches must not change, which proves that the refusal came before a VM was
    // asked for.
    size_t before = launcher->launches.size();
    base::Error err = c.call();
    ASSERT_TRUE(err);
    // For "..." only the fact of an error is checked. The other texts are prefixes, so wording
    // that depends on the system may follow them.
    if (c.want != "...") {
      EXPECT_THAT(err.message(), StartsWith(c.want));
    }
    EXPECT_EQ(launcher->launches.size(), before);
  }
  // Up to the map's limit the request goes through; cpus 0 is one processor.
  auto r = run({"tool"});
  // Exactly the limit, while the refused case above is one MiB more.
  r.MemoryMB = 3072;
  r.CPUs = 0;
  EXPECT_FALSE(backend->Run(ctx, r).err);

  oci::Image unnamed;
  // A name of blanks counts as none, so the message says "image". The architecture is trimmed
  // before it is printed.
  unnamed.Name = "  ";
  unnamed.Architecture = " riscv64 ";
  EXPECT_EQ(ensureWindowsAMD64Image(unnamed).message(),
            "windows/amd64 runtime supports only amd64 images; image is riscv64");
}

TEST_F(RuntimeTest, InstanceChecksUserAndWorkDir) {
  auto inst = start("relwork");
  ASSERT_TRUE(inst);
  client::ExecRequest req;
  req.Command = client::TextList{"tool"};
  // The directory comes from the image, which has "app", so a default is checked just like a
  // requested value.
  EXPECT_EQ(inst->Exec(ctx, req).err.message(), "workdir must be absolute");
  // An absolute directory clears the first check, so the next error can only come from the user.
  req.WorkDir = "/";
  req.User = "nobody";
  EXPECT_EQ(inst->Exec(ctx, req).err.message(), "only root user is supported");
  // Root may also be given as numbers, and surrounding blanks are ignored.
  req.User = " 0:0 ";
  EXPECT_FALSE(inst->Exec(ctx, req).err);
  EXPECT_EQ(inst->AddPortForward(ctx, {}).message(),
            "instance network port forwarding is not supported on windows/amd64");
  // Closed: the session's Wait returns.
  EXPECT_FALSE(inst->Close());
  // Wait blocks until the session is closed, so this would hang if Close had not reached it.
  EXPECT_FALSE(inst->Wait());
}

// ---- the root tree ----

TEST_F(RuntimeTest, RuntimeMountDirsKeepTheImagesOwnLink) {
  auto inst = start("linktmp");
  ASSERT_TRUE(inst);
  launch l = launcher->last();
  // The mask keeps the file type bits: 0120000 is a symbolic link and 0040000 a directory. LOOKUP
  // reports the link itself and does not follow it.
  EXPECT_EQ(modeOf(*l.rootfs, "/tmp") & 0170000, 0120000u);
  for (const char* dir : {"/dev", "/proc", "/sys", "/run"}) EXPECT_EQ(modeOf(*l.rootfs, dir) & 0170000, 0040000u) << dir;
  EXPECT_EQ(lookupPath(*l.rootfs, "/etc/name"), 0);
  // The store's own tree is untouched.
  base::Result<oci::Image> img = store->Open("alpine");
  ASSERT_TRUE(img);
  // The fixture's image has no /proc. The booted copy gained one, so its absence here shows that
  // the addition stayed in the overlay.
  EXPECT_FALSE(imagefs::LookupPath(img->RootFS, "/proc"));
}

// ---- shares and image mounts in a running instance ----

TEST_F(RuntimeTest, SharesAndImagesMountOnceEach) {
  auto inst = start();
  ASSERT_TRUE(inst);
  launch l = launcher->last();
  const std::string data = hostDir("data").string();

  EXPECT_FALSE(inst->AddShare(ctx, {data, "/data", false}));
  // An exact repeat succeeds. The two refusals below differ from it only in the source folder or
  // in being writable.
  EXPECT_FALSE(inst->AddShare(ctx, {data, "/data", false}));
  EXPECT_EQ(lookupPath(*l.rootfs, "/data/hello.txt"), 0);
  EXPECT_EQ(inst->AddShare(ctx, {hostDir("other").string(), " /data ", false}).message(),
            "share mount \"/data\" already exists");
  EXPECT_EQ(inst->AddShare(ctx, {data, "/data", true}).message(), "share mount \"/data\" already exists");
  EXPECT_EQ(inst->AddShare(ctx, {data, "  ", false}).message(), "share mount path is required");
  EXPECT_EQ(inst->AddImage(ctx, "images/x", nullptr).message(), "image mount path must be absolute");
  EXPECT_EQ(inst->AddImage(ctx, "/x", nullptr).message(), "image root filesystem is not available");

  // A run in another image mounts it and rebases its shares; a repeat mounts
  // nothing new and succeeds.
  auto req = run({"tool"}, "tools@v2");
  // The mount path is relative, and ends up below the image's own mount path.
  req.Shares = {{data, "data", false}};
  // The second round asks for the same image and share again, which must count as already mounted.
  for (int i = 0; i < 2; ++i) {
    ExecResult r = backend->RunInInstance(ctx, inst, "alpine", req);
    ASSERT_FALSE(r.err) << i << ": " << r.err.message();
  }
  EXPECT_EQ(lookupPath(*l.rootfs, "/.velk/images/tools_v2/etc/name"), 0);
  EXPECT_EQ(lookupPath(*l.rootfs, "/.velk/images/tools_v2/data/hello.txt"), 0);

  // A name that maps to the same path is another image.
  EXPECT_EQ(backend->RunInInstance(ctx, inst, "alpine", run({"tool"}, "tools v2")).err.message(),
            "image mount \"/.velk/images/tools_v2\" already exists");
  // The slash and the colon become underscores while the dot stays. "tools@v2" and "tools v2"
  // therefore share one path.
  EXPECT_EQ(windowsImageMountPath("library/alpine:3.20"), "/.velk/images/library_alpine_3.20");
}

TEST(PathRules, RebaseShares) {
  // A relative path and an absolute one with a trailing slash must end at the same place below the
  // new root.
  std::vector<client::ShareMount> shares = {{"/h1", "data", true}, {"/h2", "/data/", false}};
  auto out = rebaseRuntimeShares("/.velk/images/x", shares);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Mount, "/.velk/images/x/data");
  EXPECT_EQ(out[0].Source, "/h1");
  EXPECT_TRUE(out[0].Writable);
  EXPECT_EQ(out[1].Mount, "/.velk/images/x/data");
  // Without a mount path the shares are left as they are, even down to the trailing slash.
  EXPECT_EQ(rebaseRuntimeShares("", shares)[1].Mount, "/data/");
  // With replacement on, A=1 from the instance is dropped. The request brings nothing, so only the
  // defaults remain.
  EXPECT_EQ(windowsEffectiveExecEnv({"A=1"}, {}, true), client::TextList({kDefaultPath, "HOME=/root"}));
}

// ---- which host folders may be shared ----

TEST_F(RuntimeTest, HostFolderRules) {
  const std::string file = (hostDir("f") / "hello.txt").string();
  fs::create_directories(cache.join("images/sub"));
  struct Case {
    std::string source;
    bool allow;
    std::string want;  // empty: accepted
  } cases[] = {
      {"/", false, "share 0: \"/\" is the host's root folder; set allow_sensitive_source to share it"},
      {"/", true, ""},
      {cache.path(), false,
       "share 0: " + base::Quote(cache.path()) + " is in the daemon's cache directory; set allow_sensitive_source to share it"},
      {cache.join("images/sub"), false,
       "share 0: " + base::Quote(cache.join("images/sub")) + " is in the daemon's cache directory; set allow_sensitive_source to share it"},
      {cache.join("images/sub"), true, ""},
      {outside.join("missing"), false, "share 0: stat source: open " + outside.join("missing")},
      {file, false, "share 0: source must be a directory"},
      {"", false, "share 0: source is required"},
  };
  // Every folder is tried as a share added to a running instance and as one given at the start,
  // because both must apply the same rule. A fresh instance per case keeps /mnt free.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    client::ShareMount share{c.source, "/mnt", false, c.allow};
    auto inst = start();
    ASSERT_TRUE(inst);
    base::Error added = inst->AddShare(ctx, share);
    auto req = create("alpine");
    req.Shares = {share};
    base::Error started = backend->StartStream(ctx, req, nullptr).error();
    if (c.want.empty()) {
      EXPECT_FALSE(added) << added.message();
      EXPECT_FALSE(started) << started.message();
    } else {
      EXPECT_THAT(added.message(), StartsWith(c.want));
      EXPECT_THAT(started.message(), StartsWith(c.want));
    }
  }
  // The cache's neighbour, and a link to the root, are judged by what they name.
  fs::create_directory_symlink("/", outside.join("toroot"));
  auto inst = start();
  // The link is judged by its target, so the message speaks of the root folder although the
  // request names another path.
  EXPECT_THAT(inst->AddShare(ctx, {outside.join("toroot"), "/r", false}).message(),
              HasSubstr("is the host's root folder"));
  // The name begins with the cache folder's full path. A plain comparison of text prefixes would
  // wrongly count it as inside.
  fs::create_directories(cache.path() + "-neighbour");
  EXPECT_FALSE(inst->AddShare(ctx, {cache.path() + "-neighbour", "/n", false}));
  // It lies beside the temporary folder, not in it, so it is removed by hand.
  fs::remove_all(cache.path() + "-neighbour");
}

// The shared image cache and the runtime folder are the daemon's as much as
// its cache directory; a writable share of a folder holding any of them
// (such as the home folder) would let a guest change what later VMs boot.
TEST_F(RuntimeTest, DaemonFoldersAndTheFoldersHoldingThem) {
  const std::string home = outside.join("home");
  const std::string runtime = home + "/.cache/velk/runtime";
  const std::string shared = home + "/.cache/velk/oci";
  fs::create_directories(runtime + "/kernel");
  fs::create_directories(home + "/work");
  ASSERT_EQ(::setenv("VELK_OCI_SHARED_CACHE_DIR", shared.c_str(), 1), 0);  // made on first use: not there yet
  // Clears the variable when the test ends, even if a fatal assertion returns early, so other
  // tests do not see it.
  struct unset {
    ~unset() { ::unsetenv("VELK_OCI_SHARED_CACHE_DIR"); }
  } restore;
  // Separates the folders that the fixture puts together: the runtime folder is now below home,
  // while the cache directory stays elsewhere.
  auto rt = newRuntimeBackend(pkg.manager, store, runtime + "/guestinit", cache.path(), launcher);
  auto inst = std::dynamic_pointer_cast<windowsInstance>(*rt->StartStream(ctx, create("alpine"), nullptr));
  ASSERT_TRUE(inst);
  const std::string in = "; set allow_sensitive_source to share it";
  // A folder inside the daemon's own is refused even when read-only. A folder that merely holds
  // one is refused only when writable, hence the different ending.
  const std::string holds = "; set allow_sensitive_source to share it writable";
  struct Case {
    std::string source;
    bool writable, allow;
    std::string want;  // empty: accepted
  } cases[] = {
      {runtime, false, false, " is in the daemon's runtime folder" + in},
      {runtime + "/kernel", true, false, " is in the daemon's runtime folder" + in},
      {runtime + "/kernel", true, true, ""},
      {home, true, false, " holds the daemon's shared image cache" + holds},
      {home + "/.cache", true, false, " holds the daemon's shared image cache" + holds},
      {home, false, false, ""},
      {home, true, true, ""},
      {home + "/work", true, false, ""},
      {cache.path(), false, false, " is in the daemon's cache directory" + in},
  };
  // The rules must give the same answers whether or not the shared cache folder exists yet.
  for (int pass = 0; pass < 2; ++pass) {
    // Once before the shared cache exists, once after.
    if (pass == 1) fs::create_directories(shared + "/_blobs");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.source + (c.writable ? " rw" : " ro") + (c.allow ? " allowed" : ""));
      // The case number gives each share its own mount point in the one instance. In the second
      // pass the accepted shares are exact repeats and succeed again.
      client::ShareMount share{c.source, "/mnt/" + std::to_string(&c - cases), c.writable, c.allow};
      base::Error added = inst->AddShare(ctx, share);
      auto req = create("alpine");
      req.Shares = {share};
      base::Result<InstancePtr> started = rt->StartStream(ctx, req, nullptr);
      if (c.want.empty()) {
        EXPECT_FALSE(added) << added.message();
        EXPECT_TRUE(started) << started.error().message();
      } else {
        EXPECT_EQ(added.message(), "share 0: " + base::Quote(c.source) + c.want);
        EXPECT_EQ(started.error().message(), "share 0: " + base::Quote(c.source) + c.want);
      }
    }
  }
  // Inside the shared cache itself.
  fs::create_directories(shared + "/_blobs");
  EXPECT_EQ(inst->AddShare(ctx, {shared + "/_blobs", "/b", false}).message(),
            "share 0: " + base::Quote(shared + "/_blobs") + " is in the daemon's shared image cache" + in);
}

TEST_F(RuntimeTest, ShareKeepsTheFolderItOpened) {
  const fs::path data = hostDir("data");
  auto inst = start();
  ASSERT_TRUE(inst);
  launch l = launcher->last();
  ASSERT_FALSE(inst->AddShare(ctx, {data.string(), "/data", true}));
  // Swapping the path for a link elsewhere does not move the share.
  fs::rename(data, data.string() + ".moved");
  fs::create_directory_symlink("/etc", data);
  // The file is still found through the share although its folder now has another name.
  EXPECT_EQ(lookupPath(*l.rootfs, "/data/hello.txt"), 0);
  // On a Linux host /etc has a passwd file, so this lookup would succeed if the share followed the
  // path again.
  EXPECT_NE(lookupPath(*l.rootfs, "/data/passwd"), 0);
}

}  // namespace
}  // namespace vm
