// Where the user's caches and temporary files go on this host.
#pragma once

#include <string>
#include <string_view>

namespace oci {

// The user's cache directory; "" when the host does not say.
std::string userCacheDir();
// The temporary directory.
std::string tempDir();
// The host's file system can hold a folder of this name as it stands.
bool hostStoresName(std::string_view name);

}  // namespace oci
