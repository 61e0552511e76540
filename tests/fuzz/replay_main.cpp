// Runs a fuzz target over the files of its seed corpus, so that the ordinary (and the
// sanitizer) test build exercises every target without libFuzzer.
//   fuzz_<name> [--prefixes] DIR_OR_FILE...
// With --prefixes every prefix of each file runs as well: truncation is the commonest damage.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "support/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t runs = 0;
  bool prefixes = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--prefixes") == 0) {
      prefixes = true;
      continue;
    }
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(argv[i], ec)) {
      // Only the directory's own files: a subdirectory is a corpus of its own, named apart.
      for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(argv[i], ec)) {
      files.emplace_back(argv[i]);
    }
    if (ec || files.empty()) {
      std::fprintf(stderr, "cannot read corpus %s: %s\n", argv[i],
                   ec ? ec.message().c_str() : "no files");
      return 1;
    }
    for (const auto& f : files) {
      const std::vector<uint8_t> data = moxel::testing::ReadBytes(f);
      for (size_t n = prefixes ? 0 : data.size(); n <= data.size(); ++n) {
        std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        LLVMFuzzerTestOneInput(cut.data(), cut.size());
        ++runs;
      }
    }
  }
  std::printf("%zu inputs run\n", runs);
  return runs > 0 ? 0 : 1;
}
