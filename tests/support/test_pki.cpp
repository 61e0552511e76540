/*
 * Finds the directory of generated certificates once, on first use, and serves its files by name.
 */
#include "support/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/files.h"

namespace moxel::testing {

const std::string& TestPKI::Dir() {
  static const std::string dir = [] {
    std::string d = MOXEL_TEST_PKI_DIR;
    // This one file stands for the whole set in the check.
    if (!std::filesystem::exists(d + "/v1.cert")) {
      std::fprintf(stderr, "the test PKI is missing from %s: build the tests again\n", d.c_str());
      std::abort();
    }
    return d;
  }();
  return dir;
}

std::string TestPKI::Read(const std::string& name) { return ReadFile(Path(name)); }

}  // namespace moxel::testing
