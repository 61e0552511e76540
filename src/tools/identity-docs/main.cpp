// identity-docs: writes the manual page and the bash, zsh and fish completion of a program from
// its command tree at build time. Not installed.
//
//   identity-docs DIR          identity's files, from the tree it is linked with
//   identity-docs DIR PROGRAM  a companion program's files, from the tree that
//                              `PROGRAM __command-tree` prints (flags/docs.h)
//
// writes DIR/NAME.1, DIR/NAME.bash, DIR/_NAME (zsh) and DIR/NAME.fish.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "cli/commands.h"
#include "flags/docs.h"
#include "flags/flagset.h"
#include "process/exec.h"
#include "tools/identity-docs/pages.h"
#include "version/build.h"

namespace {

using namespace moxel;

std::string Today() {
  std::time_t now = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) now = std::atoll(epoch);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "identity-docs: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

// The tree that the program prints when asked for it.
Result<flags::DocTree> TreeOf(const std::string& program) {
  std::string cmd = "'" + program + "' " + std::string(flags::kDescribeArg);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::unexpected(Error::New("cannot run %s", program));
  std::string json;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) json.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Error::New("%s %s failed", program, flags::kDescribeArg));
  }
  return flags::ParseDocTree(json);
}

int WriteAll(const std::string& dir, const flags::DocTree& tree) {
  const std::string& name = tree.root.name;
  const version::Info& b = version::Build();
  flags::ManInfo info{.date = Today(),
                      .source = b.Version.IsZero() ? "identity (development build)"
                                                   : "identity " + b.Version.String()};
  if (!docs::AddPageTexts(name, info)) {
    std::fprintf(stderr, "identity-docs: no page texts for %s\n", name.c_str());
    return 1;
  }
  bool ok = Write(dir + "/" + name + ".1", flags::ManPage(tree, info)) &&
            Write(dir + "/" + name + ".bash", flags::BashCompletion(tree)) &&
            Write(dir + "/_" + name, flags::ZshCompletion(tree)) &&
            Write(dir + "/" + name + ".fish", flags::FishCompletion(tree));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    flags::Command& root = cli::rootCmd;
    process::PrepareTree(root);
    // The application name defaults to the running program's name, which here is not identity.
    if (flags::Flag* app = flags::ProcessFlags().Lookup("metrics.app")) {
      app->def_value = "identity";
    }
    flags::DocTree tree = flags::Describe(root);
    tree.root.name = "identity";
    // The runner takes a leading --version for the version command.
    tree.root.flags.push_back({.name = "version",
                               .type = "bool",
                               .usage = "the same as the version command",
                               .def = "",
                               .is_bool = true,
                               .values = {}});
    return WriteAll(argv[1], tree);
  }
  if (argc == 3) {
    auto tree = TreeOf(argv[2]);
    if (!tree) {
      std::fprintf(stderr, "identity-docs: %s\n", tree.error().String().c_str());
      return 1;
    }
    return WriteAll(argv[1], *tree);
  }
  std::fprintf(stderr, "usage: identity-docs DIR [PROGRAM]\n");
  return 2;
}
