// Boost.JSON compiled into the program: there is no Windows build of Debian's
// library to link, and the headers carry the whole implementation.
#include <boost/json/src.hpp>
