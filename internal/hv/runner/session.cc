#include <thread>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/hv/runner/guest.h"
#include "internal/vmruntime/contract.h"
#include "internal/vmruntime/exec_output.h"

namespace runner {

base::Result<std::unique_ptr<ManagedSession>> StartManagedSession(
    const base::Context& token, const MachineConfig& machine, vmruntime::BootEventFunc bootEvents) {
  std::unique_ptr<ManagedSession> s(new ManagedSession());
  s->dmesg = machine.Dmesg;
  if (auto err = s->channel.Open(machine.Trace)) return err;
  if (bootEvents) {
    s->bootWriter = std::make_unique<vmruntime::BootEventWriter>(bootEvents);
    s->bootLines = std::make_unique<consoleLines>(s->bootWriter.get());
  }

  auto m = prepareManagedVM(s->channel.With(machine), s->bootLines.get());
  if (!m) {
    s->Close();
    return m.error();
  }
  s->serialOut = m->console;

  auto [runToken, cancel] = base::WithCancel(base::Context::Background());
  s->cancel = cancel;
  s->runToken = runToken;
  s->vmTask = std::thread([sp = s.get(), rt = runToken, cancel = cancel, mv = std::make_shared<managedVM>(std::move(*m))] {
    base::Error err = runManagedExecVM(rt, *mv->vm, *mv->board, *mv->console);
    sp->putDone(std::move(err));
    cancel();  // the console watcher and every command's wait end with the VM
    mv->close();
  });
  // For the session's whole life, as a one-shot run watches its console: a
  // guest that panics stops its VM, so that its commands fail at once.
  s->watcher = std::thread([sp = s.get(), rt = runToken, cancel = cancel, console = s->serialOut] {
    vmruntime::ConsoleFatalScanner fatal;
    if (console->Scan(rt, 0, [&](std::string_view piece) { return fatal.Feed(piece); })) return;
    {
      std::lock_guard lk(sp->doneMu);
      if (!sp->failure) {
        sp->failure = base::Errorf("guest reported failure: %s", vmruntime::LastFatalLine(console->String()));
      }
    }
    cancel();
  });

  auto boot = [&]() -> base::Error {
    // A VM that stops ends the boot at once, with the reason it stopped.
    auto [bootToken, stopBoot] = base::WithCancel(token);
    auto stopWithVM = s->runToken.OnDone([stop = stopBoot] { stop(); });
    auto ended = [&](base::Error err) { return s->runToken.Done() && !token.Done() ? s->vmError() : err; };
    if (auto err = s->channel.accept.WaitConnected(bootToken)) return ended(err);
    s->control = s->channel.accept.accepted;
    return s->channel.WaitReady(bootToken, ended);
  };
  if (auto err = boot()) {
    cancel();
    s->Close();
    return s->wrap(err);
  }
  if (s->bootWriter) {
    s->bootLines->Flush();
    // What the callback returned no longer matters once the boot is over.
    if (auto err = s->bootWriter->Close()) (void)err;
  }
  return s;
}

ManagedSession::~ManagedSession() {
  Close();
  if (vmTask.joinable()) vmTask.join();
  if (watcher.joinable()) watcher.join();
  if (channel.accept.task.joinable()) channel.accept.task.join();
}

void ManagedSession::Close() {
  // Closing the listener wakes an accept; closing the connection (taken or
  // not) ends the copy task.
  if (channel.listener) {
    if (auto err = channel.listener->Close()) (void)err;  // stopping anyway
  }
  channel.accept.Stop();
  if (channel.vsock) {
    if (auto err = channel.vsock->Close()) (void)err;  // as above
  }
  if (bootWriter) {
    bootLines->Flush();
    if (auto err = bootWriter->Close()) (void)err;  // as above
  }
  cancel();
}

void ManagedSession::putDone(base::Error err) {
  {
    std::lock_guard lk(doneMu);
    if (failure) err = *failure;  // what stopped the VM, not how its loop ended
    stopped = err;
    done = std::move(err);
    doneCv.notify_all();
  }
  channel.accept.Wake();  // a boot still waiting for the connection
  channel.transcript->Wake();  // a streamed command waiting for its output
}

bool ManagedSession::Stopped() {
  std::lock_guard lk(doneMu);
  return stopped.has_value();
}

base::Error ManagedSession::vmError() {
  std::unique_lock lk(doneMu);
  doneCv.wait(lk, [&] { return stopped.has_value(); });
  return *stopped;
}

base::Error ManagedSession::waitStopped() {
  base::Error err = vmError();
  return err ? base::Errorf("VM exited during exec: %w", err) : base::Error::New("VM exited during exec");
}

bool ManagedSession::stoppedError(base::Error& err) {
  std::lock_guard lk(doneMu);
  if (!stopped) return false;
  err = *stopped ? base::Errorf("VM exited during exec: %w", *stopped)
                 : base::Error::New("VM exited during exec");
  return true;
}

base::Error ManagedSession::sendFailed(base::Error err) {
  // The board closes the socket device once the VM has stopped: that, not
  // the closed connection, is what happened.
  if (base::Error vmErr; stoppedError(vmErr)) return wrap(vmErr);
  return wrap(err);
}

base::Error ManagedSession::Wait() {
  if (!vmTask.joinable()) return base::Error();
  std::unique_lock lk(doneMu);
  doneCv.wait(lk, [&] { return done.has_value(); });
  base::Error err = std::move(*done);
  done.reset();
  return err;
}

base::Error ManagedSession::wrap(const base::Error& err) const {
  return base::Errorf("%w\nserial:\n%s\ncontrol:\n%s", err,
                      serialOut ? serialOut->String() : std::string(), channel.transcript->String());
}

base::Error ManagedSession::send(const vmruntime::ManagedExecRequest& msg, const char* marshalText,
                                 const char* writeText) {
  if (!control) return base::Errorf(writeText, base::Error::New("connection closed"));
  return sendControl(*control, msg, marshalText, writeText);
}

base::Error ManagedSession::sendExec(const std::string& id, const client::ExecRequest& req) {
  return send(vmruntime::ExecMessage(id, req), "marshal exec request: %w",
              "write exec request: %w");
}

base::Error ManagedSession::sendStdinClose(const std::string& id) {
  return send(vmruntime::StdinCloseMessage(id), "marshal stdin close request: %w",
              "write stdin close request: %w");
}

base::Result<client::ExecResponse> ManagedSession::Exec(const base::Context& token,
                                                        const client::ExecRequest& req) {
  if (!req.Command || req.Command->empty()) return base::Error::New("exec command is required");
  const std::string id = std::to_string(++nextID);
  const size_t start = channel.transcript->Len();
  vmruntime::SerialTranscript::Hold answer = channel.transcript->Keep(start);
  if (base::Error vmErr; stoppedError(vmErr)) return wrap(vmErr);
  {
    std::lock_guard lk(sendMu);
    if (auto err = sendExec(id, req)) return sendFailed(err);
    if (auto err = sendStdinClose(id)) return sendFailed(err);
  }
  // The wait ends with the VM too: a command of a guest that stopped gets no answer.
  auto [execToken, stopExec] = base::WithCancel(token);
  auto stopWithVM = runToken.OnDone([stop = stopExec] { stop(); });
  auto result = readResult(execToken, *channel.transcript, std::move(answer), start, id, dmesg);
  if (!result) return wrap(runToken.Done() && !token.Done() ? waitStopped() : result.error());
  if (!result->Complete) return wrap(base::Error::New("exec did not produce a complete result"));
  client::ExecResponse resp{result->ExitCode, std::move(result->Output)};
  if (dmesg) resp.Output = withConsole(*serialOut, resp.Output);
  return resp;
}

// One input at a time, each taken only once the last is written: a guest
// that reads nothing fills the socket's queue, the write waits, and the
// client's queue fills in turn, so its connection stops being read.
void ManagedSession::forwardInputs(base::Context token, std::string id,
                                   vmruntime::InputQueuePtr inputs) {
  for (;;) {
    std::optional<client::ExecInput> next = inputs->Pop(token);
    if (!next) {
      if (token.Done()) return;
      std::lock_guard lk(sendMu);
      if (auto err = send(vmruntime::StdinCloseMessage(id), "%w", "%w")) (void)err;  // best effort
      return;
    }
    const client::ExecInput& in = *next;
    vmruntime::ManagedExecRequest msg;
    msg.ID = id;
    msg.Kind = in.Kind;
    if (in.Kind == vmruntime::kKindStdin) {
      if (!in.Data.empty()) {
        msg.Stdin = in.Data;
      } else if (!in.Input.empty()) {
        msg.Stdin = base::json::Bytes(in.Input.begin(), in.Input.end());
      }
    } else if (in.Kind == vmruntime::kKindResize) {
      msg.Cols = in.Cols;
      msg.Rows = in.Rows;
    } else if (in.Kind == vmruntime::kKindSignal) {
      msg.Signal = in.Signal;
    } else if (in.Kind != vmruntime::kKindStdinClose) {
      continue;
    }
    std::lock_guard lk(sendMu);
    if (auto err = send(msg, "%w", "%w")) (void)err;  // inputs are best effort
  }
}

base::Error ManagedSession::ExecStream(const base::Context& token, const client::ExecRequest& req,
                                       vmruntime::InputQueuePtr inputs, const ExecEventFunc& callback) {
  if (!req.Command || req.Command->empty()) return base::Error::New("exec command is required");
  const std::string id = std::to_string(++nextID);
  const size_t start = channel.transcript->Len();
  vmruntime::SerialTranscript::Hold answer = channel.transcript->Keep(start);
  if (base::Error vmErr; stoppedError(vmErr)) return wrap(vmErr);
  {
    std::lock_guard lk(sendMu);
    if (auto err = sendExec(id, req)) return sendFailed(err);
  }
  // The forwarder ends with the command, so no input task outlives the call.
  auto [fwdToken, stopForwarder] = base::WithCancel(token);
  std::thread forwarder;
  if (inputs) {
    forwarder = std::thread([this, ft = fwdToken, id, inputs] { forwardInputs(ft, id, inputs); });
  } else {
    std::lock_guard lk(sendMu);
    if (auto err = sendStdinClose(id)) return sendFailed(err);
  }
  base::Error err = stream(token, std::move(answer), start, id, callback);
  stopForwarder();
  if (forwarder.joinable()) forwarder.join();
  return err;
}

namespace {

// The longest piece of a line a streamed command holds. A longer line, which
// a guest writes only for an error text of its own, is cut and handed on in
// pieces; an output line's pieces each carry its prefix and whole Base64
// groups, so each decodes as a line of its own.
constexpr size_t kMaxLinePiece = size_t{1} << 20;

}  // namespace

base::Error ManagedSession::stream(const base::Context& token, vmruntime::SerialTranscript::Hold hold,
                                   size_t offset, const std::string& id, const ExecEventFunc& callback) {
  std::string pending;
  // The output prefix of the line being cut, for its later pieces.
  std::string cut;
  bool finished = false;
  auto handle = [&](std::string_view line) -> base::Error {
    auto ev = vmruntime::ParseManagedExecEventLine(base::TrimASCIISpace(line), id);
    if (!ev) return ev.error();
    if (!ev->Matched) return base::Error();
    if (callback) {
      if (auto err = callback(ev->Event)) return err;
    }
    finished = ev->Done;
    return base::Error();
  };
  // pending is full and holds no line end: hand on what can go now.
  auto handlePiece = [&]() -> base::Error {
    if (cut.empty()) {
      const std::string_view head = base::TrimASCIISpace(pending);
      for (std::string_view marker : {vmruntime::kOutputMarkerPrefix, vmruntime::kErrorMarkerPrefix}) {
        const std::string prefix = std::string(marker) + id + ":";
        if (head.starts_with(prefix)) {
          cut = prefix;
          pending.erase(0, static_cast<size_t>(head.data() - pending.data()) + prefix.size());
        }
      }
      if (cut.empty()) {
        // Another kind of line: only its start can mean anything here.
        base::Error err = handle(pending);
        pending.clear();
        return err;
      }
    }
    const size_t whole = pending.size() / 4 * 4;
    base::Error err = handle(cut + pending.substr(0, whole));
    pending.erase(0, whole);
    return err;
  };

  vmruntime::SerialTranscript& transcript = *channel.transcript;
  for (;;) {
    if (transcript.Len() <= offset) {
      if (token.Done()) return token.Err();
      // Not done, which Wait takes: the manager waits on every instance.
      auto vmStopped = [this] {
        std::lock_guard lk(doneMu);
        return stopped.has_value();
      };
      // putDone wakes the transcript once the VM has stopped.
      transcript.WaitPast(token, offset, vmStopped);
      if (token.Done()) return token.Err();
      if (transcript.Len() > offset) continue;
      if (base::Error vmErr; stoppedError(vmErr)) return vmErr;
    }
    const std::string chunk = transcript.Since(offset, kMaxLinePiece);
    offset += chunk.size();
    hold.MoveTo(offset);
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const size_t take = std::min(nl == std::string_view::npos ? rest.size() : nl, kMaxLinePiece - pending.size());
      pending.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (!rest.empty() && rest.front() == '\n') {
        rest.remove_prefix(1);
        base::Error err = handle(cut + pending);
        pending.clear();
        cut.clear();
        if (err) return err;
      } else if (pending.size() == kMaxLinePiece) {
        if (auto err = handlePiece()) return err;
      }
      if (finished) return base::Error();
    }
  }
}

}  // namespace runner
