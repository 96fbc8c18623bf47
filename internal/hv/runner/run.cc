/*
 * Runs one command in a freshly prepared guest, and holds the control channel helpers that
 * sessions share. An accept thread copies what the guest sends into a transcript, while the run
 * waits there for the ready text, sends the request as a line and reads the answer back by its id.
 * The VM loop and a console watcher have threads of their own; the first error they report is kept
 * under a mutex, and a shared token then ends the waits. Teardown follows a fixed order:
 * connection, token, VM threads, VM, then the listener and accept thread.
 */
#include <condition_variable>
#include <optional>
#include <thread>

#include "internal/amd64vm/amd64vm.h"
#include "internal/base/format.h"
#include "internal/hv/runner/guest.h"
#include "internal/vmruntime/contract.h"
#include "internal/vmruntime/exec_output.h"

namespace runner {

namespace {

// Blocks until a read fails or returns nothing, and drops the error. Chunks are cut wherever the
// read ends, at 16 KiB at most, so a line may be spread over several.
void copyInto(virtio::VsockConn& conn, vmruntime::SerialTranscript& t, RunTrace* trace) {
  std::vector<uint8_t> buf(16 << 10);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) return;
    t.Write(std::span<const uint8_t>(buf.data(), *n));
    if (trace != nullptr) trace->Control(std::span<const uint8_t>(buf.data(), *n));
  }
}

class traceConsole final : public serial::Writer {
 public:
  // The trace is borrowed and must not be null, as Write uses it unchecked.
  explicit traceConsole(RunTrace* trace) : trace_(trace) {}
  base::Error Write(std::span<const uint8_t> data) override {
    trace_->Console(data);
    return base::Error();
  }

 private:
  RunTrace* trace_;
};

}  // namespace

void controlAcceptor::Start(std::shared_ptr<virtio::VsockListener> listener,
                            std::shared_ptr<vmruntime::SerialTranscript> transcript) {
  // The shared pointers are copied into the thread, but this is captured bare: the acceptor must
  // stay in place until task is joined.
  task = std::thread([this, listener, transcript] {
    auto c = listener->Accept();
    std::unique_lock lk(mu);
    if (!c) {
      acceptErr = c.error();
      cv.notify_all();
      return;
    }
    conn = std::move(*c);
    accepted = conn.get();
    // A Stop that came before the accept found no connection to close. Without this close the copy
    // below could block, and with it the join.
    if (stopped) {
      if (auto err = accepted->Close()) (void)err;  // teardown already began
    }
    cv.notify_all();
    // The copy lasts as long as the connection. Stop needs mu to close that connection, so holding
    // it here would block teardown.
    lk.unlock();
    copyInto(*accepted, *transcript, trace);
  });
}

base::Error controlAcceptor::WaitConnected(const base::Context& token,
                                           const std::function<bool(base::Error&)>& stopped) {
  // Wake takes mu, so a cancellation that falls between the checks below and cv.wait can't be
  // missed.
  auto wake = token.OnDone([this] { Wake(); });
  std::unique_lock lk(mu);
  for (;;) {
    if (accepted != nullptr) return base::Error();
    if (acceptErr) return *acceptErr;
    if (token.Done()) return token.Err();
    if (base::Error err; stopped && stopped(err)) return err;
    cv.wait(lk);
  }
}

// Ends a running copy by closing its connection. It does not wake a pending Accept: callers close
// the listener for that.
void controlAcceptor::Stop() {
  std::lock_guard lk(mu);
  stopped = true;
  if (accepted != nullptr) {
    if (auto err = accepted->Close()) (void)err;  // teardown
  }
}

void controlAcceptor::Wake() {
  std::lock_guard lk(mu);
  cv.notify_all();
}

base::Error controlChannel::Open(RunTrace* trace) {
  auto backend = virtio::NewSimpleVsockBackend();
  auto l = backend->Listen(vmruntime::kControlPort);
  if (!l) return base::Errorf("listen vsock control: %w", l.error());
  listener = std::move(*l);
  vsock = virtio::NewVsock(amd64vm::kVsockBase, amd64vm::kWindowSize, amd64vm::kVsockIRQ,
                           vmruntime::kGuestCID, backend);
  transcript = std::make_shared<vmruntime::SerialTranscript>();
  // Set before Start, because the accept thread reads it without a lock.
  accept.trace = trace;
  accept.Start(listener, transcript);
  return base::Error();
}

MachineConfig controlChannel::With(const MachineConfig& machine) const {
  MachineConfig m = machine;
  // The device is lent as a raw pointer, so the channel must outlive any VM built from this
  // configuration.
  m.Devices.push_back(vsock.get());
  return m;
}

base::Error controlChannel::WaitReady(const base::Context& token,
                                      const std::function<base::Error(base::Error)>& ended) {
  auto ready = transcript->WaitFor(token, 0, vmruntime::ReadyOrFatalTest());
  // A failed wait often shows only a cancelled token; ended lets the caller put the cause in its
  // place.
  if (!ready) return ended ? ended(ready.error()) : ready.error();
  // The wait is also satisfied by fatal text, so success alone does not mean the guest is ready.
  if (vmruntime::HasFatalBootText(*ready)) {
    return base::Error::New(std::string(vmruntime::kGuestBootFailure));
  }
  return base::Error();
}

// Both texts are formats with one %w for the cause. No lock is taken here: callers with several
// sending threads must serialize their calls.
base::Error sendControl(virtio::VsockConn& conn, const vmruntime::ManagedExecRequest& msg,
                        const char* marshalText, const char* writeText) {
  auto line = vmruntime::EncodeControlLine(msg);
  if (!line) return base::Errorf(marshalText, line.error());
  auto n = conn.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line->data()),
                                               line->size()));
  if (!n) return base::Errorf(writeText, n.error());
  return base::Error();
}

base::Result<vmruntime::ExecResult> readResult(const base::Context& token, vmruntime::SerialTranscript& control,
                                               vmruntime::SerialTranscript::Hold hold, size_t start,
                                               const std::string& id, bool console) {
  if (!console) return vmruntime::ReadExecResult(token, control, std::move(hold), start, id);
  auto text = control.WaitFor(token, start, vmruntime::ExecResultTest(id));
  if (!text) return text.error();
  return vmruntime::ExtractManagedExecResult(*text, id, true);
}

// The cap covers the joined text, console first. If the console is 5 bytes short of it, 5 of the
// separator's 11 bytes remain and no control output. The notice is added after the cut, so the
// result may exceed the cap by its length.
std::string withConsole(const vmruntime::SerialTranscript& console, std::string_view control) {
  std::string out = console.String() + "\n[control]\n";
  out += control;
  if (out.size() > vmruntime::kMaxResultOutput) {
    out.resize(vmruntime::kMaxResultOutput);
    out += vmruntime::OutputCutText(vmruntime::kMaxResultOutput);
  }
  return out;
}

RunResult RunManagedExecWithFS(const base::Context& token, const MachineConfig& machine,
                               const client::ExecRequest& req) {
  if (!req.Command || req.Command->empty()) {
    return {{}, "", base::Error::New("exec command is required")};
  }
  RunTrace* trace = machine.Trace;
  controlChannel ch;
  if (auto err = ch.Open(trace)) return {{}, "", err};
  auto& control = ch.transcript;
  controlAcceptor& acc = ch.accept;
  auto stage = [trace](std::string_view name) {
    if (trace != nullptr) trace->Stage(name);
  };

  // Used both when preparation fails and at the normal end. The join comes last, after the closes
  // that release a blocked accept or copy.
  auto closeRest = [&] {
    if (auto err = ch.vsock->Close()) (void)err;  // teardown
    if (auto err = ch.listener->Close()) (void)err;  // teardown
    acc.Stop();
    acc.task.join();
  };

  // Declared before m, and so destroyed after it: the VM's console is given a pointer to this
  // writer.
  std::optional<traceConsole> traced;
  if (trace != nullptr) traced.emplace(trace);
  auto m = prepareManagedVM(ch.With(machine), traced ? &*traced : nullptr);
  if (!m) {
    closeRest();
    return {{}, "", m.error()};
  }

  auto [runToken, cancel] = base::WithCancel(token);
  std::mutex errMu;
  std::optional<base::Error> runErr;
  auto report = [&, cancel = cancel](base::Error err) {
    if (!err) return;
    {
      std::lock_guard lk(errMu);
      if (!runErr) runErr = std::move(err);
    }
    // The error is stored before the token ends, so a wait woken by this cancel finds the cause
    // through stored.
    cancel();
  };
  auto stored = [&](base::Error fallback) {
    std::lock_guard lk(errMu);
    return runErr ? *runErr : fallback;
  };

  stage("vm started");
  std::thread vmTask([&, rt = runToken] { report(runManagedExecVM(rt, *m->vm, *m->board, *m->console)); });
  // Watches the whole run but holds no console text: the transcript's bound
  // applies as the guest prints. The scan runs in the console's writes, so
  // the watcher wakes only for fatal text.
  std::thread watcher([&, rt = runToken] {
    vmruntime::ConsoleFatalScanner fatal;
    // An error from Scan means the wait ended without fatal text, so there is nothing to report.
    if (m->console->Scan(rt, 0, [&](std::string_view piece) { return fatal.Feed(piece); })) return;
    report(base::Errorf("guest reported boot failure\nserial:\n%s\ncontrol:\n%s",
                        m->console->String(), control->String()));
  });

  auto run = [&]() -> base::Result<client::ExecResponse> {
    if (auto err = acc.WaitConnected(runToken)) return runToken.Done() ? stored(err) : err;
    stage("connection accepted");
    if (auto err = ch.WaitReady(runToken, stored)) return err;
    stage("ready");
    // Held before the request goes out, so that no part of the answer can arrive unprotected.
    vmruntime::SerialTranscript::Hold answer = control->Keep(0);
    if (auto err = sendControl(*acc.accepted, vmruntime::ExecMessage("1", req),
                               "marshal exec request: %w", "write exec request: %w")) {
      return err;
    }
    if (auto err = sendControl(*acc.accepted, vmruntime::StdinCloseMessage("1"),
                               "marshal stdin close request: %w",
                               "write stdin close request: %w")) {
      return err;
    }
    auto result = readResult(runToken, *control, std::move(answer), 0, "1", machine.Dmesg);
    if (!result) return stored(result.error());
    stage("result");
    if (!result->Complete) return base::Error::New("exec did not produce a complete result");
    client::ExecResponse resp{result->ExitCode, std::move(result->Output)};
    if (machine.Dmesg) resp.Output = withConsole(*m->console, resp.Output);
    return resp;
  };
  auto got = run();
  RunResult out;
  if (got) {
    out.Response = std::move(*got);
  } else {
    out.Err = base::Errorf("%w\nserial:\n%s\ncontrol:\n%s", got.error(), m->console->String(),
                           control->String());
  }

  // Reverse order of construction; the board and VM only once the loop is out.
  acc.Stop();
  // After a successful run the VM is still going. This ends its loop and the watcher's scan, so
  // that both joins return before m is closed.
  cancel();
  vmTask.join();
  watcher.join();
  stage("vm stopped");
  // Taken once the VM has stopped, so that the reply and its output agree.
  out.Console = m->console->String();
  if (out.Err) out.Response.Output = out.Console;
  m->close();
  closeRest();
  return out;
}

}  // namespace runner
