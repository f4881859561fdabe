// A test program whose one test ends the process with status 0 in its middle, as an exit on
// a code path under test would: run through cmake/run_to_the_end.sh, it must fail.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(PrematureExit, EndsTheProcessWithStatus0) { std::_Exit(0); }
