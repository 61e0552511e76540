// identity-signer: a stand-in certificate signing service for private networks and tests.
//
//   identity-signer setup DIR
//   identity-signer serve --dir DIR --addr HOST:PORT --tokens FILE
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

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

constexpr char kUsage[] =
    "usage:\n"
    "  identity-signer setup DIR\n"
    "      make a root CA (DIR/root.cert, DIR/root.key) and the service's own identity\n"
    "      (DIR/ca.*, DIR/identity.*); clients may pin DIR/root.cert as their whitelist\n"
    "  identity-signer serve --dir DIR --addr HOST:PORT --tokens FILE\n"
    "      answer signing requests; each token of FILE (one per line) is accepted once,\n"
    "      used tokens are kept in DIR/tokens.db\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "identity-signer: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

int Die(const Error& err) {
  std::cerr << "identity-signer: " << err.String() << "\n";
  return 1;
}

int Serve(const std::string& dir, const std::string& addr, const std::string& tokens_path) {
  signer::Layout files(dir);
  auto root = identity::FullCAConfig{files.root_cert, files.root_key}.Load();
  if (!root) return Die(root.error());
  auto ident = identity::Config{files.ident_cert, files.ident_key}.Load();
  if (!ident) return Die(ident.error());
  auto tokens = signer::ReadTokens(tokens_path);
  if (!tokens) return Die(tokens.error());
  auto used = storage::kvfile::New(files.tokens_db, "tokens");
  if (!used) return Die(used.error());

  tlsopts::Config tls;
  tls.PeerIDVersions = "latest";
  tls.Extensions.Revocation = false;
  auto opts = tlsopts::NewOptions(std::make_shared<identity::FullIdentity>(*ident), tls);
  if (!opts) return Die(opts.error());
  auto creds = (*opts)->ServerOption();
  if (!creds) return Die(creds.error());
  auto lis = rpc::Listener::Listen(addr);
  if (!lis) return Die(lis.error());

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
  server.RegisterUnary(std::string(signing::kSignMethod),
                       [authority](const rpc::Call& call, std::string_view req) {
                         return authority->Sign(call, req);
                       });
  std::string bound = (*lis)->Addr();
  server.Start(std::move(*lis));
  std::cout << "listening on " << bound << std::endl;
  logger.Info("signing service started", {log::F("addr", bound), log::F("dir", dir)});

  int sig = 0;
  sigwait(&sigs, &sig);
  logger.Info("signing service stopping", {log::F("signal", strsignal(sig))});
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    return Usage(args.empty() ? "missing command" : "");
  }
  if (args[0] == "setup") {
    if (args.size() != 2) return Usage("setup takes one directory");
    if (Error err = signer::Setup(args[1])) return Die(err);
    std::cout << "signing authority created in " << args[1] << "\n";
    return 0;
  }
  if (args[0] == "serve") {
    std::string dir, addr, tokens;
    for (size_t i = 1; i < args.size(); i++) {
      std::string name = args[i], value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Usage("flag " + name + " needs a value");
      }
      if (name == "--dir") {
        dir = value;
      } else if (name == "--addr") {
        addr = value;
      } else if (name == "--tokens") {
        tokens = value;
      } else {
        return Usage("unknown flag " + name);
      }
    }
    if (dir.empty() || addr.empty() || tokens.empty()) {
      return Usage("serve needs --dir, --addr and --tokens");
    }
    return Serve(dir, addr, tokens);
  }
  return Usage("unknown command " + args[0]);
}
