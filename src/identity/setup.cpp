#include "identity/config.h"
#include "identity/files.h"
#include "identity/generate.h"
#include "identity/records.h"
#include "nodeid/errors.h"
#include "nodeid/version.h"

namespace moxel::identity {

Result<FullCertificateAuthority> CASetupConfig::New(const Context& ctx, Writer* progress) const {
  // No node ID shows more than 255 trailing zero bits (the version byte's eight and 247 from
  // the other 31 bytes), so a higher target would be searched for without end. The whole value
  // counts: its low bits alone would search for another difficulty than the one asked for.
  if (Difficulty > kMaxDifficulty) {
    return Fail(nodeid::ErrNodeID.New(
        "difficulty %d cannot be reached: no node ID has more than %d", Difficulty,
        kMaxDifficulty));
  }
  NewCAOptions opts;
  if (!ParentCertPath.empty() && !ParentKeyPath.empty()) {
    auto parent = FullCAConfig{ParentCertPath, ParentKeyPath}.Load();
    if (!parent) return Fail(parent.error());
    // A CA signed with another key than the parent's would not verify against the parent.
    if (auto err = CheckKeyOf(parent->Cert, parent->Key, ParentCertPath, ParentKeyPath)) {
      return Fail(err);
    }
    opts.ParentCert = parent->Cert;
    opts.ParentKey = parent->Key;
  }
  auto version = nodeid::GetIDVersion(static_cast<nodeid::IDVersionNumber>(VersionNumber & 0xff));
  if (!version) return Fail(version.error());
  opts.VersionNumber = version->Number;
  opts.Difficulty = static_cast<uint16_t>(Difficulty);
  opts.Concurrency = Concurrency;
  opts.Logger = progress;
  return NewCA(ctx, opts);
}

moxel::Error CASetupConfig::Create(const Context& ctx, Writer* progress,
                                   FullCertificateAuthority& ca) const {
  auto made = New(ctx, progress);
  if (!made) return made.error();
  ca = std::move(*made);
  return FullConfig().Save(ca, Placement());
}

fpath::Placement CASetupConfig::Placement() const {
  return Overwrite ? fpath::Placement::kReplace : fpath::Placement::kNew;
}

Result<TLSFilesStatus> CASetupConfig::Status() const { return statTLSFiles(CertPath, KeyPath); }

FullCAConfig CASetupConfig::FullConfig() const { return FullCAConfig{CertPath, KeyPath}; }

moxel::Error SetupConfig::Create(const FullCertificateAuthority& ca, FullIdentity& id) const {
  auto made = ca.NewIdentity();
  if (!made) return made.error();
  id = std::move(*made);
  return FullConfig().Save(id, Placement());
}

fpath::Placement SetupConfig::Placement() const {
  return Overwrite ? fpath::Placement::kReplace : fpath::Placement::kNew;
}

Result<TLSFilesStatus> SetupConfig::Status() const { return statTLSFiles(CertPath, KeyPath); }

identity::Config SetupConfig::FullConfig() const { return identity::Config{CertPath, KeyPath}; }

}  // namespace moxel::identity
