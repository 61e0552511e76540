#include "config/file.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <set>

#include "base/format.h"
#include "config/expand.h"
#include "fpath/fpath.h"

namespace moxel::config {
namespace {

constexpr int kMaxDepth = 64;
constexpr int64_t kMaxNodes = 100000;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A plain (unquoted) YAML 1.1 boolean word in its canonical "true"/"false" form.
std::string ScalarText(const YAML::Node& n) {
  const std::string& v = n.Scalar();
  if (n.Tag() != "?") return v;
  static const std::set<std::string> yes = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string> no = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.contains(v)) return "true";
  if (no.contains(v)) return "false";
  return v;
}

// Whether n nests at most depth levels and holds at most *budget nodes in all, counting a node
// reached through several aliases each time. An alias that refers back to its own anchor nests
// without end, and aliases of aliases can stand for more nodes than memory holds.
bool WithinLimits(const YAML::Node& n, int depth, int64_t* budget) {
  if (depth < 0 || --*budget < 0) return false;
  if (n.IsMap()) {
    for (const auto& kv : n) {
      if (!WithinLimits(kv.first, depth - 1, budget) ||
          !WithinLimits(kv.second, depth - 1, budget)) {
        return false;
      }
    }
  } else if (n.IsSequence()) {
    for (const auto& item : n) {
      if (!WithinLimits(item, depth - 1, budget)) return false;
    }
  }
  return true;
}

void Flatten(const YAML::Node& n, const std::string& key, Settings& out) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      for (const auto& kv : n) {
        std::string k = kv.first.IsScalar() ? Lower(kv.first.Scalar()) : YAML::Dump(kv.first);
        Flatten(kv.second, key.empty() ? k : key + "." + k, out);
      }
      break;
    case YAML::NodeType::Sequence: {
      std::vector<std::string> items;
      for (const auto& item : n) {
        items.push_back(item.IsScalar() ? ScalarText(item) : YAML::Dump(item));
      }
      out[key] = Setting{"", std::move(items)};
      break;
    }
    case YAML::NodeType::Scalar:
      out[key] = Setting{ScalarText(n), std::nullopt};
      break;
    default:
      out[key] = Setting{};
  }
}

}  // namespace

std::string ConfigFilePath(std::string_view dir) {
  std::string path = ExpandEnv(dir);
  path += path.ends_with('/') ? "config.yaml" : "/config.yaml";
  return path;
}

Result<Settings> ParseYAML(std::string_view text, std::string_view path) {
  Settings settings;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (!doc.IsNull() && !doc.IsMap()) {
      return Fail(Error::New("While parsing config: %s: top level is not a mapping", path));
    }
    int64_t budget = kMaxNodes;
    if (!WithinLimits(doc, kMaxDepth, &budget)) {
      return Fail(Error::New(
          "While parsing config: %s: nested too deeply or too large (an alias of itself?)", path));
    }
    if (doc.IsMap()) Flatten(doc, "", settings);
  } catch (const YAML::Exception& e) {
    return Fail(Error::New("While parsing config: %s", e.what()));
  }
  return settings;
}

Result<Settings> ReadYAML(const std::string& path) {
  // Read here rather than by the YAML library, whose stream lets a read error (a directory,
  // say) escape as an exception of another kind.
  auto text = fpath::ReadFile(path, kMaxConfigFileSize);
  if (!text) return Fail(text.error());
  return ParseYAML(*text, path);
}

}  // namespace moxel::config
