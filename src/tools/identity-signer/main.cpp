// identity-signer: a certificate signing service for a private network, and its tokens.
//
//   identity-signer setup DIR
//   identity-signer serve --dir DIR --addr HOST:PORT --tokens FILE
//   identity-signer token add --tokens FILE [--count N]   (the flags also from config.yaml)
//   identity-signer token list --dir DIR --tokens FILE
//   identity-signer version
//
// The runner of identity runs it too: settings come from the command line, MOXEL_ environment
// variables and config.yaml in --config-dir, and the --log.* and --debug.addr flags apply.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "flags/command.h"
#include "flags/docs.h"
#include "log/logger.h"
#include "process/exec.h"
#include "tools/identity-signer/serve.h"
#include "tools/identity-signer/signer.h"
#include "tools/identity-signer/tokens.h"

namespace {

using namespace moxel;

// A token add makes at most this many at once: a slip of the keyboard should not fill a disk.
constexpr int kMaxTokensAtOnce = 100000;

Error TokenAdd(const std::string& tokens, int count) {
  if (tokens.empty()) return flags::ErrUsage.Wrap(Error::Msg("token add needs --tokens"));
  if (count < 1 || count > kMaxTokensAtOnce) {
    return flags::ErrUsage.Wrap(Error::New("--count must be between 1 and %d", kMaxTokensAtOnce));
  }
  auto made = signer::AppendTokens(tokens, static_cast<size_t>(count));
  if (!made) return made.error();
  for (const auto& t : *made) std::cout << t << "\n";
  std::cout.flush();
  if (!std::cout) return Error::Msg("write standard output: the new tokens are in the file only");
  return {};
}

Error TokenList(const std::string& dir, const std::string& tokens_path) {
  if (dir.empty() || tokens_path.empty()) {
    return flags::ErrUsage.Wrap(Error::Msg("token list needs --dir and --tokens"));
  }
  auto tokens = signer::ReadTokens(tokens_path);
  if (!tokens) return tokens.error();
  auto unspent = signer::UnspentTokens(signer::Layout(dir).tokens_db, *tokens);
  if (!unspent) return unspent.error();
  for (const auto& t : *unspent) std::cout << t << "\n";
  std::cout.flush();
  if (!std::cout) return Error::Msg("write standard output failed");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // serve reloads its tokens on SIGHUP.
  process::WatchHangups();
  flags::Command root("identity-signer", "a certificate signing service for a private network");
  std::string config_dir;
  root.PersistentFlags().Var(&config_dir, "config-dir", std::string("/etc/identity-signer"),
                             "directory of config.yaml (read when it exists)");

  flags::Command setup("setup <dir>",
                       "make the root CA and the service's own identity in a directory",
                       flags::ExactArgs(1), [](flags::Command&, const flags::Args& args) -> Error {
                         if (Error err = signer::Setup(args[0])) return err;
                         std::cout << "signing authority created in " << args[0] << "\n";
                         return {};
                       });

  // The service's settings belong to the root, so that config.yaml names them once for every
  // command: token add and list take the token file and directory that serve uses.
  signer::ServeSettings set;
  flags::FlagSet& fs = root.PersistentFlags();
  fs.Var(&set.dir, "dir", std::string(), "directory made by setup");
  fs.Var(&set.tokens, "tokens", std::string(), "file of accepted tokens, one a line");
  fs.Var(&set.addr, "addr", std::string(), "address serve listens on (host:port)");
  fs.Var(&set.max_connections, "max-connections", 500,
         "connections served at once; beyond it the oldest without a call makes room");
  fs.Var(&set.handshake_timeout, "handshake-timeout", Duration(std::chrono::minutes(2)),
         "time a connection has for its TLS handshake and HTTP/2 preface");
  fs.Var(&set.shutdown_timeout, "shutdown-timeout", Duration(std::chrono::seconds(10)),
         "time the calls in flight have to finish after SIGTERM");
  fs.Var(&set.idle_timeout, "idle-timeout", Duration(std::chrono::minutes(5)),
         "time a connection may stay without a call before it is ended with GOAWAY");
  fs.Var(&set.write_timeout, "write-timeout", Duration(std::chrono::seconds(20)),
         "time a client has to read an answer; past it the connection is ended");

  flags::Command serve("serve", "answer signing requests, accepting each listed token once",
                       flags::ExactArgs(0), [&set](flags::Command&, const flags::Args&) -> Error {
                         if (Error err = signer::CheckServeSettings(set))
                           return flags::ErrUsage.Wrap(err);
                         return signer::Serve(set);
                       });
  serve.long_help =
      "Answers signing requests until SIGTERM or SIGINT, accepting each token of the token file "
      "once. SIGHUP reads the token file again. SIGTERM refuses new calls, lets the calls in "
      "flight finish (for at most --shutdown-timeout) and exits 0.";

  flags::Command token("token", "make and list authorization tokens");
  int count = 1;
  flags::Command add("add", "append new random tokens to the token file and print them",
                     flags::ExactArgs(0),
                     [&set, &count](flags::Command&, const flags::Args&) -> Error {
                       return TokenAdd(set.tokens, count);
                     });
  add.long_help =
      "Makes random tokens of 256 bits, appends them to the token file (made 0600 when missing; "
      "an existing file keeps its owner and mode) under the file's lock and prints each once. "
      "A running serve accepts them after SIGHUP (systemctl reload identity-signer).";
  add.Flags().Var(&count, "count", 1, "how many tokens to make");
  flags::Command list("list", "print the tokens of the token file not yet spent",
                      flags::ExactArgs(0), [&set](flags::Command&, const flags::Args&) -> Error {
                        return TokenList(set.dir, set.tokens);
                      });

  // A missing config.yaml is no error for any of them.
  for (flags::Command* c : {&setup, &serve, &add, &list}) c->annotations["type"] = "setup";
  root.AddCommand(setup);
  root.AddCommand(serve);
  token.AddCommand(add);
  token.AddCommand(list);
  root.AddCommand(token);

  process::PrepareTree(root);
  if (auto status = flags::DescribeIfAsked(root, argc, argv)) return *status;
  return process::Exec(root);
}
