// UTF-8, as the rest of the code holds text, to and from the UTF-16 the
// system's wide-character calls take.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);

}  // namespace base
