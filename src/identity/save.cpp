// Saving identity records to their PEM files, and backups of them.
#include <vector>

#include "certs/chain.h"
#include "crypto/pem.h"
#include "identity/config.h"
#include "identity/files.h"
#include "identity/mon.h"
#include "identity/records.h"
#include "metrics/timed.h"

namespace moxel::identity {
namespace {

// The PEM chain in memory; WriteChain refuses an empty chain.
Result<std::vector<uint8_t>> ChainPEM(std::span<const crypto::Certificate> chain) {
  std::vector<uint8_t> out;
  BytesWriter w(out);
  if (auto err = certs::WriteChain(w, chain)) return Fail(err);
  return out;
}

// The certificate half of saving an identity: the encoding error and the write error, apart.
struct Outcome {
  // At most one of the two errors is set, because a failed encoding stops before the write. Both
  // are empty when the file was staged, or when its path is empty.
  moxel::Error encode;
  moxel::Error write;
};

// An empty path skips this half and counts as success, so a config may name just one of its files.
// With backup set, placement is not used.
Outcome StageChain(FileWrites& w, const std::string& path,
                   std::span<const crypto::Certificate> chain, fpath::Placement placement,
                   bool backup) {
  if (path.empty()) return {};
  auto pem = ChainPEM(chain);
  if (!pem) return {pem.error(), {}};
  return {{}, backup ? w.ChainBackup(path, *pem) : w.Chain(path, *pem, placement)};
}

Outcome StageKey(FileWrites& w, const std::string& path, const crypto::PrivateKey& key,
                 fpath::Placement placement, bool backup) {
  // The path is checked before the key is encoded, so without a key path even a key that cannot be
  // encoded causes no error.
  if (path.empty()) return {};
  auto pem = crypto::PrivateKeyToPEM(key);
  if (!pem) return {pem.error(), {}};
  return {{}, backup ? w.KeyBackup(path, *pem) : w.Key(path, *pem, placement)};
}

// Encoding errors take precedence over write errors across all outcomes: if the certificate fails
// to write and the key fails to encode, just the key's encoding error is returned.
moxel::Error Report(std::initializer_list<Outcome> outcomes) {
  std::vector<moxel::Error> encode, write;
  for (const Outcome& o : outcomes) {
    encode.push_back(o.encode);
    write.push_back(o.write);
  }
  if (auto err = Combine(encode)) return err;
  return Combine(write);
}

// The first error of an outcome: its encoding error, else its write error.
moxel::Error First(const Outcome& o) { return o.encode ? o.encode : o.write; }

// Stages with stage into a set of its own and puts the set in place.
template <typename F>
moxel::Error Written(F stage) {
  // The set is local to this call, and Commit runs only if staging gave no error. A key that
  // cannot be encoded thus stops the new certificate from being committed without it.
  FileWrites w;
  if (auto err = stage(w)) return err;
  return w.Commit();
}

// StageBackup passes this to fill the placement parameter, which the backup branch ignores.
constexpr auto kReplace = fpath::Placement::kReplace;

}  // namespace

// Adds to a set that the caller owns and must commit itself, so several records can share one
// Commit; Save and SaveBackup do both steps for a single record.
moxel::Error PeerCAConfig::Stage(FileWrites& w, const PeerCertificateAuthority& ca,
                                 fpath::Placement placement) const {
  // Chain() returns a temporary that lives to the end of this statement, long enough because
  // StageChain turns it into PEM before returning.
  return First(StageChain(w, CertPath, ca.Chain(), placement, false));
}

moxel::Error PeerCAConfig::StageBackup(FileWrites& w, const PeerCertificateAuthority& ca) const {
  return First(StageChain(w, CertPath, ca.Chain(), kReplace, true));
}

moxel::Error PeerCAConfig::Save(const PeerCertificateAuthority& ca) const {
  // Stage is called without a placement here, so the default from its declaration applies.
  return metrics::Timed(internal::Mon(), "PeerCAConfig.Save",
                        [&] { return Written([&](FileWrites& w) { return Stage(w, ca); }); });
}

moxel::Error PeerCAConfig::SaveBackup(const PeerCertificateAuthority& ca) const {
  return Written([&](FileWrites& w) { return StageBackup(w, ca); });
}

moxel::Error FullCAConfig::Stage(FileWrites& w, const FullCertificateAuthority& ca,
                                 fpath::Placement placement) const {
  // Stops at the first failure, so the key is not staged once the certificate has failed.
  // Config::Stage instead tries both halves.
  if (auto err = First(StageChain(w, CertPath, ca.Chain(), placement, false))) return err;
  return First(StageKey(w, KeyPath, ca.Key, placement, false));
}

moxel::Error FullCAConfig::StageBackup(FileWrites& w, const FullCertificateAuthority& ca) const {
  if (auto err = First(StageChain(w, CertPath, ca.Chain(), kReplace, true))) return err;
  return First(StageKey(w, KeyPath, ca.Key, kReplace, true));
}

// The caller decides whether existing files may be replaced: CASetupConfig::Create passes kReplace
// when Overwrite is set, and kNew otherwise.
moxel::Error FullCAConfig::Save(const FullCertificateAuthority& ca,
                                fpath::Placement placement) const {
  return metrics::Timed(internal::Mon(), "FullCAConfig.Save", [&] {
    return Written([&](FileWrites& w) { return Stage(w, ca, placement); });
  });
}

moxel::Error FullCAConfig::SaveBackup(const FullCertificateAuthority& ca) const {
  return Written([&](FileWrites& w) { return StageBackup(w, ca); });
}

moxel::Error Config::Stage(FileWrites& w, const FullIdentity& id,
                           fpath::Placement placement) const {
  // Both halves are staged before either error is looked at, so Report can combine the failures of
  // certificate and key. A caller that gets an error must not commit the set, which may already
  // hold the other half.
  Outcome cert = StageChain(w, CertPath, id.Chain(), placement, false);
  Outcome key = StageKey(w, KeyPath, id.Key, placement, false);
  return Report({cert, key});
}

moxel::Error Config::StageBackup(FileWrites& w, const FullIdentity& id) const {
  // Follows the same rule as Stage: the key is tried even when the certificate has failed.
  Outcome cert = StageChain(w, CertPath, id.Chain(), kReplace, true);
  Outcome key = StageKey(w, KeyPath, id.Key, kReplace, true);
  return Report({cert, key});
}

moxel::Error Config::Save(const FullIdentity& id, fpath::Placement placement) const {
  return metrics::Timed(internal::Mon(), "Config.Save", [&] {
    return Written([&](FileWrites& w) { return Stage(w, id, placement); });
  });
}

moxel::Error Config::SaveBackup(const FullIdentity& id) const {
  return Written([&](FileWrites& w) { return StageBackup(w, id); });
}

moxel::Error PeerConfig::Stage(FileWrites& w, const PeerIdentity& id,
                               fpath::Placement placement) const {
  // A peer identity has no private key, so the chain is the sole outcome.
  return Report({StageChain(w, CertPath, id.Chain(), placement, false)});
}

moxel::Error PeerConfig::StageBackup(FileWrites& w, const PeerIdentity& id) const {
  return Report({StageChain(w, CertPath, id.Chain(), kReplace, true)});
}

moxel::Error PeerConfig::Save(const PeerIdentity& id) const {
  return metrics::Timed(internal::Mon(), "PeerConfig.Save",
                        [&] { return Written([&](FileWrites& w) { return Stage(w, id); }); });
}

moxel::Error PeerConfig::SaveBackup(const PeerIdentity& id) const {
  return Written([&](FileWrites& w) { return StageBackup(w, id); });
}

}  // namespace moxel::identity
