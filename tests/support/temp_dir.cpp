/*
 * Creates a uniquely named directory and deletes the whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

namespace moxel::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  // mkdtemp wrote the final name into tmpl itself.
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace moxel::testing
