// The two pieces of Boost.JSON's compiled part that the parser needs. The
// whole library (internal/base/boost_impl.cc) brings iostreams and with them
// every locale facet, a third of the static program.
#define BOOST_JSON_SOURCE
#include <boost/json/detail/config.hpp>
#include <boost/json/impl/error.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/detail/impl/default_resource.ipp>
