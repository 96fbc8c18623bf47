/*
 * Keeps the windows in a map ordered by base. Insert keeps them disjoint, so the window that holds
 * an address can only be the one with the greatest base not above it, and Find looks at no other.
 */
#include "internal/hv/board/bus.h"

#include <iterator>

#include "internal/base/format.h"

namespace board {

base::Error deviceBus::Insert(busDevice& dev, uint64_t base, uint64_t size) {
  if (size == 0) return base::Errorf("bus window at %#x is empty", base);
  // The last byte, not the end, so a window may reach the top address without wrapping to 0.
  const uint64_t last = base + (size - 1);
  if (last < base) return base::Errorf("bus window %#x+%#x runs past the end", base, size);
  auto next = windows_.lower_bound(base);
  if (next != windows_.end() && next->first <= last) {
    return base::Errorf("bus window %#x+%#x overlaps the one at %#x", base, size, next->first);
  }
  if (next != windows_.begin()) {
    const auto& [prevBase, prevWindow] = *std::prev(next);
    if (prevBase + (prevWindow.size - 1) >= base) {
      return base::Errorf("bus window %#x+%#x overlaps the one at %#x", base, size, prevBase);
    }
  }
  windows_.emplace_hint(next, base, window{size, &dev});
  return base::Error();
}

void deviceBus::Remove(const busDevice& dev) {
  std::erase_if(windows_, [&](const auto& w) { return w.second.dev == &dev; });
}

std::optional<deviceBus::target> deviceBus::Find(uint64_t addr, size_t size) const {
  auto after = windows_.upper_bound(addr);
  if (size == 0 || after == windows_.begin()) return std::nullopt;
  const auto& [start, w] = *std::prev(after);
  const uint64_t offset = addr - start;
  // Testing size first keeps the subtraction from wrapping. In a 0x400 window, offset 0x3FC passes
  // with size 4, not 8.
  if (size > w.size || offset > w.size - size) return std::nullopt;
  return target{w.dev, offset};
}

}  // namespace board
