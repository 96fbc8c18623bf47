/*
 * Builds a guest machine and drives its virtual processor one exit at a time. The assembly loads
 * the boot images into guest memory, sets the processor's start state and attaches the devices to
 * a board; emulation is enabled only afterwards, because it needs that board. Two loops then
 * alternate between running the processor and handling the exit it stopped on. One loop succeeds
 * when a marker shows up in the console text, while the other goes on until its token ends or
 * something fails. Console bytes travel from the UART through a writer that the assembled machine
 * owns.
 */
#include "internal/hv/runner/guest.h"

#include <string>

#include "internal/amd64vm/amd64vm.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace runner {

// The result borrows from fs and keeps its positions: an empty entry becomes a null pointer, which
// the assembly drops later.
DeviceList AsDevices(FSList fs) {
  DeviceList out;
  for (const auto& d : fs) out.push_back(d.get());
  return out;
}

// Either part may be absent: when preparing the boot fails, the VM exists but the board has not
// been made yet.
void managedVM::close() {
  if (board) {
    if (auto err = board->Close()) (void)err;  // teardown: nothing left to report to
  }
  if (vm) {
    if (auto err = vm->Close()) (void)err;  // as above
  }
}

namespace {

class transcriptWriter final : public serial::Writer {
 public:
  // Neither pointer is owned, so both targets must outlive the UART that writes here; extra may be
  // null.
  transcriptWriter(vmruntime::SerialTranscript* t, serial::Writer* extra) : t_(t), extra_(extra) {}
  base::Error Write(std::span<const uint8_t> data) override {
    t_->Write(data);
    if (extra_ != nullptr) {
      if (auto err = extra_->Write(data)) (void)err;  // the transcript has the text
    }
    return base::Error();
  }

 private:
  vmruntime::SerialTranscript* t_;
  serial::Writer* extra_;
};

// Only the boot runner's own task reads it, so it needs no lock.
class bufferWriter final : public serial::Writer {
 public:
  explicit bufferWriter(std::string* out) : out_(out) {}
  base::Error Write(std::span<const uint8_t> data) override {
    out_->append(reinterpret_cast<const char*>(data.data()), data.size());
    return base::Error();
  }

 private:
  std::string* out_;
};

// The shared sequence; emulation is enabled by the caller, whose error texts
// differ.
base::Result<managedVM> assemble(const MachineConfig& machine,
                                 std::unique_ptr<serial::Writer> consoleOut) {
  std::shared_ptr<whp::Platform> platform =
      machine.Platform ? machine.Platform : whp::Platform::System();
  // Megabytes become bytes by the shift: 512 gives 536870912.
  const uint64_t size = machine.MemoryMB == 0 ? whp::kDefaultMemorySize : machine.MemoryMB << 20;
  // Read before the next statement, which moves the platform pointer away.
  const uint64_t counterHz = whp::CounterFrequency(*platform);
  auto vm = whp::newVM(std::move(platform), size, true);
  if (!vm) return vm.error();
  managedVM m;
  m.vm = std::move(*vm);
  m.rng = virtio::NewRNG(amd64vm::kRNGBase, amd64vm::kWindowSize, amd64vm::kRNGIRQ);
  // A copy, so that adding the entropy device and dropping nulls leaves the caller's list as it
  // was.
  DeviceList devices = machine.Devices;
  devices.push_back(m.rng.get());
  // Must come before the loops below, which dereference each entry.
  std::erase(devices, nullptr);

  amd64vm::BootConfig cfg;
  cfg.MemoryMB = machine.MemoryMB;
  cfg.Dmesg = machine.Dmesg;
  cfg.ExtraCmdline = amd64vm::TimerArgs(counterHz);
  // The kernel finds each device by its argument and the firmware tables'
  // window, both 4 KiB.
  for (const virtio::Device* d : devices) {
    // Both records take base and line from the same device, so the command line and the tables
    // cannot disagree.
    cfg.ExtraCmdline.push_back(amd64vm::DeviceArg(d->Base, d->IRQ));
    cfg.VirtioMMIO.push_back({d->Base, amd64vm::kWindowSize, d->IRQ});
  }

  // Comes before the processor's state is set, since the plan supplies the entry, zero page, stack
  // and paging addresses for it.
  auto plan = amd64vm::PrepareBoot(m.vm->Memory(), machine.Kernel, machine.Initrd, cfg);
  if (!plan) {
    m.close();
    return base::Errorf("prepare boot: %w", plan.error());
  }
  if (auto err = m.vm->SetLongMode(plan->EntryGPA, plan->ZeroPageGPA, plan->StackTopGPA,
                                   plan->PagingBase)) {
    m.close();
    return base::Errorf("set long mode: %w", err);
  }
  // The UART gets a raw pointer, so the machine takes ownership first. Moving the machine out
  // later moves only the owning pointer; the writer stays at its address.
  m.consoleOut = std::move(consoleOut);
  m.board = board::newBootPlatform(*m.vm, serial::NewUART8250(board::kCOM1Port, 0, m.consoleOut.get()));
  for (virtio::Device* d : devices) {
    if (auto err = m.board->Attach(d)) {
      m.close();
      return base::Errorf("attach device: %w", err);
    }
  }
  return m;
}

// Two digits per byte with single spaces between: the bytes 15 and 182 give "0f b6", and no bytes
// give an empty string.
std::string hexBytes(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) {
    if (!out.empty()) out += ' ';
    out += base::Sprintf("%02x", c);
  }
  return out;
}

enum class exitAction { next, halted, unexpected };

// The exits every loop handles alike; a halt and an exit nobody handles are
// left to the loop, whose texts differ.
base::Error handleExit(whp::VM& vm, board::bootPlatform& board, const whp::runVPExitContext& ctx,
                       exitAction& action) {
  // Set ahead of the switch because callers pass the variable uninitialised.
  action = exitAction::next;
  switch (ctx.ExitReason) {
    case whp::kExitMemoryAccess:
      if (auto err = vm.emulateMMIO(ctx)) {
        const auto& m = ctx.Payload.MemoryAccess;
        // The count comes with the exit, so it is capped at the array's size to keep the dump
        // inside it.
        const size_t n = std::min<size_t>(m.InstructionByteCount, sizeof m.InstructionBytes);
        return base::Errorf(
            "emulate mmio at rip=%#x gpa=%#x gva=%#x access=%d insn_len=%d insn=%s: %w",
            ctx.VpContext.Rip, m.GPA, m.GVA, m.AccessInfo & 3, m.InstructionByteCount,
            hexBytes(std::span<const uint8_t>(m.InstructionBytes, n)), err);
      }
      return base::Error();
    case whp::kExitX64IoPortAccess:
      if (auto err = vm.emulateIO(ctx)) {
        return base::Errorf("emulate io at rip=%#x port=%#x: %w", ctx.VpContext.Rip,
                            ctx.Payload.IoPortAccess.Port, err);
      }
      return base::Error();
    case whp::kExitX64ApicEoi:
      board.HandleEOI(ctx.Payload.ApicEoi.InterruptVector);
      return base::Error();
    // A cancelled run is no error here: the loop goes round and looks at its token first.
    case whp::kExitCanceled:
    case whp::kExitX64InterruptWindow:  // the next run offers the waiting 8259 vector
      return base::Error();
    case whp::kExitX64Halt:
      action = exitAction::halted;
      return base::Error();
    default:
      action = exitAction::unexpected;
      return base::Error();
  }
}

}  // namespace

// The line end stays in the piece it closes. A line of 5000 bytes plus its end goes out as 4096
// and then 905 bytes; an end that is itself byte 4096 makes one piece, not two.
base::Error consoleLines::Write(std::span<const uint8_t> data) {
  std::lock_guard lk(mu_);
  for (uint8_t b : data) {
    pending_.push_back(static_cast<char>(b));
    if (b == '\n' || pending_.size() >= kMaxLine) {
      out_->Write(pending_);
      pending_.clear();
    }
  }
  return base::Error();
}

void consoleLines::Flush() {
  std::lock_guard lk(mu_);
  // With nothing pending no empty chunk is sent, so a repeated call does nothing.
  if (pending_.empty()) return;
  out_->Write(pending_);
  pending_.clear();
}

base::Result<managedVM> prepareManagedVM(const MachineConfig& machine, serial::Writer* extraConsole) {
  auto console = std::make_shared<vmruntime::SerialTranscript>();
  auto m = assemble(machine, std::make_unique<transcriptWriter>(console.get(), extraConsole));
  if (!m) return m.error();
  // The writer inside the machine holds a bare pointer to this transcript, so the machine shares
  // its ownership.
  m->console = std::move(console);
  if (auto err = m->vm->EnableEmulation(m->board.get())) {
    m->close();
    return base::Errorf("enable emulation: %w", err);
  }
  return m;
}

// No exit counts as success: even a halt is returned as an error, with the console text and board
// summary for diagnosis.
base::Error runManagedExecVM(const base::Context& token, whp::VM& vm, board::bootPlatform& board,
                             vmruntime::SerialTranscript& console) {
  for (uint64_t step = 0;; ++step) {
    if (token.Done()) return token.Err();
    whp::runVPExitContext ctx{};
    whp::Exit exit;
    if (auto err = vm.runWithCancel(token, ctx, exit)) {
      // The token's own error wins over the run's, so callers see why the run was ended.
      if (token.Done()) return token.Err();
      return base::Errorf("run step %d: %w", step, err);
    }
    exitAction action;
    if (auto err = handleExit(vm, board, ctx, action)) {
      // The wrapped error is replaced by one around the same sentinel, so callers can still test
      // for a reset and also get the console text.
      if (base::Is(err, board::ErrGuestReset)) {
        return base::Errorf("%w\nserial:\n%s\n%s", board::ErrGuestReset, console.String(), board.Summary());
      }
      return err;
    }
    if (action == exitAction::halted) {
      return base::Errorf("guest halted before exec completed\nserial:\n%s\n%s", console.String(),
                          board.Summary());
    }
    if (action == exitAction::unexpected) {
      return base::Errorf("unexpected exit %s at rip=%#x\nserial:\n%s\n%s",
                          whp::reasonText(exit.Reason), exit.RIP, console.String(),
                          board.Summary());
    }
  }
}

namespace {

// Once the machine is assembled, every return carries the console text so far, failures included.
BootResult bootToMarker(const base::Context& token, const MachineConfig& machine,
                        std::string_view marker) {
  // Owned here so that the buffer outlives the UART writing into it.
  auto text = std::make_unique<std::string>();
  auto m = assemble(machine, std::make_unique<bufferWriter>(text.get()));
  if (!m) return {"", m.error()};
  // Declared after the buffer and the machine, so it is destroyed before them: the VM is closed
  // while both still exist, whichever return is taken.
  struct closer {
    managedVM& m;
    ~closer() { m.close(); }
  } closeAtEnd{*m};
  if (auto err = m->vm->EnableEmulation(m->board.get())) {
    return {*text, base::Errorf("enable emulation: %w", err)};
  }
  size_t searched = 0;  // the console text before this holds no marker
  for (uint64_t step = 0;; ++step) {
    if (token.Done()) return {*text, base::Errorf("%w (%s)", token.Err(), m->board->Summary())};
    whp::runVPExitContext ctx{};
    whp::Exit exit;
    if (auto err = m->vm->runWithCancel(token, ctx, exit)) {
      if (token.Done()) {
        return {*text, base::Errorf("run step %d: %w (%s)", step, err, m->board->Summary())};
      }
      return {*text, base::Errorf("run step %d: %w", step, err)};
    }
    // Before the exit is handled: a marker printed just before a halt counts.
    // Only the new text, and the marker's length before it, can hold it now.
    if (text->find(marker, searched) != std::string::npos) return {*text, base::Error()};
    // With 100 characters searched and a marker of 5, the next search starts at 96, the earliest
    // place where a still incomplete marker could begin. Shorter text leaves the start at 0, as
    // the subtraction would wrap.
    if (text->size() >= marker.size()) searched = text->size() - marker.size() + 1;
    exitAction action;
    if (auto err = handleExit(*m->vm, *m->board, ctx, action)) return {*text, err};
    if (action == exitAction::halted) {
      return {*text, base::Error::New("guest halted before serial output")};
    }
    if (action == exitAction::unexpected) {
      return {*text, base::Errorf("unexpected exit %s at rip=%#x", whp::reasonText(exit.Reason),
                                  exit.RIP)};
    }
  }
}

}  // namespace

BootResult BootInitramfsToMarker(const base::Context& token, const MachineConfig& machine,
                                 std::string_view marker) {
  // An empty marker is found in any text, so the boot would count as done at the first exit.
  if (marker.empty()) return {"", base::Error::New("boot marker is required")};
  return bootToMarker(token, machine, marker);
}

BootResult BootInitramfsToMarkerWithFS(const base::Context& token, const MachineConfig& machine,
                                       std::string_view marker) {
  // Trimming serves the check only: the marker is searched for with its blanks, so " ready" does
  // not match a bare "ready" at the start of the text.
  if (base::TrimASCIISpace(marker).empty()) {
    return {"", base::Error::New("boot marker is required")};
  }
  return bootToMarker(token, machine, marker);
}

}  // namespace runner
