// identity certificate-authority revoke-peer
#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "extensions/extension.h"
#include "identity/records.h"
#include "identity/revocation_db.h"
#include "process/exec.h"

namespace moxel::cli {

// The revocation is made by this node's CA for another node's CA: it is signed with the local
// CA key, verified against the local CA certificate and filed under the revoked CA's node ID,
// where the revocation check of later handshakes with that node looks for it.
Error cmdRevokePeerCA(flags::Command& cmd, const flags::Args& args) {
  Context ctx = process::Ctx(cmd);
  if (args.size() == 2) {
    const std::string& service = args[0];
    revokePeerCACfg.CA.CertPath = ServicePath(identityDir, service, "ca.cert");
    revokePeerCACfg.CA.KeyPath = ServicePath(identityDir, service, "ca.key");
    revokePeerCACfg.RevocationDBURL =
        "kvfile://" + ServicePath(configDir, service, "revocations.db");
    revokePeerCACfg.PeerCA.CertPath = args[1];
  }
  if (revokePeerCACfg.PeerCA.CertPath.empty()) {
    return flags::ErrUsage.Wrap(
        Error::Msg("no revoked CA certificate: give a service and the certificate's path, or "
                   "--peer-ca.cert-path"));
  }
  auto ca = revokePeerCACfg.CA.Load();
  if (!ca.has_value()) return ca.error();
  auto peer = revokePeerCACfg.PeerCA.Load();
  if (!peer.has_value()) return peer.error();
  // This node's own CA would then be refused by every peer that checks this database.
  if (peer->Cert.Key().Equal(ca->Cert.Key())) {
    return Error::New(
        "%s holds the local CA's own key: revoke-peer revokes other nodes' CAs (the local CA is "
        "revoked with certificate-authority revoke)",
        revokePeerCACfg.PeerCA.CertPath);
  }
  auto ext = extensions::NewRevocationExt(ca->Key, peer->Cert);
  if (!ext.has_value()) return ext.error();
  auto db = identity::NewRevocationDB(revokePeerCACfg.RevocationDBURL);
  if (!db.has_value()) return db.error();
  Error err = (*db)->PutFor(ctx, ca->Cert, peer->Cert, *ext);
  return Combine({err, (*db)->Close()});
}

}  // namespace moxel::cli
