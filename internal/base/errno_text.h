// The text of an operating-system error number, as the Linux C library words it.
#pragma once

namespace base {

const char* ErrnoText(int errnum);

}  // namespace base
