// Boost.JSON compiled into the fuzz library, so that the fuzzer sees the parser's branches.
#include <boost/json/src.hpp>
