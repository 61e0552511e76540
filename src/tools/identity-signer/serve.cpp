#include "tools/identity-signer/serve.h"

#include <signal.h>

#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "fpath/lock.h"
#include "identity/config.h"
#include "identity/records.h"
#include "log/logger.h"
#include "process/exec.h"
#include "rpc/server.h"
#include "signing/client.h"
#include "storage/kvfile/client.h"
#include "tlsopts/options.h"
#include "tools/identity-signer/signer.h"
#include "tools/identity-signer/tokens.h"

namespace moxel::signer {

Error CheckServeSettings(const ServeSettings& set) {
  if (set.dir.empty() || set.addr.empty() || set.tokens.empty()) {
    return Error::Msg("serve needs --dir, --addr and --tokens");
  }
  if (set.max_connections < 1) return Error::Msg("--max-connections must be at least 1");
  if (set.handshake_timeout <= Duration::zero()) {
    return Error::Msg("--handshake-timeout must be positive");
  }
  if (set.idle_timeout <= Duration::zero()) return Error::Msg("--idle-timeout must be positive");
  if (set.write_timeout <= Duration::zero()) return Error::Msg("--write-timeout must be positive");
  if (set.shutdown_timeout <= Duration::zero()) {
    return Error::Msg("--shutdown-timeout must be positive");
  }
  return {};
}

namespace {

// What a serve works from: the CA that signs, the service's own identity, the accepted tokens
// and the store of spent ones.
struct ServiceFiles {
  identity::FullCertificateAuthority root;
  identity::FullIdentity ident;
  std::set<std::string> tokens;
  std::unique_ptr<storage::kvfile::Client> used;
};

// Reads the service's files of the directory and the token file, the first failure returned.
Result<ServiceFiles> LoadServiceFiles(const ServeSettings& set) {
  Layout files(set.dir);
  auto root = identity::FullCAConfig{files.root_cert, files.root_key}.Load();
  if (!root) return Fail(root.error());
  auto ident = identity::Config{files.ident_cert, files.ident_key}.Load();
  if (!ident) return Fail(ident.error());
  auto tokens = ReadTokens(set.tokens);
  if (!tokens) return Fail(tokens.error());
  auto used = storage::kvfile::New(files.tokens_db, "tokens");
  if (!used) return Fail(used.error());
  return ServiceFiles{std::move(*root), std::move(*ident), std::move(*tokens), std::move(*used)};
}

// Gives the server the settings' limits and the authority's signing method.
void ConfigureServer(rpc::Server& server, const ServeSettings& set, const log::Logger& logger,
                     std::shared_ptr<Authority> authority) {
  server.SetLogger(logger);
  server.SetMaxConnections(static_cast<size_t>(set.max_connections));
  server.SetHandshakeTimeout(set.handshake_timeout);
  server.SetIdleTimeout(set.idle_timeout);
  server.SetWriteTimeout(set.write_timeout);
  server.SetStopTimeout(set.shutdown_timeout);
  server.RegisterReply(std::string(signing::kSignMethod),
                       [authority](const rpc::Call& call, std::string_view req) {
                         return authority->Prepare(call, req);
                       });
}

// Reads the token file again at each SIGHUP, until another signal comes; returns that one.
int ReloadTokensUntilStopped(const ServeSettings& set, Authority& authority,
                             const log::Logger& logger, process::SignalInbox& signals) {
  int sig = 0;
  while ((sig = signals.Next()) == SIGHUP) {
    auto fresh = ReadTokens(set.tokens);
    if (!fresh) {
      logger.Error("token file not reloaded; the tokens stay as they were",
                   {log::F("error", fresh.error())});
      continue;
    }
    size_t n = fresh->size();
    authority.SetTokens(std::move(*fresh));
    logger.Info("token file reloaded", {log::F("tokens", n)});
  }
  return sig;
}

}  // namespace

Error Serve(const ServeSettings& set) {
  const log::Logger logger = log::L();
  // A reload asked for while the service starts (one soon after a start, say) is done once it
  // serves instead of ending it; a stop still ends it at once, whatever start-up waits for.
  process::SignalInbox signals;
  if (Error err = signals.Take({SIGHUP})) return err;
  // Held for the whole run: a second serve on the directory is told so at once, instead of
  // waiting for the token store's lock.
  auto held = fpath::DirLocks::Lock({{set.dir, 0}}, {".identity-signer.lock", "service files"});
  if (!held) {
    if (Is(held.error(), fpath::ErrLocked)) {
      return Error::New("%s is in use by another identity-signer serve", set.dir);
    }
    return held.error();
  }
  auto loaded = LoadServiceFiles(set);
  if (!loaded) return loaded.error();
  size_t token_count = loaded->tokens.size();

  tlsopts::Config tls;
  tls.PeerIDVersions = "latest";
  tls.Extensions.Revocation = false;
  auto opts = tlsopts::NewOptions(std::make_shared<identity::FullIdentity>(loaded->ident), tls);
  if (!opts) return opts.error();
  auto creds = (*opts)->ServerOption();
  if (!creds) return creds.error();
  if (Error err = signals.Take({SIGINT, SIGTERM})) return err;
  auto lis = rpc::Listener::Listen(set.addr);
  if (!lis) return lis.error();

  auto authority = std::make_shared<Authority>(std::move(loaded->root), std::move(loaded->tokens),
                                               std::move(loaded->used), logger);
  rpc::Server server(*creds);
  ConfigureServer(server, set, logger, authority);
  std::string bound = (*lis)->Addr();
  server.Start(std::move(*lis));
  std::cout << "listening on " << bound << std::endl;
  logger.Info("signing service started",
              {log::F("addr", bound), log::F("dir", set.dir), log::F("tokens", token_count),
               log::F("max-connections", set.max_connections),
               log::F("handshake-timeout", FormatDuration(set.handshake_timeout)),
               log::F("idle-timeout", FormatDuration(set.idle_timeout)),
               log::F("write-timeout", FormatDuration(set.write_timeout))});

  int sig = ReloadTokensUntilStopped(set, *authority, logger, signals);
  logger.Info("signing service stopping", {log::F("signal", process::SignalName(sig))});
  if (!authority->Drain(set.shutdown_timeout)) {
    logger.Warn("calls still in flight at the shutdown timeout are cut off",
                {log::F("shutdown-timeout", FormatDuration(set.shutdown_timeout))});
  }
  server.Stop();
  logger.Info("signing service stopped");
  return {};
}

}  // namespace moxel::signer
