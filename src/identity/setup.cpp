#include "identity/config.h"
#include "identity/files.h"
#include "identity/generate.h"
#include "identity/records.h"
#include "nodeid/errors.h"
#include "nodeid/version.h"

namespace moxel::identity {

moxel::Error CASetupConfig::Create(const Context& ctx, Writer* progress,
                                   FullCertificateAuthority& ca) const {
  NewCAOptions opts;
  if (!ParentCertPath.empty() && !ParentKeyPath.empty()) {
    auto parent = FullCAConfig{ParentCertPath, ParentKeyPath}.Load();
    if (!parent) return parent.error();
    opts.ParentCert = parent->Cert;
    opts.ParentKey = parent->Key;
  }
  auto version = nodeid::GetIDVersion(static_cast<nodeid::IDVersionNumber>(VersionNumber & 0xff));
  if (!version) return version.error();
  opts.VersionNumber = version->Number;
  opts.Difficulty = static_cast<uint16_t>(Difficulty & 0xffff);
  // No node ID shows more than 255 trailing zero bits (the version byte's eight and 247 from
  // the other 31 bytes), so a higher target would be searched for without end.
  if (opts.Difficulty > kMaxDifficulty) {
    return nodeid::ErrNodeID.New("difficulty %d cannot be reached: no node ID has more than %d",
                                 opts.Difficulty, kMaxDifficulty);
  }
  opts.Concurrency = Concurrency;
  opts.Logger = progress;
  auto made = NewCA(ctx, opts);
  if (!made) return made.error();
  ca = std::move(*made);
  return FullConfig().Save(ca);
}

Result<TLSFilesStatus> CASetupConfig::Status() const { return statTLSFiles(CertPath, KeyPath); }

FullCAConfig CASetupConfig::FullConfig() const { return FullCAConfig{CertPath, KeyPath}; }

moxel::Error SetupConfig::Create(const FullCertificateAuthority& ca, FullIdentity& id) const {
  auto made = ca.NewIdentity();
  if (!made) return made.error();
  id = std::move(*made);
  return FullConfig().Save(id);
}

Result<TLSFilesStatus> SetupConfig::Status() const { return statTLSFiles(CertPath, KeyPath); }

identity::Config SetupConfig::FullConfig() const { return identity::Config{CertPath, KeyPath}; }

}  // namespace moxel::identity
