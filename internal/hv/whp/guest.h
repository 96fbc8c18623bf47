// Running a Linux guest: the machine assembled in one fixed order, the exit
// loop that drives its processor, and the three ways a run uses them: boot to
// a console marker, one command run in a fresh VM, and a session that takes
// many commands over its control connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/records.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hv/whp/board.h"
#include "internal/hv/whp/platform.h"
#include "internal/hv/whp/vm.h"
#include "internal/vmruntime/boot_events.h"
#include "internal/vmruntime/contract.h"
#include "internal/vmruntime/transcript.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vsock.h"
#include "internal/virtio/vsock_backend.h"

namespace whp {

using FSList = std::span<const std::unique_ptr<virtio::FS>>;

// What the assembly made; the caller closes the board, then the VM.
struct managedVM {
  std::unique_ptr<VM> vm;
  std::unique_ptr<bootPlatform> board;
  std::shared_ptr<vmruntime::SerialTranscript> console;
  std::unique_ptr<virtio::RNG> rng;
  std::unique_ptr<serial::Writer> consoleOut;

  // Board, then VM; each whatever the other returned.
  void close();
};

// Console text for boot events a line at a time: the UART hands over single
// bytes, and the event queue holds a bounded number of chunks. A line longer
// than kMaxLine goes on in pieces of that size.
class consoleLines final : public serial::Writer {
 public:
  static constexpr size_t kMaxLine = 4096;
  explicit consoleLines(vmruntime::BootEventWriter* out) : out_(out) {}
  base::Error Write(std::span<const uint8_t> data) override;
  // Hands on the text after the last line end.
  void Flush();

 private:
  std::mutex mu_;
  std::string pending_;
  vmruntime::BootEventWriter* out_;
};

// A null platform stands for the host's own. extraConsole must never block.
base::Result<managedVM> prepareManagedVM(std::span<const uint8_t> kernel,
                                         std::span<const uint8_t> initrd, uint64_t memoryMB,
                                         bool dmesg, virtio::Vsock* vsock, FSList fs,
                                         serial::Writer* extraConsole,
                                         std::shared_ptr<Platform> platform = nullptr);

// Never ends without an error.
base::Error runManagedExecVM(const base::Context& token, VM& vm, bootPlatform& board,
                             vmruntime::SerialTranscript& console);

struct BootResult {
  std::string Console;
  base::Error Err;
};

BootResult BootInitramfsToMarker(const base::Context& token, std::span<const uint8_t> kernel,
                                 std::span<const uint8_t> initrd, uint64_t memoryMB, bool dmesg,
                                 std::string_view marker,
                                 std::shared_ptr<Platform> platform = nullptr);
BootResult BootInitramfsToMarkerWithFS(const base::Context& token,
                                       std::span<const uint8_t> kernel,
                                       std::span<const uint8_t> initrd, uint64_t memoryMB,
                                       bool dmesg, std::string_view marker, FSList fs,
                                       std::shared_ptr<Platform> platform = nullptr);

struct RunResult {
  client::ExecResponse Response;
  std::string Console;
  base::Error Err;
};

// Timing of a one-shot run or a session, for the bench: it is told when each
// host stage is done and handed the console and control text as they arrive.
// Called from the run's tasks; must never block.
class RunTrace {
 public:
  virtual ~RunTrace() = default;
  virtual void Stage(std::string_view name) = 0;
  virtual void Console(std::span<const uint8_t> data) = 0;
  virtual void Control(std::span<const uint8_t> data) = 0;
};

RunResult RunManagedExecWithFS(const base::Context& token, std::span<const uint8_t> kernel,
                               std::span<const uint8_t> initrd, uint64_t memoryMB, bool dmesg,
                               FSList fs, const client::ExecRequest& req,
                               std::shared_ptr<Platform> platform = nullptr,
                               RunTrace* trace = nullptr);

// A queue of inputs for a streamed command; Close ends it.
class ExecInputQueue {
 public:
  // capacity 0: unbounded.
  explicit ExecInputQueue(size_t capacity = 0) : capacity_(capacity) {}
  void Push(client::ExecInput in);
  // Waits while the queue is full; false once closed or the token ended.
  bool Push(const base::Context& token, client::ExecInput in);
  void Close();
  // false once the queue is closed and empty, or the token has ended (ended
  // is then set).
  bool Pop(const base::Context& token, client::ExecInput& out, bool& ended);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<client::ExecInput> items_;
  size_t capacity_;
  bool closed_ = false;
};

using ExecEventFunc = std::function<base::Error(const client::ExecEvent&)>;

// The control connection's acceptor, shared by the one-shot run and the
// session: one Accept in a task of its own, then a copy of everything read
// into the transcript until a read fails. The peer's close does not end that
// read, so Stop closes the accepted end, also one accepted after its owner
// stopped waiting: the task always ends.
struct controlAcceptor {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<virtio::VsockConn> conn;  // until its owner takes it
  virtio::VsockConn* accepted = nullptr;
  std::optional<base::Error> acceptErr;
  bool stopped = false;
  std::thread task;
  RunTrace* trace = nullptr;  // set before Start

  void Start(std::shared_ptr<virtio::VsockListener> listener,
             std::shared_ptr<vmruntime::SerialTranscript> transcript);
  void Stop();
  // Wakes whoever waits on cv, for a change cv does not cover.
  void Wake();
};

class ManagedSession {
 public:
  ~ManagedSession();
  ManagedSession(const ManagedSession&) = delete;
  ManagedSession& operator=(const ManagedSession&) = delete;

  base::Result<client::ExecResponse> Exec(const base::Context& token,
                                          const client::ExecRequest& req);
  base::Error ExecStream(const base::Context& token, const client::ExecRequest& req,
                         std::shared_ptr<ExecInputQueue> inputs, const ExecEventFunc& callback);
  // The VM task's error, once; blocks while the VM runs.
  base::Error Wait();
  // Stops the session without waiting for the VM.
  void Close();

 private:
  friend base::Result<std::unique_ptr<ManagedSession>> StartManagedSession(
      const base::Context&, std::span<const uint8_t>, std::span<const uint8_t>, uint64_t, bool,
      FSList, vmruntime::BootEventFunc, std::shared_ptr<Platform>, RunTrace*);
  ManagedSession() = default;

  base::Error send(const vmruntime::ManagedExecRequest& msg, const char* marshalText,
                   const char* writeText);
  base::Error sendExec(const std::string& id, const client::ExecRequest& req);
  base::Error sendStdinClose(const std::string& id);
  base::Error wrap(const base::Error& err) const;
  base::Error stream(const base::Context& token, size_t offset, const std::string& id,
                     const ExecEventFunc& callback);
  void forwardInputs(base::Context token, std::string id, std::shared_ptr<ExecInputQueue> inputs);
  // Either the error or nothing, with ok telling which.
  bool tryTakeDone(base::Error& err);
  void putDone(base::Error err);
  // Whether the VM has stopped, and then the error a command gets.
  bool stoppedError(base::Error& err);
  base::Error sendFailed(base::Error err);

  base::CancelFunc cancel;
  std::mutex doneMu;
  std::condition_variable doneCv;
  std::optional<base::Error> done;
  std::optional<base::Error> stopped;  // kept after Wait takes done
  std::unique_ptr<virtio::VsockConn> control;
  std::shared_ptr<virtio::VsockListener> listener;
  std::unique_ptr<virtio::Vsock> vsock;
  std::unique_ptr<vmruntime::BootEventWriter> bootWriter;
  std::unique_ptr<consoleLines> bootLines;  // in front of bootWriter
  std::shared_ptr<vmruntime::SerialTranscript> transcript;
  std::shared_ptr<vmruntime::SerialTranscript> serialOut;
  std::mutex sendMu;
  std::atomic<uint64_t> nextID{0};
  bool dmesg = false;
  std::thread vmTask;
  controlAcceptor accept;
};

// Shared by the one-shot run and the session.
base::Error sendControl(virtio::VsockConn& conn, const vmruntime::ManagedExecRequest& msg,
                        const char* marshalText, const char* writeText);

// token bounds the boot only; bootEvents may be empty. trace, for the bench,
// is handed the control text as it arrives and must outlive the session.
base::Result<std::unique_ptr<ManagedSession>> StartManagedSession(
    const base::Context& token, std::span<const uint8_t> kernel, std::span<const uint8_t> initrd,
    uint64_t memoryMB, bool dmesg, FSList fs, vmruntime::BootEventFunc bootEvents,
    std::shared_ptr<Platform> platform = nullptr, RunTrace* trace = nullptr);

}  // namespace whp
