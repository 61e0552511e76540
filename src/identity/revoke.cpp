// Re-signing a CA with added extensions, and revoking a CA or an identity's leaf.
#include <string_view>
#include <utility>

#include "certs/create.h"
#include "certs/template.h"
#include "extensions/extension.h"
#include "identity/mon.h"
#include "identity/records.h"
#include "metrics/timed.h"

namespace moxel::identity {

Result<crypto::Certificate> FullCertificateAuthority::Sign(const crypto::Certificate& cert) const {
  return certs::CreateCertificate(cert.Key(), Key, certs::TemplateFromCertificate(cert), Cert);
}

namespace {

// Re-signs ca's certificate with exts added in front of its extensions; those of the
// certificate whose identifier is `replaced` are left out.
moxel::Error Resign(FullCertificateAuthority& ca, std::span<const crypto::Extension> exts,
                    std::string_view replaced) {
  if (!ca.RestChain.empty()) {
    return moxel::Error::Msg("adding extensions requires parent certificate's private key");
  }
  certs::Template tmpl = certs::TemplateFromCertificate(ca.Cert);
  std::erase_if(tmpl.Extensions,
                [&](const crypto::Extension& e) { return !replaced.empty() && e.id == replaced; });
  if (auto err = extensions::AddExtraExtension(tmpl.ExtraExtensions, exts)) return err;
  auto signed_cert = certs::CreateSelfSignedCertificate(ca.Key, tmpl);
  if (!signed_cert) return signed_cert.error();
  ca.Cert = std::move(*signed_cert);
  return {};
}

}  // namespace

moxel::Error FullCertificateAuthority::AddExtension(std::span<const crypto::Extension> exts) {
  return metrics::Timed(internal::Mon(), "FullCertificateAuthority.AddExtension",
                        [&]() -> moxel::Error { return Resign(*this, exts, {}); });
}

moxel::Error FullCertificateAuthority::Revoke() {
  return metrics::Timed(internal::Mon(), "FullCertificateAuthority.Revoke", [&]() -> moxel::Error {
    auto ext = extensions::NewRevocationExt(Key, Cert);
    if (!ext) return ext.error();
    // A certificate may carry each extension once: the newest revocation takes the place of
    // an earlier one.
    return Resign(*this, std::span(&*ext, 1), ext->id);
  });
}

}  // namespace moxel::identity
