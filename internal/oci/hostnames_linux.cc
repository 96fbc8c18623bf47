#include "internal/oci/hostnames.h"

namespace oci {

// Every name the store admits otherwise; stored caches may hold any of them.
bool hostStoresName(std::string_view) { return true; }

}  // namespace oci
