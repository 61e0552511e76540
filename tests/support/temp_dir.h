// A test's own scratch directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace moxel::testing {

// A new, empty directory under the system's temporary directory ("<prefix>-XXXXXX"), removed
// with everything in it when the object goes. A directory that cannot be made stops the test
// program: nothing after it could run.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "moxel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // The path of a file in the directory, as text.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace moxel::testing
