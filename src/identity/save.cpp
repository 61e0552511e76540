// Saving identity records to their PEM files, and backups of them.
#include <type_traits>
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

// StageBackup passes this to fill the placement parameter, which the backup branch ignores.
constexpr auto kReplace = fpath::Placement::kReplace;

// Every record's files are staged by this one function: the chain to CertPath and, for the
// records that hold a key, the key to KeyPath. A certificate authority's key is staged only once
// its chain was; an identity's two files are both attempted, encoding errors reported first.
template <typename Files, typename Record>
moxel::Error StageFiles(const Files& f, FileWrites& w, const Record& r, fpath::Placement placement,
                        bool backup) {
  if (backup) placement = kReplace;
  Outcome chain = StageChain(w, f.CertPath, r.Chain(), placement, backup);
  if constexpr (requires { f.KeyPath; }) {
    if constexpr (std::is_same_v<Record, FullCertificateAuthority>) {
      if (auto err = First(chain)) return err;
      return First(StageKey(w, f.KeyPath, r.Key, placement, backup));
    } else {
      return Report({chain, StageKey(w, f.KeyPath, r.Key, placement, backup)});
    }
  } else {
    return Report({chain});
  }
}

// Stages a record's files (or their backups) into a set of their own and puts the set in place.
template <typename Files, typename Record>
moxel::Error Written(const Files& f, const Record& r, fpath::Placement placement, bool backup) {
  FileWrites w;
  if (auto err = StageFiles(f, w, r, placement, backup)) return err;
  return w.Commit();
}

// Written, timed as the task `name`.
template <typename Files, typename Record>
moxel::Error SaveFiles(const Files& f, const Record& r, fpath::Placement placement,
                       std::string_view name) {
  return metrics::Timed(internal::Mon(), name, [&] { return Written(f, r, placement, false); });
}

}  // namespace

moxel::Error PeerCAConfig::Stage(FileWrites& w, const PeerCertificateAuthority& ca,
                                 fpath::Placement placement) const {
  return StageFiles(*this, w, ca, placement, false);
}
moxel::Error PeerCAConfig::StageBackup(FileWrites& w, const PeerCertificateAuthority& ca) const {
  return StageFiles(*this, w, ca, kReplace, true);
}
moxel::Error PeerCAConfig::Save(const PeerCertificateAuthority& ca,
                                fpath::Placement placement) const {
  return SaveFiles(*this, ca, placement, "PeerCAConfig.Save");
}
moxel::Error PeerCAConfig::SaveBackup(const PeerCertificateAuthority& ca) const {
  return Written(*this, ca, kReplace, true);
}

moxel::Error FullCAConfig::Stage(FileWrites& w, const FullCertificateAuthority& ca,
                                 fpath::Placement placement) const {
  return StageFiles(*this, w, ca, placement, false);
}
moxel::Error FullCAConfig::StageBackup(FileWrites& w, const FullCertificateAuthority& ca) const {
  return StageFiles(*this, w, ca, kReplace, true);
}
moxel::Error FullCAConfig::Save(const FullCertificateAuthority& ca,
                                fpath::Placement placement) const {
  return SaveFiles(*this, ca, placement, "FullCAConfig.Save");
}
moxel::Error FullCAConfig::SaveBackup(const FullCertificateAuthority& ca) const {
  return Written(*this, ca, kReplace, true);
}

moxel::Error Config::Stage(FileWrites& w, const FullIdentity& id,
                           fpath::Placement placement) const {
  return StageFiles(*this, w, id, placement, false);
}
moxel::Error Config::StageBackup(FileWrites& w, const FullIdentity& id) const {
  return StageFiles(*this, w, id, kReplace, true);
}
moxel::Error Config::Save(const FullIdentity& id, fpath::Placement placement) const {
  return SaveFiles(*this, id, placement, "Config.Save");
}
moxel::Error Config::SaveBackup(const FullIdentity& id) const {
  return Written(*this, id, kReplace, true);
}

moxel::Error PeerConfig::Stage(FileWrites& w, const PeerIdentity& id,
                               fpath::Placement placement) const {
  return StageFiles(*this, w, id, placement, false);
}
moxel::Error PeerConfig::StageBackup(FileWrites& w, const PeerIdentity& id) const {
  return StageFiles(*this, w, id, kReplace, true);
}
moxel::Error PeerConfig::Save(const PeerIdentity& id, fpath::Placement placement) const {
  return SaveFiles(*this, id, placement, "PeerConfig.Save");
}
moxel::Error PeerConfig::SaveBackup(const PeerIdentity& id) const {
  return Written(*this, id, kReplace, true);
}

}  // namespace moxel::identity
