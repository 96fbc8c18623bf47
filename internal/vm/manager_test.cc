// The instance manager over a scripted backend whose instances end when
// closed or when the test ends them.
#include "internal/vm/vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace vm {
namespace {

using namespace std::chrono_literals;

// An instance with no VM behind it: Wait blocks until end() sets ended, and Close calls end()
// itself unless lingerOnClose is set. AddShare and ExecStream record what they were given so a
// test can check it, and plain fields let the test choose what other calls answer.
class fakeInstance : public Instance {
 public:
  base::Error AddPortForward(const base::Context&, const client::PortForward&) override {
    return base::Error::New("port forwarding is not supported");
  }
  base::Error AddShare(const base::Context&, const client::ShareMount& share) override {
    std::lock_guard lock(mu);
    shares.push_back(share.Mount);
    return base::Error();
  }
  base::Error Close() override {
    // Counted on each call, so a test can tell one close from two. A closeErr does not keep the
    // instance alive: end() runs first, so Wait is released even when the close reports a failure.
    ++closes;
    if (!lingerOnClose) end();
    return closeErr;
  }
  ExecResult Exec(const base::Context&, const client::ExecRequest&) override { return {}; }
  base::Error ExecStream(const base::Context&, const client::ExecRequest& req, const InputQueuePtr&,
                         const ExecEventFunc& onEvent) override {
    std::lock_guard lock(mu);
    // Recorded before execErr is checked, so a failing command still shows in execs. On success
    // one exit event is sent and the callback's own error becomes the result. The callback runs
    // with mu held, so it must not call AddShare, Wait or end() on this instance.
    execs.push_back(req);
    if (execErr) return execErr;
    client::ExecEvent ev;
    ev.Kind = "exit";
    return onEvent(ev);
  }
  bool Stopped() override { return stopped; }
  base::Error Wait() override {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so an end() that came before Wait is not missed.
    cv.wait(lock, [&] { return ended; });
    return base::Error();
  }
  std::string NetworkIPv4() override { return address; }
  std::vector<virtio::FSStats> VirtioFSStats() override { return stats; }
  void end() {
    // ended changes under mu, so a waiter cannot test it and then miss the notify before it
    // sleeps. A second call changes nothing, which TearDown relies on for instances that have
    // already ended.
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Atomic because Close raises it without taking mu.
  std::atomic<int> closes{0};
  // The VM takes its time to stop: Wait returns only at end().
  bool lingerOnClose = false;
  base::Error closeErr;
  // A VM that has stopped, while Wait has not yet returned.
  std::atomic<bool> stopped{false};
  base::Error execErr;
  std::vector<std::string> shares;
  std::vector<client::ExecRequest> execs;
  // Set by the test before the manager asks.
  std::string address;
  std::vector<virtio::FSStats> stats;
};

// Records calls as lines of text, the method's name and then the ids or images it was given, so
// tests can compare the exact order of routing. Starts go through started() and one-shot runs
// through called(); both can be held at a gate while the test looks at the manager's state.
class fakeBackend : public Backend {
 public:
  ExecResult Run(const base::Context&, const client::RunRequest& req) override {
    called("Run " + req.Image);
    return {};
  }
  ExecResult RunInInstance(const base::Context&, const InstancePtr&, const std::string& image,
                           const client::RunRequest&) override {
    calls.push_back("RunInInstance " + image);
    return {{}, runErr};
  }
  base::Error RunInInstanceStream(const base::Context&, const InstancePtr&, const std::string& image,
                                  const client::RunRequest& req, const InputQueuePtr&,
                                  const ExecEventFunc&) override {
    // Two images are kept apart here: first the one the manager passed for the instance, then the
    // one the request asks for, as in "alpine debian".
    calls.push_back("RunInInstanceStream " + image + " " + req.Image);
    return base::Error();
  }
  base::Error RunStream(const base::Context&, const client::RunRequest& req, base::Duration, const InputQueuePtr&,
                        const ExecEventFunc&) override {
    called("RunStream " + req.Image);
    return base::Error();
  }
  base::Result<InstancePtr> StartBlankStream(const base::Context&, const client::StartInstanceRequest& req,
                                             const BootEventFunc&) override {
    return started("StartBlankStream " + req.ID);
  }
  base::Result<InstancePtr> StartStream(const base::Context&, const client::CreateInstanceRequest& req,
                                        const BootEventFunc&) override {
    return started("StartStream " + req.ID + " " + req.Image);
  }

  // The call is recorded before the gate, so callCount() shows that a run has arrived while it is
  // still held. The inner scope drops mu first; waiting with it held would block callCount() and
  // with it the test that has to open the gate.
  void called(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    if (runGate) runGate->wait();
  }
  size_t callCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }

  // Records before the gate in the same way as called(). failStart is looked at after the gate, so
  // a held start can still fail, and only a start that succeeds adds to instances, which keeps
  // at(0) the first one that booted.
  base::Result<InstancePtr> started(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    if (gate) gate->wait();
    if (failStart) return failStart;
    auto inst = std::make_shared<fakeInstance>();
    // Copied at creation, so changing the backend's flag later does not touch instances already
    // started.
    inst->lingerOnClose = lingerOnClose;
    std::lock_guard lock(mu);
    instances.push_back(inst);
    return InstancePtr(inst);
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<fakeInstance>> instances;
  // Null lets starts through at once. The future belongs to the test and must outlive the calls
  // waiting on it; being shared, it can hold several calls, and after the promise is set later
  // waits return immediately.
  std::shared_future<void>* gate = nullptr;
  std::shared_future<void>* runGate = nullptr;
  bool lingerOnClose = false;
  base::Error failStart;
  base::Error runErr;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<fakeBackend>();
    // The last callback reads maxInstances when it is called, so a test can lower the limit after
    // SetUp has built the manager.
    mgr = NewManagerWithBackend(backend, [] { return base::Error(); }, [this] {
      client::CapabilitiesResponse c;
      c.MaxInstances = maxInstances;
      return c;
    });
  }
  // ShutdownAll goes first and closes what the manager still holds. The loop then reaches
  // instances the manager has already dropped, such as lingering ones whose Close left Wait
  // blocked.
  void TearDown() override {
    (void)mgr->ShutdownAll(ctx);  // nothing to report at the end of a test
    for (auto& inst : backend->instances) inst->end();  // ends the watch tasks' waits
  }
  // Polls for a state the manager or its backend reports; the deadline only
  // catches a hang.
  static void eventually(const std::function<bool()>& reached) {
    // Running out of time is not reported here, so the caller has to check the state again
    // afterwards.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }
  void waitForCalls(size_t n) {
    eventually([&] { return backend->callCount() >= n; });
  }

  client::CreateInstanceRequest create(std::string id, std::string image = "alpine") {
    client::CreateInstanceRequest r;
    r.ID = std::move(id);
    r.Image = std::move(image);
    return r;
  }
  // Waits for the watch task to remove an instance that ended by itself.
  void waitStopped(const std::string& id) {
    // An id the manager does not hold also reads "stopped", so this would return at once for one
    // that was never started.
    eventually([&] { return mgr->StatusOf(id).Status == "stopped"; });
  }

  base::Context ctx;
  int64_t maxInstances = 64;
  std::shared_ptr<fakeBackend> backend;
  std::shared_ptr<Manager> mgr;
};

TEST_F(ManagerTest, BlankIDIsDefaultAndStateReportsTheStart) {
  // An id of blanks alone becomes "default", both in the state and in what the backend is given,
  // and StatusOf("") finds the same instance.
  auto req = create("  ");
  req.CPUs = 1;
  auto [state, err] = mgr->Start(ctx, req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(state.ID, "default");
  EXPECT_EQ(state.Status, "running");
  EXPECT_EQ(state.Image, "alpine");
  EXPECT_EQ(state.MemoryMB, 0u);
  EXPECT_EQ(state.CPUs, 1);
  // The time itself varies, so only its shape is checked: 20 characters ending in Z.
  EXPECT_EQ(state.StartedAt.size(), std::string("2026-01-02T03:04:05Z").size());
  EXPECT_EQ(state.StartedAt.back(), 'Z');
  EXPECT_EQ(mgr->StatusOf("").Status, "running");
  EXPECT_EQ(backend->calls, std::vector<std::string>{"StartStream default alpine"});
}

TEST_F(ManagerTest, AStartUnderWayOrDoneRefusesASecond) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  backend->gate = &gate;
  auto first = std::async(std::launch::async, [&] { return mgr->Start(ctx, create("a")); });
  // The first start must be seen before the second is tried. Otherwise the second could get in
  // first and wait on this thread for a gate that only this thread opens.
  eventually([&] { return mgr->StatusOf("a").Status == "starting"; });
  auto [busy, busyErr] = mgr->Start(ctx, create("a"));
  EXPECT_EQ(busyErr.message(), "VM \"a\" is already starting");
  EXPECT_EQ(busy.Status, "starting");
  // A start under way does not count as running, so there is nothing to shut down yet.
  EXPECT_EQ(mgr->ShutdownInstance(ctx, "a").message(), "no VM \"a\" is running");
  open.set_value();
  ASSERT_FALSE(first.get().second);
  // Cleared only after the first start has returned, so no other thread is reading the pointer.
  backend->gate = nullptr;
  client::StartInstanceRequest blank;
  blank.ID = "a";
  // A blank start is held to the same rule as one with an image. The refusal comes with the state
  // of the instance that has the id, hence "alpine" although this request names no image.
  auto [again, againErr] = mgr->StartBlank(ctx, blank);
  EXPECT_EQ(againErr.message(), "VM \"a\" is already running");
  EXPECT_EQ(again.Status, "running");
  EXPECT_EQ(again.Image, "alpine");
}

TEST_F(ManagerTest, CapacityCountsRunningAndStarting) {
  // Fills the fixture's default limit of 64 exactly, so the next start is the 65th.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(mgr->Start(ctx, create("vm" + std::to_string(i))).second);
  // 64 starts have made 64 calls; the count staying there shows that both refusals below came
  // before the backend was asked.
  size_t calls = backend->calls.size();
  auto [state, err] = mgr->Start(ctx, create("one-more"));
  EXPECT_EQ(err.message(), "maximum running VM instances reached: 64");
  EXPECT_EQ(backend->calls.size(), calls);
  client::RunRequest run;
  run.Image = "alpine";
  // No instance has this id, so the run would need a VM of its own and is refused like a start.
  EXPECT_EQ(mgr->RunIn(ctx, "elsewhere", run).err.message(), "maximum running VM instances reached: 64");
  EXPECT_EQ(backend->calls.size(), calls);
}

// A client looping on one-shot runs must not get unbounded VMs.
TEST_F(ManagerTest, OneShotsAndTemporarySessionsHoldASlotWhileTheyRun) {
  maxInstances = 1;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  backend->runGate = &gate;
  client::RunRequest run;
  run.Image = "alpine";
  auto oneShot = std::async(std::launch::async, [&] { return mgr->RunIn(ctx, "x", run).err; });
  // Once the backend has the run, it holds the only slot. Without this wait the start below could
  // take the slot first and the one-shot would be the one refused.
  waitForCalls(1);
  const std::string full = "maximum running VM instances reached: 1";
  EXPECT_EQ(mgr->Start(ctx, create("a")).second.message(), full);
  EXPECT_EQ(mgr->RunStreamIn(ctx, "y", run, nullptr, nullptr).message(), full);
  EXPECT_EQ(mgr->RunIn(ctx, "z", run).err.message(), full);
  open.set_value();
  EXPECT_FALSE(oneShot.get());
  backend->runGate = nullptr;

  // Freed when the run ends; a streamed run frees its slot too.
  EXPECT_FALSE(mgr->RunStreamIn(ctx, "y", run, nullptr, nullptr));
  // Succeeds only if both earlier runs gave their slot back. The instance then keeps it, so the
  // next run is refused again.
  ASSERT_FALSE(mgr->Start(ctx, create("a")).second);
  EXPECT_EQ(mgr->RunIn(ctx, "z", run).err.message(), full);
  // A one-shot run does not register its id as an instance.
  EXPECT_EQ(mgr->StatusOf("x").Status, "stopped");
}

TEST_F(ManagerTest, ShutdownDuringAStartLetsTheStartRegister) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  backend->gate = &gate;
  auto first = std::async(std::launch::async, [&] { return mgr->Start(ctx, create("a")); });
  eventually([&] { return mgr->StatusOf("a").Status == "starting"; });
  // There is no instance to close yet, so this succeeds and the id reads "stopped" while the start
  // is still held. The start is not cancelled: once the gate opens it registers as usual.
  EXPECT_FALSE(mgr->ShutdownAll(ctx));
  EXPECT_EQ(mgr->StatusOf("a").Status, "stopped");
  open.set_value();
  auto [state, err] = first.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(state.Status, "running");
  EXPECT_EQ(mgr->StatusOf("a").Status, "running");
}

TEST_F(ManagerTest, AnOldInstanceEndingLeavesItsSuccessorRunning) {
  // Keeps the first instance's Wait blocked after its shutdown, so its watch task is still alive
  // when the second "x" starts. Ending it then shows that removal goes by the instance and not
  // just by the id.
  backend->lingerOnClose = true;
  ASSERT_FALSE(mgr->Start(ctx, create("x")).second);
  ASSERT_FALSE(mgr->ShutdownInstance(ctx, "x"));
  ASSERT_FALSE(mgr->Start(ctx, create("x")).second);
  backend->instances.at(0)->end();
  std::this_thread::sleep_for(50ms);  // time for the old watch task to act, were it wrong
  EXPECT_EQ(mgr->StatusOf("x").Status, "running");
  // The successor's own end must still remove "x", which shows the check above did not pass merely
  // because nothing was watching.
  backend->instances.at(1)->end();
  waitStopped("x");
  EXPECT_EQ(mgr->StatusOf("x").Status, "stopped");
}

TEST_F(ManagerTest, FailedStartLeavesTheIDFree) {
  backend->failStart = base::Error::New("boot failed");
  auto [state, err] = mgr->Start(ctx, create("x"));
  EXPECT_EQ(err.message(), "boot failed");
  EXPECT_EQ(state.Status, "");
  EXPECT_EQ(mgr->StatusOf("x").Status, "stopped");
  // failStart is still set, yet the message is about the image, so that check comes before the
  // backend is reached.
  EXPECT_EQ(mgr->Start(ctx, create("x", "")).second.message(), "image is required");
}

TEST_F(ManagerTest, RoutesRunsByIDAndImage) {
  ASSERT_FALSE(mgr->Start(ctx, create("box", "alpine")).second);
  client::RunRequest run;
  // The request has no image and no running instance supplies one.
  EXPECT_EQ(mgr->RunIn(ctx, "none", run).err.message(), "image is required");
  EXPECT_EQ(mgr->RunStreamIn(ctx, "none", run, nullptr, nullptr).message(), "image is required");
  client::ExecRequest exec;
  EXPECT_EQ(mgr->StreamIn(ctx, " ", exec, nullptr, nullptr).message(), "no VM \"default\" is running");
  EXPECT_EQ(mgr->AddPortForwardTo(ctx, "box", {}).message(), "port forwarding is not supported");

  run.Image = "debian";
  EXPECT_FALSE(mgr->RunIn(ctx, "none", run).err);
  EXPECT_EQ(mgr->StatusOf("none").Status, "stopped");
  // "box" runs alpine and the request asks for debian, so the run goes to the backend with the
  // instance, where the same request for "none" gets a VM of its own.
  EXPECT_FALSE(mgr->RunIn(ctx, "box", run).err);
  EXPECT_FALSE(mgr->RunStreamIn(ctx, "box", run, nullptr, nullptr));
  EXPECT_FALSE(mgr->RunStreamIn(ctx, "none", run, nullptr, nullptr));
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"StartStream box alpine", "Run debian",
                                                      "RunInInstance alpine",
                                                      "RunInInstanceStream alpine debian",
                                                      "RunStream debian"}));

  // The instance's own image (or none): shares first, then the command.
  run.Image = " alpine ";
  run.Command = {"true"};
  run.Shares = {{"/h1", "/m1", false}, {"/h2", "/m2", true}};
  std::vector<std::string> kinds;
  EXPECT_FALSE(mgr->RunStreamIn(ctx, "box", run, nullptr, [&](const client::ExecEvent& ev) {
    kinds.push_back(ev.Kind);
    return base::Error();
  }));
  auto& inst = *backend->instances.at(0);
  // The blanks around " alpine " are trimmed, so it matches the instance's image and the command
  // goes to the instance's own ExecStream, after both shares were added in request order.
  EXPECT_EQ(inst.shares, (std::vector<std::string>{"/m1", "/m2"}));
  ASSERT_EQ(inst.execs.size(), 1u);
  EXPECT_EQ(inst.execs[0].Command, std::optional<client::TextList>({"true"}));
  EXPECT_EQ(kinds, std::vector<std::string>{"exit"});
}

TEST_F(ManagerTest, AnInstanceThatEndsIsForgottenAndMayStartAgain) {
  ASSERT_FALSE(mgr->Start(ctx, create("x")).second);
  // Ends without any shutdown call, so it is left to the watch task to remove the instance.
  backend->instances.at(0)->end();
  waitStopped("x");
  EXPECT_EQ(mgr->StatusOf("x").Status, "stopped");
  EXPECT_FALSE(mgr->Start(ctx, create("x")).second);
  EXPECT_EQ(mgr->StatusOf("x").Status, "running");
}

// A command that failed because its VM stopped takes the instance out of the
// table before the failure is answered, whatever the watch task has seen; a
// command that failed in a VM that runs on leaves it running.
TEST_F(ManagerTest, AnInstanceWhoseCommandFoundItStoppedLeavesAtOnce) {
  const base::Error exited = base::Error::New("VM exited during exec");
  client::RunRequest run;
  run.ID = "a";
  run.Command = {"true"};
  client::ExecRequest exec;
  exec.ID = "a";
  exec.Command = client::TextList{"true"};
  const std::pair<const char*, std::function<base::Error()>> calls[] = {
      {"run", [&] { return mgr->Run(ctx, run).err; }},
      {"streamed run", [&] { return mgr->RunStream(ctx, run, nullptr, nullptr); }},
      {"stream", [&] { return mgr->Stream(ctx, exec, nullptr, nullptr); }},
  };
  // Three calls in two states make six rounds, each starting "a" anew; that start would fail if
  // the round before had left the id taken.
  for (const auto& [name, call] : calls) {
    for (bool stopped : {false, true}) {
      SCOPED_TRACE(std::string(name) + (stopped ? ", stopped" : ", running"));
      ASSERT_FALSE(mgr->Start(ctx, create("a")).second);
      std::shared_ptr<fakeInstance> inst = backend->instances.back();
      // Set without end(), so Wait stays blocked and the watch task cannot be what removes the
      // instance.
      inst->stopped = stopped;
      // Both errors are set because the paths differ: Run gets its failure from the backend's
      // runErr, as the fake's Exec cannot fail, while the two streamed calls get theirs from the
      // instance's execErr.
      inst->execErr = exited;
      backend->runErr = exited;
      EXPECT_EQ(call().message(), exited.message());
      EXPECT_EQ(mgr->StatusOf("a").Status, stopped ? "stopped" : "running");
      (void)mgr->ShutdownInstance(ctx, "a");  // gone already when stopped
    }
  }
}

TEST_F(ManagerTest, StatusesAreSortedAndAbsentWhenEmpty) {
  EXPECT_FALSE(mgr->Statuses().has_value());
  // Started in reverse order, so a list in order of starting would fail the check.
  ASSERT_FALSE(mgr->Start(ctx, create("b")).second);
  ASSERT_FALSE(mgr->Start(ctx, create("a")).second);
  auto list = mgr->Statuses();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "a");
  EXPECT_EQ((*list)[1].ID, "b");
  EXPECT_FALSE(mgr->VirtioFSStats("a").has_value());
}

// The address and the virtio-fs counters the manager reports are the
// instance's own; an instance with none reports no address and no list.
TEST_F(ManagerTest, AddressAndCountersAreTheInstances) {
  ASSERT_FALSE(mgr->Start(ctx, create("a")).second);
  fakeInstance& inst = *backend->instances.at(0);
  EXPECT_EQ(mgr->StatusOf("a").NetworkIPv4, "");
  EXPECT_FALSE(mgr->VirtioFSStats("a").has_value());

  inst.address = "10.0.2.15";
  inst.stats.emplace_back().Tag = "rootfs";
  EXPECT_EQ(mgr->StatusOf("a").NetworkIPv4, "10.0.2.15");
  auto list = mgr->Statuses();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at(0).NetworkIPv4, "10.0.2.15");
  // Ids are trimmed here too, so " a " finds "a".
  auto stats = mgr->VirtioFSStats(" a ");
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ(stats->at(0).Tag, "rootfs");
  EXPECT_FALSE(mgr->VirtioFSStats("b").has_value());
}

TEST_F(ManagerTest, ShutdownAllClosesEachOnceAndJoinsFailures) {
  ASSERT_FALSE(mgr->Start(ctx, create("a")).second);
  ASSERT_FALSE(mgr->Start(ctx, create("b")).second);
  // The starts ran one after the other, so index 1 is "b".
  backend->instances.at(1)->closeErr = base::Error::New("stuck");
  base::Error err = mgr->ShutdownAll(ctx);
  EXPECT_EQ(err.message(), "shutdown VM \"b\": stuck");
  // The failed close did not keep "b" in the table, so a second shutdown finds nothing to close
  // and both counts stay at 1.
  EXPECT_FALSE(mgr->ShutdownAll(ctx));
  EXPECT_EQ(backend->instances.at(0)->closes, 1);
  EXPECT_EQ(backend->instances.at(1)->closes, 1);
  EXPECT_FALSE(mgr->Statuses().has_value());
}

}  // namespace
}  // namespace vm
