// The one place Boost's JSON and URL libraries are compiled, so every build,
// the mingw one included, uses them header-only.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
