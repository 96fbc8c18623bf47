// libFuzzer target: the virtio-mmio transport and the split rings of the
// virtio-fs, socket and entropy devices, driven by a guest that does what the
// input says. The first byte picks the device; then each operation is a byte
// and its operands: a register write or read anywhere in the window
// (configuration space included), a poke into guest memory, a notify, the
// standard probe with a queue size, or a descriptor chain written at any
// index and published. Descriptors may loop, run past the queue, point
// outside memory or carry any flags; queue sizes and addresses may change
// while requests are out. Besides crashes it stops when a device writes guest
// memory outside a used ring and the writable descriptors, or returns a used
// element longer than the writable bytes of its chain (guest.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/virtio/fs.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vsock.h"
#include "tests/devices/guest.h"

namespace {

constexpr uint64_t kBase = 0xD0000000;


template <class Dev>
void play(Dev& dev, fuzzing::checkedMemory& mem, uint32_t queues, fuzzing::input& in) {
  fuzzing::nullIRQ irq;
  dev.Attach(&mem, &irq);
  fuzzing::driver<Dev> drv(dev, mem, queues);
  for (int ops = 0; !in.empty() && ops < 64 && !drv.failed; ++ops) {
    switch (in.u8() % 6) {
      case 0: {
        uint64_t off = uint64_t{in.u8()} * 4 % 0x200;
        drv.write(off, in.u32());
        break;
      }
      case 1: {
        static constexpr int sizes[] = {1, 2, 4, 8};
        uint64_t off = in.u16() % 0x200;
        static_cast<void>(drv.read(off, sizes[in.u8() % 4]));
        break;
      }
      case 2: {
        uint64_t addr = in.u16();
        mem.put(addr, in.bytes(in.u8()));
        break;
      }
      case 3: drv.notify(in.u8() % (queues + 1)); break;
      case 4: drv.probe(in.u8() % 9 == 0 ? in.u16() : uint16_t{1} << (in.u8() % 9)); break;
      case 5: {
        uint32_t qi = in.u8() % queues;
        uint16_t first = in.u16();
        std::vector<virtio::descriptor> chain(1 + in.u8() % 8);
        for (size_t i = 0; i < chain.size(); ++i) {
          virtio::descriptor& d = chain[i];
          // Buffers mostly land above the rings; the high bit of the length
          // byte asks for any address and length instead.
          uint8_t shape = in.u8();
          d.addr = shape & 0x80 ? in.u32() : fuzzing::kBufferBase + in.u16() % 0x4000;
          d.len = shape & 0x40 ? in.u32() : (shape & 0x3F) * 64u + 16;
          d.flags = in.u8() & 7;
          if (i + 1 < chain.size() && (shape & 1) == 0) {
            d.flags |= virtio::descFNext;
            d.next = static_cast<uint16_t>(first + i + 1);
          } else {
            d.next = in.u16();
          }
        }
        drv.post(qi, first, chain);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::input in(data, size);
  fuzzing::checkedMemory mem;
  switch (in.u8() % 3) {
    case 0: {
      virtio::FS dev(kBase, 0x1000, 5, "rootfs", virtio::NewImageFS(fuzzing::smallTree(), ""));
      play(dev, mem, virtio::fsQueueCount, in);
      break;
    }
    case 1: {
      // No host side listens: every connection the guest asks for is refused.
      virtio::Vsock dev(kBase, 0x1000, 6, 3, virtio::NewSimpleVsockBackend());
      play(dev, mem, 3, in);
      static_cast<void>(dev.Close());
      break;
    }
    case 2: {
      virtio::RNG dev(kBase, 0x1000, 7);
      play(dev, mem, 1, in);
      break;
    }
  }
  return 0;
}
