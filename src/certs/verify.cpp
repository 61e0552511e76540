/*
 * Combines checks of a peer's chain into one callback and supplies two of them, one for the links
 * of the chain and one for the CA above the leaf. The combined callback settles on one set of
 * parsed chains and hands it to the checks in order until one fails. Both supplied checks read
 * only the first chain and rest on CheckSignature.
 */
#include "certs/verify.h"

#include "certs/errors.h"
#include "crypto/errors.h"
#include "crypto/pem.h"
#include "crypto/sign.h"

namespace moxel::certs {
namespace {

// The signature of child checked with signer's key over the to-be-signed bytes, with SHA-256
// whatever algorithm the certificate names.
Error CheckSignature(const crypto::Certificate& child, const crypto::Certificate& signer) {
  return crypto::HashAndVerifySignature(signer.Key(), child.RawTBSCertificate(), child.Signature());
}

}  // namespace

Error NewNonTemporaryError(const Error& err) { return err.WithTemporary(false); }

PeerCertVerificationFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> checks) {
  return [checks = std::move(checks)](
             const std::vector<std::vector<uint8_t>>& raw_certs,
             const std::vector<std::vector<crypto::Certificate>>& given) {
    // A TLS layer that has parsed the chain already hands it over; decoding each handshake's
    // certificates and keys a second time would cost more than the checks themselves.
    std::vector<std::vector<crypto::Certificate>> parsed_chains;
    // A differing count shows that the given chain is not raw_certs one for one: with 2 raw
    // certificates and a first chain of 3, the raw bytes are parsed instead.
    if (given.empty() || given.front().size() != raw_certs.size()) {
      auto parsed = crypto::CertsFromDER(raw_certs);
      if (!parsed) return NewNonTemporaryError(ErrVerifyPeerCert.Wrap(parsed.error()));
      parsed_chains.push_back(std::move(*parsed));
    }
    const auto& chains = parsed_chains.empty() ? given : parsed_chains;
    for (const auto& check : checks) {
      // VerifyCAWhitelist yields an empty function when there is no list, and calling one would
      // throw std::bad_function_call.
      if (!check) continue;
      if (Error err = check(raw_certs, chains)) {
        return NewNonTemporaryError(ErrVerifyPeerCert.Wrap(err));
      }
    }
    return Error();
  };
}

Error VerifyPeerCertChains(const std::vector<std::vector<uint8_t>>&,
                           const std::vector<std::vector<crypto::Certificate>>& chains) {
  // Having no chain counts as success, as does an empty first chain, so a caller that requires
  // certificates has to check for them itself.
  if (chains.empty()) return Error();
  const auto& chain = chains.front();
  for (size_t i = 0; i < chain.size(); i++) {
    // For a chain of three the pairs are 0 by 1, 1 by 2 and 2 by 2.
    const crypto::Certificate& signer = i + 1 < chain.size() ? chain[i + 1] : chain[i];
    if (Error err = CheckSignature(chain[i], signer)) return ErrVerifyCertificateChain.Wrap(err);
  }
  return Error();
}

PeerCertVerificationFunc VerifyCAWhitelist(std::optional<std::vector<crypto::Certificate>> cas) {
  if (!cas) return nullptr;
  return [cas = std::move(*cas)](const std::vector<std::vector<uint8_t>>&,
                                 const std::vector<std::vector<crypto::Certificate>>& chains) {
    if (chains.empty() || chains.front().size() < 2) {
      return crypto::ErrChainLength.Msg("peer chain does not contain a CA certificate");
    }
    const crypto::Certificate& peer_ca = chains.front()[1];
    for (const crypto::Certificate& ca : cas) {
      // An Error that tests false means the signature matched. A mismatch only moves on to the
      // next listed CA, so the refusal comes after the whole list has been tried.
      if (!CheckSignature(peer_ca, ca)) return Error();
    }
    return ErrVerifyCAWhitelist.Msg("CA cert");
  };
}

}  // namespace moxel::certs
