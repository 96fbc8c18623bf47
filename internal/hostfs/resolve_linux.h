// Test switch of the Linux host-file layer: with openat2 disabled, paths are
// resolved by the O_PATH|O_NOFOLLOW chain that older kernels need.
#pragma once

namespace hostfs {

void setOpenat2Enabled(bool enabled);

}  // namespace hostfs
