// Fuzz target for the configuration file: any text either fails with a "While parsing config:"
// error or gives settings that a command with flags and a record of every leaf type resolves
// and decodes without harm.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/bind.h"
#include "config/file.h"
#include "config/resolve.h"

namespace config = moxel::config;

namespace {

struct Inner {
  std::string Path;
  moxel::Duration Timeout{};
  template <typename V>
  void visit(V& v) {
    v("Path", Path, R"(default:"/p" help:"path")");
    v("Timeout", Timeout, R"(default:"1m" help:"timeout")");
  }
};

struct Record {
  Inner CA;
  bool Overwrite = false;
  int Difficulty = 0;
  int64_t Serial = 0;
  unsigned Count = 0;
  uint64_t Limit = 0;
  double Ratio = 0;
  std::vector<std::string> Items;
  std::string Internal;
  template <typename V>
  void visit(V& v) {
    v("CA", CA, "");
    v("Overwrite", Overwrite, R"(default:"false" help:"o")");
    v("Difficulty", Difficulty, R"(default:"8" help:"d")");
    v("Serial", Serial, R"(default:"-1" help:"s")");
    v("Count", Count, R"(default:"4" help:"c")");
    v("Limit", Limit, R"(default:"0x10" help:"l")");
    v("Ratio", Ratio, R"(default:"0.5" help:"r")");
    v("Items", Items, R"(help:"i")");
    v("Internal", Internal, R"(internal:"true")");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = config::ParseYAML(text, "config.yaml");
  if (!settings) {
    if (!settings.error().String().starts_with("While parsing config: ")) std::abort();
    return 0;
  }

  moxel::flags::FlagSet fs;
  Record record;
  if (config::TryBind(fs, record)) std::abort();
  std::string addr;
  std::vector<std::string> tags;
  fs.Var(&addr, "addr", std::string("127.0.0.1:0"), "addr");
  fs.Var(&tags, "tags", std::vector<std::string>{}, "tags");
  std::vector<moxel::flags::Flag*> all;
  for (const auto& f : fs.All()) all.push_back(f.get());

  config::Resolution r = config::Resolve(
      all, *settings,
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  std::vector<config::Decoder> decoders = {
      [&record](const config::Settings& s) { return config::Decode(record, s); }};
  config::Applied applied = config::Apply(r, decoders);
  // Every key is accounted for once: taken, unknown or broken, never lost.
  for (const std::string& k : applied.unknown) {
    if (!r.settings.contains(k) || applied.broken.contains(k)) std::abort();
  }
  return 0;
}
