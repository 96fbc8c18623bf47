/*
 * Only the exact string "/" counts; "//" or "/." would not.
 */
#include "internal/vm/sharedir.h"

namespace vm {

bool isHostRoot(const std::string& canonical) { return canonical == "/"; }

}  // namespace vm
