// Memory the allocator keeps free, given back to the system on request. The
// program installs how (its allocator's call); a component that has just
// freed much asks for it without knowing which allocator the program links.
#pragma once

namespace base {

// Installs the release; none installed makes ReleaseFreeMemory do nothing.
void SetFreeMemoryRelease(void (*release)());
void ReleaseFreeMemory();

}  // namespace base
