// Re-signing a CA with added extensions, and revoking a CA or an identity's leaf.
#include <utility>

#include "certs/create.h"
#include "certs/template.h"
#include "extensions/extension.h"
#include "identity/mon.h"
#include "identity/records.h"

namespace moxel::identity {

Result<crypto::Certificate> FullCertificateAuthority::Sign(const crypto::Certificate& cert) const {
  return certs::CreateCertificate(cert.Key(), Key, certs::TemplateFromCertificate(cert), Cert);
}

moxel::Error FullCertificateAuthority::AddExtension(std::span<const crypto::Extension> exts) {
  return internal::Timed("FullCertificateAuthority.AddExtension", [&]() -> moxel::Error {
    if (!RestChain.empty()) {
      return moxel::Error::Msg("adding extensions requires parent certificate's private key");
    }
    certs::Template tmpl = certs::TemplateFromCertificate(Cert);
    if (auto err = extensions::AddExtraExtension(tmpl.ExtraExtensions, exts)) return err;
    auto signed_cert = certs::CreateSelfSignedCertificate(Key, tmpl);
    if (!signed_cert) return signed_cert.error();
    Cert = std::move(*signed_cert);
    return {};
  });
}

moxel::Error FullCertificateAuthority::Revoke() {
  return internal::Timed("FullCertificateAuthority.Revoke", [&]() -> moxel::Error {
    auto ext = extensions::NewRevocationExt(Key, Cert);
    if (!ext) return ext.error();
    return AddExtension(std::span(&*ext, 1));
  });
}

}  // namespace moxel::identity
