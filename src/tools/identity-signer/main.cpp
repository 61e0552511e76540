// identity-signer: a stand-in certificate signing service for private networks and tests.
//
//   identity-signer setup DIR
//   identity-signer serve --dir DIR --addr HOST:PORT --tokens FILE
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "flags/command.h"
#include "flags/docs.h"
#include "identity/config.h"
#include "identity/records.h"
#include "log/logger.h"
#include "rpc/server.h"
#include "signing/client.h"
#include "storage/kvfile/client.h"
#include "tlsopts/options.h"
#include "tools/identity-signer/signer.h"

namespace {

using namespace moxel;

struct ServeSettings {
  std::string dir, addr, tokens;
  int max_connections = 500;
  Duration handshake_timeout = std::chrono::seconds(120);
};

Error Serve(const ServeSettings& set) {
  if (set.dir.empty() || set.addr.empty() || set.tokens.empty()) {
    return Error::Msg("serve needs --dir, --addr and --tokens");
  }
  if (set.max_connections < 1) return Error::Msg("--max-connections must be at least 1");
  if (set.handshake_timeout <= Duration::zero()) {
    return Error::Msg("--handshake-timeout must be positive");
  }
  signer::Layout files(set.dir);
  auto root = identity::FullCAConfig{files.root_cert, files.root_key}.Load();
  if (!root) return root.error();
  auto ident = identity::Config{files.ident_cert, files.ident_key}.Load();
  if (!ident) return ident.error();
  auto tokens = signer::ReadTokens(set.tokens);
  if (!tokens) return tokens.error();
  auto used = storage::kvfile::New(files.tokens_db, "tokens");
  if (!used) return used.error();

  tlsopts::Config tls;
  tls.PeerIDVersions = "latest";
  tls.Extensions.Revocation = false;
  auto opts = tlsopts::NewOptions(std::make_shared<identity::FullIdentity>(*ident), tls);
  if (!opts) return opts.error();
  auto creds = (*opts)->ServerOption();
  if (!creds) return creds.error();
  auto lis = rpc::Listener::Listen(set.addr);
  if (!lis) return lis.error();

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  log::Logger logger;
  auto authority = std::make_shared<signer::Authority>(std::move(*root), std::move(*tokens),
                                                       std::move(*used), logger);
  rpc::Server server(*creds);
  server.SetLogger(logger);
  server.SetMaxConnections(static_cast<size_t>(set.max_connections));
  server.SetHandshakeTimeout(set.handshake_timeout);
  server.RegisterReply(std::string(signing::kSignMethod),
                       [authority](const rpc::Call& call, std::string_view req) {
                         return authority->Prepare(call, req);
                       });
  std::string bound = (*lis)->Addr();
  server.Start(std::move(*lis));
  std::cout << "listening on " << bound << std::endl;
  logger.Info("signing service started",
              {log::F("addr", bound), log::F("dir", set.dir),
               log::F("max-connections", set.max_connections),
               log::F("handshake-timeout", FormatDuration(set.handshake_timeout))});

  int sig = 0;
  sigwait(&sigs, &sig);
  logger.Info("signing service stopping", {log::F("signal", strsignal(sig))});
  server.Stop();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  flags::Command root("identity-signer",
                      "a stand-in certificate signing service for private networks and tests");
  flags::Command setup("setup <dir>",
                       "make the root CA and the service's own identity in a directory",
                       flags::ExactArgs(1), [](flags::Command&, const flags::Args& args) -> Error {
                         if (Error err = signer::Setup(args[0])) return err;
                         std::cout << "signing authority created in " << args[0] << "\n";
                         return {};
                       });
  ServeSettings set;
  flags::Command serve("serve", "answer signing requests, accepting each listed token once",
                       flags::ExactArgs(0),
                       [&set](flags::Command&, const flags::Args&) -> Error { return Serve(set); });
  serve.Flags().Var(&set.dir, "dir", std::string(), "directory made by setup");
  serve.Flags().Var(&set.addr, "addr", std::string(), "address to listen on (host:port)");
  serve.Flags().Var(&set.tokens, "tokens", std::string(), "file of accepted tokens, one a line");
  serve.Flags().Var(&set.max_connections, "max-connections", 500,
                    "connections served at once; more are closed as soon as they arrive");
  serve.Flags().Var(&set.handshake_timeout, "handshake-timeout", Duration(std::chrono::minutes(2)),
                    "time a connection has for its TLS handshake and HTTP/2 preface");
  root.AddCommand(setup);
  root.AddCommand(serve);

  if (auto status = flags::DescribeIfAsked(root, argc, argv)) return *status;
  auto result = root.Execute(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  return flags::ExitStatus(result.outcome);
}
