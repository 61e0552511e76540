// identity authorize <service> <auth-token>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "base/utf8.h"
#include "certs/verify.h"
#include "cli/auth_token.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "crypto/pem.h"
#include "fpath/fpath.h"
#include "fpath/path.h"
#include "identity/config.h"
#include "identity/files.h"
#include "identity/node_id.h"
#include "identity/records.h"
#include "process/exec.h"
#include "signing/client.h"
#include "signing/config.h"
#include "version/build.h"
#include "version/checker.h"

namespace moxel::cli {
namespace {

// The public certificate signing service, used when --signer.address is empty.
constexpr char kDefaultSignerAddress[] = "certs.moxel.example:8888";

// The chain the service returned must extend this CA: every certificate signed by the next, the
// last self-signed, and the first a CA certificate for the CA's own key that declares the same
// node ID (key and identity version), signed by an authority above it. A chain that fails here
// is never written: ca.cert would no longer match ca.key, or the node would lose its ID.
Error CheckReturnedChain(const std::vector<crypto::Certificate>& chain,
                         const identity::PeerCertificateAuthority& ca) {
  if (chain.empty()) return Error::Msg("the signing service returned an empty certificate chain");
  std::vector<std::vector<uint8_t>> raw;
  if (Error err = certs::VerifyPeerCertChains(raw, {chain})) {
    return Error::New("the signing service returned an invalid certificate chain: %v", err);
  }
  if (!chain[0].Key().Equal(ca.Cert.Key())) {
    return Error::Msg(
        "the signing service returned a certificate for another key than this identity's CA");
  }
  if (chain.size() < 2) {
    return Error::Msg("the signing service returned no authority above this identity's CA");
  }
  if (!chain[0].BasicConstraintsValid() || !chain[0].IsCA()) {
    return Error::Msg("the signing service returned a certificate that is not a CA certificate");
  }
  auto id = identity::NodeIDFromCert(chain[0]);
  if (!id || *id != ca.ID) {
    return Error::New("the signing service returned a CA certificate for another node ID: %v",
                      id ? id->String() : id.error().String());
  }
  return {};
}

// The revocation database lives in the configuration directory unless the settings name
// another place, and nothing may have made that directory yet: make it (0700, like the
// directories that hold keys) before the token is sent. A database elsewhere is not made for:
// its directory is the operator's, and opening it fails, naming it, before the request.
Error MakeConfigDir(const tlsopts::Config& tls) {
  constexpr std::string_view kFileScheme = "kvfile://";
  if (!tls.Extensions.Revocation || !tls.RevocationDBURL.starts_with(kFileScheme)) return {};
  std::string file = tls.RevocationDBURL.substr(kFileScheme.size());
  if (fpath::CleanPath(fpath::DirOf(file)) != fpath::CleanPath(configDir)) return {};
  return fpath::MkdirAll(configDir, 0700);
}

// This command generates no files: nothing was saved that a second try would load.
Error SigningFailed(const Error& err) {
  return Error::New("error occurred while signing certificate: %s", err);
}

}  // namespace

Error cmdAuthorize(flags::Command& cmd, const flags::Args& args) {
  Context ctx = process::Ctx(cmd);
  if (Error err = version::CheckProcessVersion(ctx, config.Version, version::Build(), "Identity")) {
    return err;
  }

  const std::string& service = args[0];
  auto given = ReadAuthToken(ctx, args[1], std::cin, STDIN_FILENO);
  if (!given) return given.error();
  const std::string& token = *given;
  // The request carries the token as text; bytes that are not UTF-8 would be sent malformed.
  if (!ValidUtf8(token)) return Error::Msg("the authorization token is not valid UTF-8 text");
  identity::PeerCAConfig caConfig{ServicePath(identityDir, service, "ca.cert")};
  identity::Config identConfig{ServicePath(identityDir, service, "identity.cert"),
                               ServicePath(identityDir, service, "identity.key")};

  auto lock =
      identity::LockFiles({{caConfig.CertPath, false}, {identConfig.CertPath, false}}, false);
  if (!lock) return lock.error();
  auto ca = caConfig.Load();
  if (!ca) return ca.error();
  auto ident = identConfig.Load();
  if (!ident) return ident.error();

  signing::CertClientConfig signer = config.Signer;
  if (signer.Address.empty()) signer.Address = kDefaultSignerAddress;
  // The service's chain is judged by its signatures and extensions only, unless the operator
  // pins the service with a whitelist file of their own.
  signer.TLS.UsePeerCAWhitelist = !signer.TLS.PeerCAWhitelistPath.empty();

  if (Error err = MakeConfigDir(signer.TLS)) return err;
  // Until the request is sent, a signal stops the command at once: the dial, the handshake and
  // the HTTP/2 set-up end with the context, within the dial timeout in any case.
  auto client = signer.Dial(ctx, *ident);
  if (!client) return SigningFailed(client.error());
  // The service spends the token when it answers: once asked, the answer is waited for (at
  // most the request timeout, however the service sends it) and saved before a signal takes
  // effect; a second signal still stops at once.
  std::optional<process::SignalHold> awaiting(std::in_place, process::SignalHold::Keep::kFirst);
  auto raw = (*client)->Sign(ctx, token);
  (*client)->Close();
  process::SignalHold saving;
  awaiting.reset();
  if (!raw) return SigningFailed(raw.error());
  auto chain = crypto::CertsFromDER(*raw);
  if (!chain) return chain.error();
  if (Error err = CheckReturnedChain(*chain, *ca)) return err;

  {
    // The token is spent: the answer is saved whole (backups, then both certificate files)
    // whatever signal comes now.
    identity::FileWrites writes;
    identity::PeerConfig leafConfig = identConfig.PeerConfig();
    if (Error err = caConfig.StageBackup(writes, *ca)) return err;
    if (Error err = leafConfig.StageBackup(writes, ident->PeerIdentity())) return err;
    ca->Cert = (*chain)[0];
    ca->RestChain.assign(chain->begin() + 1, chain->end());
    ident->CA = (*chain)[0];
    ident->RestChain.assign(chain->begin() + 1, chain->end());
    if (Error err = caConfig.Stage(writes, *ca)) return err;
    if (Error err = leafConfig.Stage(writes, ident->PeerIdentity())) return err;
    if (Error err = writes.Commit()) return err;
    lock->Release();
  }

  std::cout << "Identity successfully authorized using single use authorization token.\n";
  std::cout << "Please back-up \"" << ServiceDir(identityDir, service)
            << "\" to a safe location.\n";
  return {};
}

}  // namespace moxel::cli
