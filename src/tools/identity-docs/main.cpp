// identity-docs: writes the manual pages and the bash completion script of the tools from their
// command trees and help texts at build time. Not installed.
//
//   identity-docs man FILE                    the page of identity, from its command tree
//   identity-docs completion FILE             bash completion for identity
//   identity-docs wrap NAME SUMMARY FILE PROG a page around what PROG --help prints
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "cli/commands.h"
#include "flags/docs.h"
#include "flags/flagset.h"
#include "process/exec.h"
#include "version/build.h"

namespace {

using namespace moxel;

constexpr char kIdentityExtra[] = R"(.SH CONFIGURATION
Every flag can also be set in the file \fBconfig.yaml\fR in the configuration directory
(\fB\-\-config\-dir\fR) and through an environment variable: \fBMOXEL_\fR followed by the flag
name in upper case, with dots and hyphens as underscores (\fBMOXEL_LOG_LEVEL\fR for
\fB\-\-log.level\fR). The command line wins over the environment, the environment over the
file, and the file over the default. Nested YAML sections name dotted flags:
.PP
.nf
log:
  level: warn
ca:
  cert\-path: /srv/identity/ca.cert
.fi
.SH ENVIRONMENT
.TP
.B MOXEL_*
settings, as above.
.TP
.B MOXEL_LOG_NOTIME
when not empty, log entries carry no time.
.TP
.B XDG_DATA_HOME\fR, \fBHOME
the default identity and configuration directory is
\fI${XDG_DATA_HOME:\-$HOME/.local/share}/moxel/identity\fR.
.SH FILES
.TP
.I <identity\-dir>/<service>/ca.cert\fR, \fIca.key\fR, \fIidentity.cert\fR, \fIidentity.key
a service's CA and identity, as PEM; key files are created with mode 0600.
.TP
.I <config\-dir>/config.yaml
settings, read when present.
.TP
.I <config\-dir>/revocations.db
the default revocation database.
.SH EXIT STATUS
0 on success and after help; 1 when a command fails (the reason is logged at fatal level) or
its settings cannot be read; 2 for a usage error (unknown command or flag, bad flag value,
wrong number of arguments). \fBbatch\-generate\fR also ends with 0 when it is stopped by its
\fB\-\-count\fR or \fB\-\-duration\fR, by closing its display or by an interrupt or
termination signal.
.SH SEE ALSO
.BR kvfile (1),
.BR identity\-signer (1)
)";

std::string Today() {
  std::time_t now = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) now = std::atoll(epoch);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

flags::ManInfo Info() {
  const version::Info& b = version::Build();
  return flags::ManInfo{.date = Today(),
                        .source = b.Version.IsZero() ? "identity (development build)"
                                                     : "identity " + b.Version.String(),
                        .manual = "User Commands",
                        .extra = ""};
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "identity-docs: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  flags::Command& root = cli::rootCmd;
  process::PrepareTree(root);
  // The application name defaults to the running program's name, which here is not identity.
  if (flags::Flag* app = flags::ProcessFlags().Lookup("metrics.app")) app->def_value = "identity";

  if (mode == "man" && argc == 3) {
    flags::ManInfo info = Info();
    info.extra = kIdentityExtra;
    return Write(argv[2], flags::ManPage(root, info)) ? 0 : 1;
  }
  if (mode == "completion" && argc == 3) {
    return Write(argv[2], flags::BashCompletion(root)) ? 0 : 1;
  }
  if (mode == "wrap" && argc == 6) {
    // Help may go to either stream and end with a usage status.
    std::string cmd = "'" + std::string(argv[5]) + "' --help 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return 1;
    std::string help;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) help.append(buf, n);
    ::pclose(p);
    flags::ManInfo info = Info();
    info.extra = ".SH SEE ALSO\n.BR identity (1)\n";
    return Write(argv[4], flags::ManPageFromHelp(argv[2], argv[3], help, info)) ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: identity-docs man FILE | completion FILE | wrap NAME SUMMARY FILE PROG\n");
  return 2;
}
