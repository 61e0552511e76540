// Linked into every test executable: tells tests where the source and build trees are, also when
// a test binary is started by hand rather than by CTest.
#include <cstdlib>

namespace {
const int kTestEnv = [] {
  setenv("MOXEL_SOURCE_DIR", MOXEL_TEST_SOURCE_DIR, 0);
  setenv("MOXEL_BINARY_DIR", MOXEL_TEST_BINARY_DIR, 0);
  return 0;
}();
}  // namespace
