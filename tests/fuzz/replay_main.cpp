// Runs a fuzz target over the files of its seed corpus, so that the ordinary (and the
// sanitizer) test build exercises every target without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
      // Every prefix as well: truncation is the commonest damage.
      for (size_t n = 0; n <= data.size(); ++n) {
        std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
        LLVMFuzzerTestOneInput(cut.data(), cut.size());
        ++runs;
      }
    }
    if (ec) {
      std::fprintf(stderr, "cannot read corpus %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  std::printf("%zu inputs run\n", runs);
  return runs > 0 ? 0 : 1;
}
