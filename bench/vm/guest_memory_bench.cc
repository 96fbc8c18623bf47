// The VM's guest-memory copies, which the virtio devices make for every ring
// entry and reply, against a plain copy of the same bytes into the same RAM:
// what the range checks and the count that keeps Close from releasing RAM
// under a copy cost per call; and one FUSE request through a virtio-fs device
// over the VM against the same over a plain memory on that RAM. The VM runs on
// the scripted platform; no guest is needed for a copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/le.h"
#include "internal/hv/whp/platform.h"
#include "internal/hv/whp/vm.h"
#include "internal/imagefs/imagefs.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/mmio.h"

namespace {

constexpr uint64_t kRAM = 64 << 20;
constexpr uint64_t kAt = 0x100000;

whp::VM& fakeVM() {
  static std::unique_ptr<whp::VM> vm = [] {
    auto platform = std::make_shared<whp::Platform>(
        whp::LibraryFiles{QZVM_FAKEWHP_LIBRARY, QZVM_FAKEWHP_LIBRARY, QZVM_FAKEWHP_LIBRARY});
    auto made = whp::newVM(platform, kRAM, true);
    if (!made) {
      std::fprintf(stderr, "make VM: %s\n", made.error().message().c_str());
      std::exit(1);
    }
    return std::move(*made);
  }();
  return *vm;
}

void BM_WriteIPA(benchmark::State& state) {
  whp::VM& vm = fakeVM();
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    if (vm.WriteIPA(kAt, data)) state.SkipWithError("write failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_CopyIn(benchmark::State& state) {
  uint8_t* ram = fakeVM().Memory().data();
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::memcpy(ram + kAt, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ReadIPA(benchmark::State& state) {
  whp::VM& vm = fakeVM();
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto got = vm.ReadIPA(kAt, n);
    if (!got) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// ReadIPA hands back a fresh copy: the plain form makes one too.
void BM_CopyOut(benchmark::State& state) {
  const uint8_t* ram = fakeVM().Memory().data();
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<uint8_t> got(ram + kAt, ram + kAt + n);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The same RAM with bounds checks only.
class plainMemory final : public virtio::GuestMemory {
 public:
  explicit plainMemory(std::span<uint8_t> ram) : ram_(ram) {}
  base::Result<std::vector<uint8_t>> ReadIPA(uint64_t addr, size_t size) override {
    if (addr > ram_.size() || ram_.size() - addr < size) return base::Error::New("out of range");
    return std::vector<uint8_t>(ram_.data() + addr, ram_.data() + addr + size);
  }
  base::Error WriteIPA(uint64_t addr, std::span<const uint8_t> data) override {
    if (addr > ram_.size() || ram_.size() - addr < data.size()) {
      return base::Error::New("out of range");
    }
    std::memcpy(ram_.data() + addr, data.data(), data.size());
    return base::Error();
  }

 private:
  std::span<uint8_t> ram_;
};

// A GETATTR of the root, posted and notified again and again on a 256-entry
// request queue of an inline device, by the guest driver's register writes.
void fuseGetattr(benchmark::State& state, virtio::GuestMemory& mem) {
  using namespace virtio;
  uint8_t* ram = fakeVM().Memory().data();
  constexpr uint64_t desc = 0x200000, avail = 0x201000, used = 0x202000;
  constexpr uint64_t req = 0x210000, reply = 0x211000;
  constexpr uint16_t qsize = 256;
  auto dev = NewFS(0xD0004000, 0x1000, 5, "rootfs",
                   NewImageFS(imagefs::NewOverlay(nullptr).Root(), "/"));
  dev->Attach(&mem, nullptr);
  auto reg = [&](uint64_t off, uint32_t v) {
    if (dev->Write(dev->Base + off, 4, v)) state.SkipWithError("register write failed");
  };
  reg(regStatus, 0);
  reg(regStatus, 11);
  reg(regQueueSel, 1);
  reg(regQueueNum, qsize);
  reg(regQueueDescLow, desc);
  reg(regQueueAvailLow, avail);
  reg(regQueueUsedLow, used);
  reg(regQueueReady, 1);
  reg(regStatus, 15);
  // 40-byte header and 16-byte body: length, opcode 3, unique, node 1.
  std::memset(ram + req, 0, 56);
  base::PutLE(ram + req, uint32_t{56});
  base::PutLE(ram + req + 4, uint32_t{3});
  base::PutLE(ram + req + 8, uint64_t{7});
  base::PutLE(ram + req + 16, uint64_t{1});
  base::PutLE(ram + desc, req);
  base::PutLE(ram + desc + 8, uint32_t{56});
  base::PutLE(ram + desc + 12, uint16_t{1});
  base::PutLE(ram + desc + 14, uint16_t{1});
  base::PutLE(ram + desc + 16, reply);
  base::PutLE(ram + desc + 24, uint32_t{120});
  base::PutLE(ram + desc + 28, uint16_t{2});
  uint16_t idx = 0;
  for (auto _ : state) {
    base::PutLE(ram + avail + 4 + 2 * (idx % qsize), uint16_t{0});
    base::PutLE(ram + avail + 2, ++idx);
    reg(regQueueNotify, 1);
  }
  if (base::GetLE<uint16_t>(ram + used + 2) != idx) state.SkipWithError("replies missing");
  dev->Detach();
}

void BM_FUSEOverVM(benchmark::State& state) { fuseGetattr(state, fakeVM()); }

void BM_FUSEOverPlain(benchmark::State& state) {
  plainMemory mem(fakeVM().Memory());
  fuseGetattr(state, mem);
}

// A used-ring entry, a FUSE reply header with attributes, a page, a large read.
#define SIZES Arg(8)->Arg(120)->Arg(4096)->Arg(131072)
BENCHMARK(BM_WriteIPA)->SIZES;
BENCHMARK(BM_CopyIn)->SIZES;
BENCHMARK(BM_ReadIPA)->SIZES;
BENCHMARK(BM_CopyOut)->SIZES;
BENCHMARK(BM_FUSEOverVM);
BENCHMARK(BM_FUSEOverPlain);

// Keeps each run's time per iteration for the table at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%-8s %-7s %10s %10s %8s\n", "copy", "bytes", "ours ns", "plain ns", "ratio");
  for (const char* size : {"8", "120", "4096", "131072"}) {
    for (auto [ours, plain, name] : {std::tuple{"BM_WriteIPA/", "BM_CopyIn/", "write"},
                                     std::tuple{"BM_ReadIPA/", "BM_CopyOut/", "read"}}) {
      const double a = reporter.ns[std::string(ours) + size];
      const double b = reporter.ns[std::string(plain) + size];
      if (a > 0 && b > 0) std::printf("%-8s %-7s %10.1f %10.1f %8.2f\n", name, size, a, b, a / b);
    }
  }
  const double vm = reporter.ns["BM_FUSEOverVM"], plain = reporter.ns["BM_FUSEOverPlain"];
  if (vm > 0 && plain > 0) {
    std::printf("%-8s %-7s %10.1f %10.1f %8.2f\n", "getattr", "request", vm, plain, vm / plain);
  }
  return 0;
}
