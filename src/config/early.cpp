#include "config/early.h"

#include <cctype>

#include "version/build.h"

namespace moxel::config {

namespace {

std::vector<std::string>& Captured() {
  static std::vector<std::string> args;
  return args;
}

// glibc calls the functions of .init_array with the arguments of main. This one is placed at a
// priority before every static constructor, so that the registrations made during static
// initialisation can see the command line without the process file system, which a chroot or
// a sandbox may not have.
void CaptureArgs(int argc, char** argv, char**) {
  std::vector<std::string>& out = Captured();
  out.clear();
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++) out.emplace_back(argv[i]);
}

[[gnu::section(".init_array.00101"), gnu::used]] void (*const capture_args)(int, char**,
                                                                            char**) = CaptureArgs;

}  // namespace

const std::vector<std::string>& RawArgs() { return Captured(); }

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
