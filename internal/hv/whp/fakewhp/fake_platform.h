// A scripted stand-in for the hypervisor platform: a shared library exporting
// the 21 procedures, which records every call, returns the results a test
// queues, replays queued exits and lets a test play the instruction emulator.
// A test reaches the library's state through fakeState().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/hv/whp/abi.h"

namespace whpfake {

struct State {
  std::mutex mu;
  std::condition_variable changed;

  // One line per call: the procedure's name, then its telling arguments.
  std::vector<std::string> calls;
  // Results to return, per procedure name, in order; success once used up.
  std::map<std::string, std::deque<whp::hresult>> results;

  uint32_t hypervisorPresent = 1;
  uint32_t capabilityWritten = 4;
  uint64_t clockFrequency = 2'500'000'000;

  // Exits the runs return in order; with none left a run waits for a cancel.
  std::deque<whp::runVPExitContext> exits;
  // Asked, without the lock, for the next exit once none is queued; false
  // (or none) lets the run wait for a cancel.
  std::function<bool(whp::runVPExitContext& exit)> nextExit;
  // The last block VirtualAlloc handed out: guest RAM, for a fake guest.
  uint8_t* ram = nullptr;
  size_t ramSize = 0;
  bool cancelPending = false;
  bool running = false;

  bool allocFails = false;
  int allocErrno = 12;  // ENOMEM
  bool freeFails = false;

  std::map<whp::registerName, whp::registerValue> registers;
  std::vector<whp::interruptControl> interrupts;

  // Plays the emulator in WHvEmulatorTryIoEmulation and ...TryMmioEmulation:
  // calls the program's callbacks and returns the status word. Without one the
  // status is "successful".
  std::function<uint32_t(void* context, const whp::emulatorCallbacks& callbacks,
                         const whp::runVPExitContext& exit)>
      emulate;
  // The answer of WHvTranslateGva; without one, a walk of the guest's page
  // tables from Cr3 as the platform's.
  std::function<whp::hresult(uint64_t gva, uint32_t flags, whp::translateGVAResult* result,
                             uint64_t* gpa)>
      translate;

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
    results.clear();
    hypervisorPresent = 1;
    capabilityWritten = 4;
    clockFrequency = 2'500'000'000;
    exits.clear();
    nextExit = nullptr;
    ram = nullptr;
    ramSize = 0;
    cancelPending = false;
    running = false;
    allocFails = false;
    allocErrno = 12;
    freeFails = false;
    registers.clear();
    interrupts.clear();
    emulate = nullptr;
    translate = nullptr;
  }

  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(calls, {});
  }

  void fail(const std::string& procedure, whp::hresult hr) {
    std::lock_guard<std::mutex> lock(mu);
    results[procedure].push_back(hr);
  }

  // Waits until a run blocks for want of exits.
  bool waitRunning(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, timeout, [this] { return running; });
  }
};

}  // namespace whpfake

extern "C" whpfake::State* fakeState();
