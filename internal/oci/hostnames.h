// The names this host's file system can hold.
#pragma once

#include <string_view>

namespace oci {

// The host's file system can hold a folder of this name as it stands.
bool hostStoresName(std::string_view name);

}  // namespace oci
