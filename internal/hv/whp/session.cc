/*
 * Boots a guest whose agent connects back over vsock, then runs commands in it by sending requests
 * on that connection and reading their answers out of a shared transcript. The VM runs on a thread
 * of its own, and its end is published through putDone, which wakes boot, Wait and streamed
 * commands alike. A command notes the transcript's length before it sends its request, and
 * afterwards looks from that offset on for lines carrying its id. Writes to the connection are
 * serialized by sendMu, because input forwarders and other commands share it. Close starts the
 * shutdown, and the destructor then joins the threads before the members they use go away.
 */
#include <cctype>
#include <thread>

#include "internal/amd64vm/amd64vm.h"
#include "internal/base/format.h"
#include "internal/hv/whp/guest.h"
#include "internal/vmruntime/contract.h"
#include "internal/vmruntime/exec_output.h"

namespace whp {


// Queues without waiting: neither capacity_ nor closed_ is consulted, so the queue can grow past
// its bound this way.
void ExecInputQueue::Push(client::ExecInput in) {
  std::lock_guard lk(mu_);
  items_.push_back(std::move(in));
  cv_.notify_all();
}

// Waits for room, with a capacity_ of 0 meaning no bound. With capacity_ 2 and two items queued,
// it sleeps until a Pop leaves one. False means the token ended or the queue closed, and the input
// was not queued.
bool ExecInputQueue::Push(const base::Context& token, client::ExecInput in) {
  // Registered before mu_ is taken, because the callback locks mu_ itself and an already ended
  // token may run it at once. The callback needs the lock: a notification sent between a waiter's
  // test and its sleep would be lost.
  auto wake = token.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return token.Done() || closed_ || capacity_ == 0 || items_.size() < capacity_; });
  if (token.Done() || closed_) return false;
  items_.push_back(std::move(in));
  cv_.notify_all();
  return true;
}

// Queued items stay for Pop to drain; a Push waiting for room gives up.
void ExecInputQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Has three outcomes: true with an item; false with ended set when the token is done, even if
// items remain; false with ended clear once the queue is closed and drained. forwardInputs sends
// the stdin close for the last one alone.
bool ExecInputQueue::Pop(const base::Context& token, client::ExecInput& out, bool& ended) {
  ended = false;
  auto wake = token.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return token.Done() || !items_.empty() || closed_; });
  if (token.Done()) {
    ended = true;
    return false;
  }
  // The wait is over and the token is live, so an empty queue here means it was closed.
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();  // a bounded Push may wait for the room
  return true;
}

// The token bounds the boot alone. The VM runs under a token derived from the background context,
// so it outlives the caller's token and ends through cancel, which Close calls.
base::Result<std::unique_ptr<ManagedSession>> StartManagedSession(
    const base::Context& token, std::span<const uint8_t> kernel, std::span<const uint8_t> initrd,
    uint64_t memoryMB, bool dmesg, FSList fs, vmruntime::BootEventFunc bootEvents,
    std::shared_ptr<Platform> platform, RunTrace* trace) {
  std::unique_ptr<ManagedSession> s(new ManagedSession());
  s->dmesg = dmesg;
  auto backend = virtio::NewSimpleVsockBackend();
  // Listening starts before the VM does, so the guest's connection finds a listener however early
  // it comes.
  auto listener = backend->Listen(vmruntime::kControlPort);
  if (!listener) return base::Errorf("listen vsock control: %w", listener.error());
  s->listener = *listener;
  s->vsock = virtio::NewVsock(amd64vm::kVsockBase, amd64vm::kWindowSize, amd64vm::kVsockIRQ,
                              vmruntime::kGuestCID, backend);
  s->transcript = std::make_shared<vmruntime::SerialTranscript>();
  s->accept.trace = trace;
  s->accept.Start(s->listener, s->transcript);
  if (bootEvents) {
    s->bootWriter = std::make_unique<vmruntime::BootEventWriter>(bootEvents);
    s->bootLines = std::make_unique<consoleLines>(s->bootWriter.get());
  }

  // The VM gets plain pointers to the vsock device and the boot line writer, which the session
  // owns. The session must therefore outlive the VM thread.
  auto m = prepareManagedVM(kernel, initrd, memoryMB, dmesg, s->vsock.get(), fs,
                            s->bootLines.get(), std::move(platform));
  if (!m) {
    s->Close();
    return m.error();
  }
  // Kept apart from m, which moves into the thread below, so that wrap can still quote the serial
  // console.
  s->serialOut = m->console;

  auto [runToken, cancel] = base::WithCancel(base::Context::Background());
  s->cancel = cancel;
  s->vmTask = std::thread([sp = s.get(), rt = runToken, mv = std::make_shared<managedVM>(std::move(*m))] {
    base::Error err = runManagedExecVM(rt, *mv->vm, *mv->board, *mv->console);
    // Published before the VM is torn down, so waiters need not sit through close.
    sp->putDone(std::move(err));
    mv->close();
  });

  // Waits first for the control connection, then for the guest's ready or fatal text. The VM's own
  // exit ends the first wait, so a guest that dies early is reported at once.
  auto boot = [&]() -> base::Error {
    {
      auto wake = token.OnDone([&s] { s->accept.Wake(); });
      std::unique_lock lk(s->accept.mu);
      for (;;) {
        // A connection that has arrived wins over an accept error, an ended token or a stopped VM
        // noticed in the same pass.
        if (s->accept.conn) break;
        if (s->accept.acceptErr) return *s->accept.acceptErr;
        if (token.Done()) return token.Err();
        base::Error vmErr;
        if (s->tryTakeDone(vmErr)) return vmErr;
        s->accept.cv.wait(lk);  // putDone wakes it too
      }
      s->control = std::move(s->accept.conn);
    }
    // Searches from offset 0, since the guest may have written its text before this wait began.
    auto ready = s->transcript->WaitFor(token, 0, vmruntime::ReadyOrFatalTest());
    if (!ready) return ready.error();
    if (vmruntime::HasFatalBootText(*ready)) {
      return base::Error::New(std::string(vmruntime::kGuestBootFailure));
    }
    return base::Error();
  };
  if (auto err = boot()) {
    // The error is wrapped after the shutdown, so it quotes what the serial console and transcript
    // hold by then. The threads are joined when s is destroyed on return.
    cancel();
    s->Close();
    return s->wrap(err);
  }
  if (s->bootWriter) {
    // Hands on a last line that had no line end before the writer closes.
    s->bootLines->Flush();
    // What the callback returned no longer matters once the boot is over.
    if (auto err = s->bootWriter->Close()) (void)err;
  }
  return s;
}

// Close makes both threads finish; joining them here keeps the members they use alive until they
// have.
ManagedSession::~ManagedSession() {
  Close();
  if (vmTask.joinable()) vmTask.join();
  if (accept.task.joinable()) accept.task.join();
}

// Starts the shutdown without waiting for the threads. After a failed boot it runs twice, there
// and from the destructor, so each step must bear repeating.
void ManagedSession::Close() {
  // Closing the listener wakes an accept; closing the connection (taken or
  // not) ends the copy task.
  if (listener) {
    if (auto err = listener->Close()) (void)err;  // stopping anyway
  }
  accept.Stop();
  if (vsock) {
    if (auto err = vsock->Close()) (void)err;  // as above
  }
  if (bootWriter) {
    bootLines->Flush();
    if (auto err = bootWriter->Close()) (void)err;  // as above
  }
  cancel();
}

// Copies the result and leaves it in place, so Wait can still collect it.
bool ManagedSession::tryTakeDone(base::Error& err) {
  std::lock_guard lk(doneMu);
  if (!done) return false;
  err = *done;
  return true;
}

// The result is stored twice: Wait consumes done, while stopped stays so that later commands can
// still tell the VM is gone.
void ManagedSession::putDone(base::Error err) {
  {
    std::lock_guard lk(doneMu);
    stopped = err;
    done = std::move(err);
    doneCv.notify_all();
  }
  // Called with doneMu released: boot takes doneMu while holding accept.mu, and taking the two in
  // the reverse order here could deadlock.
  accept.Wake();  // a boot still waiting for the connection
  transcript->Wake();  // a streamed command waiting for its output
}

bool ManagedSession::stoppedError(base::Error& err) {
  std::lock_guard lk(doneMu);
  if (!stopped) return false;
  // stopped may hold an empty error, meaning the VM ended without one; that is still a failure for
  // a command.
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

// Blocks until the VM ends and moves the result out, so one call receives it. Without a VM thread
// there is nothing to wait for.
base::Error ManagedSession::Wait() {
  if (!vmTask.joinable()) return base::Error();
  std::unique_lock lk(doneMu);
  doneCv.wait(lk, [&] { return done.has_value(); });
  base::Error err = std::move(*done);
  done.reset();
  return err;
}

// Appends the serial and control text to the error, keeping it as the wrapped cause.
base::Error ManagedSession::wrap(const base::Error& err) const {
  return base::Errorf("%w\nserial:\n%s\ncontrol:\n%s", err,
                      serialOut ? serialOut->String() : std::string(), transcript->String());
}

// Both texts are formats with one %w for the cause. Callers hold sendMu, so messages do not
// interleave on the connection.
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

// Runs one command without input and waits for its complete result.
base::Result<client::ExecResponse> ManagedSession::Exec(const base::Context& token,
                                                        const client::ExecRequest& req) {
  if (!req.Command || req.Command->empty()) return base::Error::New("exec command is required");
  const std::string id = std::to_string(++nextID);
  // Taken before the request is sent; taken later, a quick answer could already lie behind the
  // offset and be missed.
  const size_t start = transcript->Len();
  if (base::Error vmErr; stoppedError(vmErr)) return wrap(vmErr);
  {
    std::lock_guard lk(sendMu);
    if (auto err = sendExec(id, req)) return sendFailed(err);
    // Closing stdin at once lets a command that reads its input see the end instead of hanging.
    if (auto err = sendStdinClose(id)) return sendFailed(err);
  }
  auto text = transcript->WaitFor(token, start, vmruntime::ExecResultTest(id));
  if (!text) return wrap(text.error());
  auto result = vmruntime::ExtractManagedExecResult(*text, id, dmesg);
  if (!result.Complete) return wrap(base::Error::New("exec did not produce a complete result"));
  client::ExecResponse resp{result.ExitCode, result.Output};
  // With dmesg on, the whole serial console so far comes before the command's output, not just
  // what this command caused.
  if (dmesg) resp.Output = serialOut->String() + "\n[control]\n" + result.Output;
  return resp;
}

// Runs on the forwarder thread until the queue is drained and closed or the token ends. An ended
// token sends no stdin close, as the command is over or abandoned.
void ManagedSession::forwardInputs(base::Context token, std::string id,
                                   std::shared_ptr<ExecInputQueue> inputs) {
  for (;;) {
    client::ExecInput in;
    bool ended = false;
    if (!inputs->Pop(token, in, ended)) {
      if (ended) return;
      std::lock_guard lk(sendMu);
      if (auto err = send(vmruntime::StdinCloseMessage(id), "%w", "%w")) (void)err;  // best effort
      return;
    }
    vmruntime::ManagedExecRequest msg;
    msg.ID = id;
    msg.Kind = in.Kind;
    if (in.Kind == vmruntime::kKindStdin) {
      // Data wins over Input when both are set; with both empty the message goes out without
      // bytes.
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
      // Unknown kinds are dropped here. A stdin close falls through and needs nothing beyond its
      // id and kind.
      continue;
    }
    std::lock_guard lk(sendMu);
    if (auto err = send(msg, "%w", "%w")) (void)err;  // inputs are best effort
  }
}

// Like Exec, but events reach the callback as they arrive, on the calling thread. Without an input
// queue, stdin is closed at once.
base::Error ManagedSession::ExecStream(const base::Context& token, const client::ExecRequest& req,
                                       std::shared_ptr<ExecInputQueue> inputs,
                                       const ExecEventFunc& callback) {
  if (!req.Command || req.Command->empty()) return base::Error::New("exec command is required");
  const std::string id = std::to_string(++nextID);
  const size_t start = transcript->Len();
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
  base::Error err = stream(token, start, id, callback);
  // The forwarder may be asleep in Pop; ending its token wakes it, so the join must come second.
  stopForwarder();
  if (forwarder.joinable()) forwarder.join();
  return err;
}

namespace {

// Returns a view into the same buffer; handlePiece relies on that to compute how much to erase.
// The casts matter because isspace is undefined for negative char values.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The longest piece of a line a streamed command holds. A longer line, which
// a guest writes only for an error text of its own, is cut and handed on in
// pieces; an output line's pieces each carry its prefix and whole Base64
// groups, so each decodes as a line of its own.
constexpr size_t kMaxLinePiece = size_t{1} << 20;

}  // namespace

// Cuts the transcript into lines from offset on and returns once this command's done event was
// handled, or on a parse, callback, token or VM error. pending carries an unfinished line from one
// chunk to the next.
base::Error ManagedSession::stream(const base::Context& token, size_t offset,
                                   const std::string& id, const ExecEventFunc& callback) {
  std::string pending;
  // The output prefix of the line being cut, for its later pieces.
  std::string cut;
  bool finished = false;
  auto handle = [&](std::string_view line) -> base::Error {
    auto ev = vmruntime::ParseManagedExecEventLine(trimBlanks(line), id);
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
    // At a line's first piece, looks for this command's output or error marker. For id 7 the
    // prefix is the marker followed by "7:"; it moves from pending into cut, along with any blanks
    // before it.
    if (cut.empty()) {
      const std::string_view head = trimBlanks(pending);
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
    // Base64 decodes in groups of four characters, so the remainder waits for the next piece. With
    // 1048554 characters pending, 1048552 go out and 2 stay.
    const size_t whole = pending.size() / 4 * 4;
    base::Error err = handle(cut + pending.substr(0, whole));
    pending.erase(0, whole);
    return err;
  };

  auto hold = transcript->Keep(offset);
  for (;;) {
    // Text already received is handled before the VM's end is looked at, so output written just
    // before an exit still reaches the callback.
    if (transcript->Len() <= offset) {
      if (token.Done()) return token.Err();
      auto stopped = [this] {
        std::lock_guard lk(doneMu);
        return done.has_value();
      };
      // putDone wakes the transcript once the VM has stopped.
      transcript->WaitPast(token, offset, stopped);
      if (token.Done()) return token.Err();
      // Text may have arrived together with the stop; it goes first.
      if (transcript->Len() > offset) continue;
      base::Error vmErr;
      {
        std::lock_guard lk(doneMu);
        if (done) vmErr = *done;  // left in place for Wait
        else continue;
      }
      if (!vmErr) return base::Error::New("VM exited during exec");
      return base::Errorf("VM exited during exec: %w", vmErr);
    }
    const std::string chunk = transcript->Since(offset, kMaxLinePiece);
    offset += chunk.size();
    hold.MoveTo(offset);
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // Takes up to the line end or the room left, whichever is less. With 1048570 characters
      // pending and 100 more without a line end, it takes 6 and leaves 94 for the next round.
      const size_t take = std::min(nl == std::string_view::npos ? rest.size() : nl, kMaxLinePiece - pending.size());
      pending.append(rest.substr(0, take));
      rest.remove_prefix(take);
      // Tested before the size, so a line that exactly fills pending and has its end at hand is
      // handled whole.
      if (!rest.empty() && rest.front() == '\n') {
        rest.remove_prefix(1);
        base::Error err = handle(cut + pending);
        pending.clear();
        cut.clear();
        if (err) return err;
      } else if (pending.size() == kMaxLinePiece) {
        if (auto err = handlePiece()) return err;
      }
      // Text after the done event in this chunk is left unread.
      if (finished) return base::Error();
    }
  }
}

}  // namespace whp
