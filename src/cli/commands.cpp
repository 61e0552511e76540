// The command tree: every command in one table, registered in table order during static
// initialisation, before main hands rootCmd to the runner.
#include "cli/commands.h"

#include <functional>
#include <vector>

#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "config/early.h"
#include "fpath/path.h"
#include "process/exec.h"
#include "process/output.h"

namespace moxel::cli {

namespace cfg = ::moxel::config;
using flags::AnyArgs;

// Holds the settings and command objects of the whole program and links them into a tree before
// main runs. Each table row joins a command to its parent, argument rule, handler and settings
// record, and Attach applies one row. Binding a record ties the command's flags to a global that
// the handler later reads. Initialisation runs from top to bottom within this file, so records,
// directories, rules and table must stay above the registered initialiser that uses them.
BatchGenerateConfig keyCfg;  // batch-generate's settings
NewCAConfig newCACfg;
GetIDConfig getIDCfg;
CAFilesConfig caExtCfg;
CAFilesConfig revokeCACfg;
RevokePeerCAConfig revokePeerCACfg;
NewIDConfig newIDCfg;
LeafExtConfig leafExtCfg;
RevokeLeafConfig revokeLeafCfg;
// Bound by two rows, create and authorize, so a change to this record's type shows in the flags of
// both commands.
ServiceConfig config;
RevocationsConfig revCfg;

// The two default directories are inputs to binding: they have to be final before a row that uses
// them is attached.
std::string defaultIdentityDir;
std::string defaultConfigDir;
// The values of --identity-dir and --config-dir, from which the handlers build a service's paths.
// They are separate from the defaults above, which shape the flags' default values.
std::string identityDir;
std::string configDir;
// Filled in by the registered initialiser before the first Attach, which copies it into every
// record's options.
cfg::BindOpt defaults;

flags::Command rootCmd{"identity", "Identity management"};
// Declared empty here; Attach fills in the name, help, rule and handler from the table.
flags::Command keyGenerateCmd, caCmd, newCACmd, getIDCmd, caExtCmd, revokeCACmd, revokePeerCACmd,
    idCmd, newIDCmd, leafExtCmd, revokeLeafCmd, newServiceCmd, authorizeCmd, revocationsCmd;

namespace {

// Which directory variables a record's binding defines for its defaults.
enum Dirs { kNoDirs = 0, kIdentityDir = 1, kConfAndIdentityDir = 3 };

// Commands that take no positional argument; a word given anyway most likely names a service,
// so the error says which flags name the command's files instead.
flags::ArgRule NoArgs(std::vector<std::string> file_flags = {}) {
  // The list is moved into the closure because the rule outlives this call.
  return [file_flags = std::move(file_flags)](const flags::Command&,
                                              const flags::Args& args) -> Error {
    if (args.empty()) return {};
    std::string names;
    for (size_t i = 0; i < file_flags.size(); i++) {
      // Joins the flags as a sentence would: one stands alone, two become "a and b", and four
      // become "a, b, c and d". The last index is tested by i + 1 == size, after index 0 has been
      // given no separator.
      names += (i == 0 ? "" : i + 1 == file_flags.size() ? " and " : ", ") + file_flags[i];
    }
    // With no flags to suggest, the message gives the count alone.
    if (names.empty()) return Error::New("accepts no arguments, received %d", args.size());
    return Error::New(
        "accepts no arguments, received %d (%q); it takes no service name: %s %s", args.size(),
        args[0], file_flags.size() == 1 ? "its file is named by" : "its files are named by", names);
  };
}

// Between min and max arguments, the first a service name.
flags::ArgRule ServiceArgs(size_t min, size_t max) {
  return [min, max](const flags::Command& cmd, const flags::Args& args) -> Error {
    // Equal bounds demand an exact count. Otherwise only max is enforced, which suits the table's
    // one range, 0 to 1, where min asks for nothing.
    flags::ArgRule count = min == max ? flags::ExactArgs(min) : flags::MaximumNArgs(max);
    if (Error e = count(cmd, args)) return e;
    // An optional service was left out, so there is no name to check and args[0] must not be read.
    if (args.empty()) return {};
    return CheckServiceName(args[0]);
  };
}

// revoke-peer: no argument, or a service and the revoked certificate's path.
flags::ArgRule PeerArgs() {
  return [](const flags::Command& cmd, const flags::Args& args) -> Error {
    if (Error e = flags::MaximumNArgs(2)(cmd, args)) return e;
    // One argument passes the maximum of two but is neither accepted form, so it gets its own
    // message. This leaves the handler with either no arguments or both.
    if (args.size() == 1) {
      return Error::New("a service %q needs the path of the revoked CA certificate too", args[0]);
    }
    if (args.empty()) return {};
    return CheckServiceName(args[0]);
  };
}

// The argument rules of the commands that name their files by flags.
const flags::ArgRule kOutputDirArgs = NoArgs({"--output-dir"});
// These rules are defined above the table because its rows copy them during initialisation.
const flags::ArgRule kCACertArgs = NoArgs({"--ca.cert-path"});
const flags::ArgRule kCAArgs = NoArgs({"--ca.cert-path", "--ca.key-path"});
const flags::ArgRule kIdentityArgs =
    NoArgs({"--ca.cert-path", "--ca.key-path", "--identity.cert-path", "--identity.key-path"});

using Binder = std::function<void(flags::Command&, const std::vector<cfg::BindOpt>&)>;
// Wraps a record of any type in one Binder signature, so that rows with different record types fit
// in the same table.
template <typename R>
Binder Rec(R& record) {
  // Captures the record by reference, since flags must be bound to the global itself and not to a
  // copy. The record passed in must therefore outlive the binder, as the globals above do.
  return [&record](flags::Command& cmd, const std::vector<cfg::BindOpt>& opts) {
    process::Bind(cmd, record, opts);
  };
}

// One command of the tree. The two group commands, certificate-authority and id, have a null
// handler and a null record.
struct Row {
  flags::Command* parent;
  flags::Command* cmd;
  const char* use;
  const char* help;
  flags::ArgRule args;
  flags::Handler handler;
  Binder record;
  Dirs dirs;
};

// clang-format off
const Row kTree[] = {
  // parent  command           use                                 help                                                                 args               handler            record                dirs
  {&rootCmd, &keyGenerateCmd,  "batch-generate",                   "generate lots of keys",                                             kOutputDirArgs,    cmdKeyGenerate,    Rec(keyCfg),          kNoDirs},
  {&rootCmd, &caCmd,           "certificate-authority",            "Manage certificate authorities",                                    AnyArgs(),         nullptr,           nullptr,              kNoDirs},
  {&caCmd,   &newCACmd,        "create",                           "Create a new certificate authority",                                kCAArgs,           cmdNewCA,          Rec(newCACfg),        kIdentityDir},
  {&caCmd,   &getIDCmd,        "id",                               "Get the id of a CA",                                                kCACertArgs,       cmdGetID,          Rec(getIDCfg),        kIdentityDir},
  {&caCmd,   &caExtCmd,        "extensions [service]",             "Prints the extensions attached to the identity CA certificate",     ServiceArgs(0, 1), cmdCAExtensions,   Rec(caExtCfg),        kIdentityDir},
  {&caCmd,   &revokeCACmd,     "revoke",                           "Revoke the identity's CA certificate (creates backup)",             kCAArgs,           cmdRevokeCA,       Rec(revokeCACfg),     kIdentityDir},
  {&caCmd,   &revokePeerCACmd, "revoke-peer [service] [revoked cert path]", "Revoke a peer identity's CA certificate and add to local revocation database (signed with the local CA key, checked against the local CA certificate, filed under the revoked CA's node ID)", PeerArgs(),        cmdRevokePeerCA,   Rec(revokePeerCACfg), kConfAndIdentityDir},
  {&rootCmd, &idCmd,           "id",                               "Manage identities",                                                 AnyArgs(),         nullptr,           nullptr,              kNoDirs},
  {&idCmd,   &newIDCmd,        "create",                           "Creates a new identity from an existing certificate authority",     kIdentityArgs,     cmdNewID,          Rec(newIDCfg),        kIdentityDir},
  {&idCmd,   &leafExtCmd,      "extensions [service]",             "Prints the extensions attached to the identity leaf certificate",   ServiceArgs(0, 1), cmdLeafExtensions, Rec(leafExtCfg),      kIdentityDir},
  {&idCmd,   &revokeLeafCmd,   "revoke",                           "Revoke the identity's leaf certificate (creates backup)",           kIdentityArgs,     cmdRevokeLeaf,     Rec(revokeLeafCfg),   kIdentityDir},
  {&rootCmd, &newServiceCmd,   "create <service>",                 "Create a new full identity for a service",                          ServiceArgs(1, 1), cmdNewService,     Rec(config),          kConfAndIdentityDir},
  {&rootCmd, &authorizeCmd,    "authorize <service> <auth-token>", "Send a certificate signing request for a service's CA certificate", ServiceArgs(2, 2), cmdAuthorize,      Rec(config),          kConfAndIdentityDir},
  {&rootCmd, &revocationsCmd,  "revocations [service]",            "Print revocation information from a revocation database",           ServiceArgs(0, 1), cmdRevocations,    Rec(revCfg),          kConfAndIdentityDir},
};
// clang-format on

constexpr char kBatchGenerateHelp[] =
    R"(Generate lots of keys: every key whose node ID reaches --min-difficulty becomes a
self-signed CA and an identity issued by it, saved as one tar archive
gen-<difficulty>-<n>.tar (mode 0600) in --output-dir. Numbers start after the highest one
already there and no file is ever replaced, so several runs, on one machine or on many, may
share a directory.

In a terminal a full-screen display counts the archives saved per difficulty; Esc or Ctrl-C
closes it. Without a terminal on standard output, or with --screen=false, a progress line goes
to standard error every five seconds instead.

Exit status: 0 when the run ends normally: --count archives saved, --duration passed, the
display closed, or an interrupt or termination signal; the archives saved per difficulty are
then printed on standard output. 1 when saving fails (a full disk, a directory that cannot be
written); the display shows the error until it is closed. 2 for a bad flag value, such as a
--min-difficulty outside 0 to 255.
)";

// Copies one row into its command, hangs the command under its parent and binds its record. Call
// it once per row, after defaults and the directories that the row uses have been set.
void Attach(const Row& row) {
  row.cmd->use = row.use;
  row.cmd->short_help = row.help;
  row.cmd->args = row.args;
  row.cmd->run = row.handler;
  row.cmd->annotations["type"] = "setup";
  row.parent->AddCommand(*row.cmd);
  // A null record makes an empty std::function, and calling one would throw, so the group commands
  // stop here.
  if (!row.record) return;
  std::vector<cfg::BindOpt> opts = {defaults};
  // Dirs is a bit set: kIdentityDir is 1 and adds only the identity directory, while
  // kConfAndIdentityDir is 3, that is 2 | 1, and passes both tests.
  if (row.dirs & 2) opts.push_back(cfg::ConfDir(defaultConfigDir));
  if (row.dirs & 1) opts.push_back(cfg::IdentityDir(defaultIdentityDir));
  row.record(*row.cmd, opts);
}

// The variable exists only so that its initialiser runs during static initialisation; the value
// true means nothing more.
const bool registered = [] {
  // Both defaults start out as the same application directory. They part when one flag is found
  // early: --identity-dir alone moves the identity default and leaves the config default where it
  // was.
  defaultIdentityDir = fpath::ApplicationDir({"moxel", "identity"});
  defaultConfigDir = defaultIdentityDir;

  // The dev/release choice comes first: every binding depends on it, batch-generate's too.
  defaults = cfg::DefaultsFlag(rootCmd);
  // Row 0 is batch-generate, whose kNoDirs means it uses neither directory, so it can be attached
  // before they are settled.
  Attach(kTree[0]);
  keyGenerateCmd.long_help = kBatchGenerateHelp;

  // --identity-dir and --config-dir found early move every default built from them.
  if (std::string d = cfg::FindFlagEarly("identity-dir"); !d.empty()) defaultIdentityDir = d;
  if (std::string d = cfg::FindFlagEarly("config-dir"); !d.empty()) defaultConfigDir = d;
  // Registered on the root as persistent flags, so the subcommands accept them too. The defaults
  // passed here already include a value found early.
  rootCmd.PersistentFlags().Var(&configDir, "config-dir", defaultConfigDir,
                                "service config directory");
  rootCmd.PersistentFlags().Var(&identityDir, "identity-dir", defaultIdentityDir,
                                "root directory for identity output");

  // Starts at 1 because row 0 is attached above; starting at 0 would add batch-generate to the
  // root and bind its flags a second time.
  for (size_t i = 1; i < std::size(kTree); i++) Attach(kTree[i]);
  // The reports that scripts read.
  for (flags::Command* cmd :
       {&keyGenerateCmd, &getIDCmd, &caExtCmd, &leafExtCmd, &revocationsCmd}) {
    // A handler that calls process::Json(), as id and revocations do, needs its command in this
    // list for the output flag to be accepted.
    process::AddOutputFlag(*cmd);
  }
  return true;
}();

}  // namespace
}  // namespace moxel::cli
