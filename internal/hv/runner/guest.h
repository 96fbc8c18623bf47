// Running a Linux guest: the machine assembled in one fixed order, the exit
// loop that drives its processor, and the three ways a run uses them: boot to
// a console marker, one command run in a fresh VM, and a session that takes
// many commands over its control connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/records.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hv/board/board.h"
#include "internal/hv/whp/platform.h"
#include "internal/hv/whp/vm.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vsock.h"
#include "internal/virtio/vsock_backend.h"
#include "internal/vmruntime/boot_events.h"
#include "internal/vmruntime/contract.h"
#include "internal/vmruntime/exec_output.h"
#include "internal/vmruntime/input_queue.h"
#include "internal/vmruntime/transcript.h"

namespace runner {

using FSList = std::span<const std::unique_ptr<virtio::FS>>;
using DeviceList = std::vector<virtio::Device*>;

// The file-system devices as machine devices, in their order.
DeviceList AsDevices(FSList fs);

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

// The machine a boot, a one-shot run or a session is asked for, handed down
// whole. It borrows: the images, the devices and the trace outlive the run,
// and the devices stay the caller's to close.
struct MachineConfig {
  std::span<const uint8_t> Kernel;
  std::span<const uint8_t> Initrd;
  uint64_t MemoryMB = 0;  // 0: kDefaultMemorySize
  bool Dmesg = false;     // the console flag: the kernel's log on the console, the console in replies
  // The virtio devices in attach order, each at its window and line: the
  // caller's virtio-fs devices, then the socket device of a run with a control
  // connection; the assembly adds the entropy device last. Null entries are
  // skipped.
  DeviceList Devices;
  std::shared_ptr<whp::Platform> Platform;  // null: the host's own
  // The one-shot run's stages, console and control text; the session's
  // control text.
  RunTrace* Trace = nullptr;
};

// What the assembly made; the caller closes the board, then the VM.
struct managedVM {
  std::unique_ptr<whp::VM> vm;
  std::unique_ptr<board::bootPlatform> board;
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

// extraConsole must never block; the trace is the caller's to hand on.
base::Result<managedVM> prepareManagedVM(const MachineConfig& machine, serial::Writer* extraConsole);

// Never ends without an error.
base::Error runManagedExecVM(const base::Context& token, whp::VM& vm, board::bootPlatform& board,
                             vmruntime::SerialTranscript& console);

struct BootResult {
  std::string Console;
  base::Error Err;
};

// The two refuse different markers: an empty one, or also one of blanks only.
BootResult BootInitramfsToMarker(const base::Context& token, const MachineConfig& machine,
                                 std::string_view marker);
BootResult BootInitramfsToMarkerWithFS(const base::Context& token, const MachineConfig& machine,
                                       std::string_view marker);

struct RunResult {
  client::ExecResponse Response;
  std::string Console;
  base::Error Err;
};

RunResult RunManagedExecWithFS(const base::Context& token, const MachineConfig& machine,
                               const client::ExecRequest& req);

using ExecEventFunc = std::function<base::Error(const client::ExecEvent&)>;

// The control connection's acceptor: one Accept in a task of its own, then a
// copy of everything read into the transcript until a read fails. The peer's
// close does not end that read, so Stop closes the accepted end, also one
// accepted after its owner stopped waiting: the task always ends.
struct controlAcceptor {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<virtio::VsockConn> conn;
  virtio::VsockConn* accepted = nullptr;
  std::optional<base::Error> acceptErr;
  bool stopped = false;
  std::thread task;
  RunTrace* trace = nullptr;  // set before Start

  void Start(std::shared_ptr<virtio::VsockListener> listener,
             std::shared_ptr<vmruntime::SerialTranscript> transcript);
  // Until a connection, an accept error or the token's end. stopped, looked
  // at whenever the acceptor is woken (Wake), may end the wait with an error
  // of its own.
  base::Error WaitConnected(const base::Context& token,
                            const std::function<bool(base::Error&)>& stopped = nullptr);
  void Stop();
  // Wakes whoever waits on cv, for a change cv does not cover.
  void Wake();
};

// What the one-shot run and the session both start with, before the VM: the
// control port's listener, the socket device the guest reaches it through,
// and the acceptor that copies the connection into the control transcript.
struct controlChannel {
  std::shared_ptr<virtio::VsockListener> listener;
  std::unique_ptr<virtio::Vsock> vsock;
  std::shared_ptr<vmruntime::SerialTranscript> transcript;
  controlAcceptor accept;

  // trace, when set, is handed the control text.
  base::Error Open(RunTrace* trace);
  // machine with the socket device after the caller's devices.
  MachineConfig With(const MachineConfig& machine) const;
  // Once connected: waits for the guest's word on the control connection,
  // ready or a failed boot ("guest reported boot failure"). A wait the token
  // ended fails with the wait's error, passed through ended when given, so
  // that a cause the caller knows of comes first.
  base::Error WaitReady(const base::Context& token,
                        const std::function<base::Error(base::Error)>& ended = nullptr);
};

class ManagedSession {
 public:
  ~ManagedSession();
  ManagedSession(const ManagedSession&) = delete;
  ManagedSession& operator=(const ManagedSession&) = delete;

  base::Result<client::ExecResponse> Exec(const base::Context& token,
                                          const client::ExecRequest& req);
  base::Error ExecStream(const base::Context& token, const client::ExecRequest& req,
                         vmruntime::InputQueuePtr inputs, const ExecEventFunc& callback);
  // The VM task's error, once; blocks while the VM runs.
  base::Error Wait();
  // Whether the VM has stopped; never blocks.
  bool Stopped();
  // Stops the session without waiting for the VM.
  void Close();

 private:
  friend base::Result<std::unique_ptr<ManagedSession>> StartManagedSession(
      const base::Context&, const MachineConfig&, vmruntime::BootEventFunc);
  ManagedSession() = default;

  base::Error send(const vmruntime::ManagedExecRequest& msg, const char* marshalText,
                   const char* writeText);
  base::Error sendExec(const std::string& id, const client::ExecRequest& req);
  base::Error sendStdinClose(const std::string& id);
  base::Error wrap(const base::Error& err) const;
  base::Error stream(const base::Context& token, vmruntime::SerialTranscript::Hold hold, size_t offset,
                     const std::string& id, const ExecEventFunc& callback);
  void forwardInputs(base::Context token, std::string id, vmruntime::InputQueuePtr inputs);
  void putDone(base::Error err);
  // Whether the VM has stopped, and then the error a command gets.
  bool stoppedError(base::Error& err);
  // The VM task's error once it has put it (Wait may have taken it), and
  // the error a command then gets; for a VM whose run token ended.
  base::Error vmError();
  base::Error waitStopped();
  base::Error sendFailed(base::Error err);

  base::CancelFunc cancel;
  std::mutex doneMu;
  std::condition_variable doneCv;
  std::optional<base::Error> done;
  std::optional<base::Error> stopped;  // kept after Wait takes done
  std::optional<base::Error> failure;  // fatal console text, which stopped the VM
  base::Context runToken;              // ends when the VM stops or Close is called
  std::thread watcher;                 // of the console, for fatal text
  controlChannel channel;
  virtio::VsockConn* control = nullptr;  // the channel's connection, once the guest has connected
  std::unique_ptr<vmruntime::BootEventWriter> bootWriter;
  std::unique_ptr<consoleLines> bootLines;  // in front of bootWriter
  std::shared_ptr<vmruntime::SerialTranscript> serialOut;
  std::mutex sendMu;
  std::atomic<uint64_t> nextID{0};
  bool dmesg = false;
  std::thread vmTask;
};

// A command's whole result from the control transcript. With the console
// flag the raw text is the output, read whole; without it the output is
// decoded as it comes and bounded (vmruntime::kMaxResultOutput). The hold
// keeps the control text from start on, taken before the command was sent.
base::Result<vmruntime::ExecResult> readResult(const base::Context& token, vmruntime::SerialTranscript& control,
                                               vmruntime::SerialTranscript::Hold hold, size_t start,
                                               const std::string& id, bool console);
// The console flag's output: the console text, then the raw control text,
// cut at the same bound.
std::string withConsole(const vmruntime::SerialTranscript& console, std::string_view control);

// Shared by the one-shot run and the session.
base::Error sendControl(virtio::VsockConn& conn, const vmruntime::ManagedExecRequest& msg,
                        const char* marshalText, const char* writeText);

// token bounds the boot only; bootEvents may be empty. machine.Trace, for
// the bench, is handed the control text and must outlive the session.
base::Result<std::unique_ptr<ManagedSession>> StartManagedSession(
    const base::Context& token, const MachineConfig& machine, vmruntime::BootEventFunc bootEvents);

}  // namespace runner
