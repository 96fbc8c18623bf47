// Where the user's caches and temporary files go on this host.
#pragma once

#include <string>

namespace oci {

// The user's cache directory; "" when the host does not say.
std::string userCacheDir();
// The temporary directory.
std::string tempDir();

}  // namespace oci
