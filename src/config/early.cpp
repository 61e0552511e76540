/*
 * Finds a flag in the process's own argument list before normal parsing, and lets a non-empty
 * --defaults value, lower-cased, override the choice that otherwise follows from the build kind.
 */
#include "config/early.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "version/build.h"

namespace moxel::config {

const std::vector<std::string>& RawArgs() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      // A last argument without its NUL still counts, and empty arguments are kept: "a\0\0b\0"
      // gives "a", "" and "b".
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return args;
}

std::string FindFlagEarly(std::string_view name, const std::vector<std::string>& args) {
  std::string flag = "--" + std::string(name);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // "--defaults=" returns an empty string here, which DefaultsTypeFor treats like an absent
    // flag.
    if (a.starts_with(flag + "=")) return a.substr(flag.size() + 1);
    // The next word is taken as the value even if it starts with dashes itself.
    if (a == flag && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string DefaultsTypeFor(std::string_view early, bool release_build) {
  if (!early.empty()) return Lower(early);
  return release_build ? "release" : "dev";
}

std::string DefaultsType() {
  return DefaultsTypeFor(FindFlagEarly("defaults"), version::Build().Release);
}

}  // namespace moxel::config
