// The one check of entry names that readers of untrusted archives share:
// tar names are taken as they are stored, and a caller that keys or places
// entries by name cleans them here first.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace archive {

// The archive-relative form of an entry name: white space trimmed at both
// ends, leading "/" removed, cleaned lexically (repeated "/" collapsed, "."
// dropped, ".." resolved against the element before it, trailing "/"
// removed). Fails with "empty archive path" for a blank name and with
// "invalid archive path %q" when the cleaned name is the archive's root "."
// or climbs out of it (".." or "../..."). The result never begins with "/".
base::Result<std::string> CleanName(std::string_view name);

}  // namespace archive
