// Checks of a peer's certificate chain.
//
// A PeerCertVerificationFunc receives the DER certificates a peer sent (leaf first) and the
// parsed chains, and returns an error when the peer is refused. VerifyPeerFunc runs a list of
// them on the chain it parses itself; its failures carry ErrVerifyPeerCert and are marked not
// temporary, so callers that retry temporary failures give up at once. The checks keep no
// mutable state and may run on several handshakes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "crypto/certificate.h"

namespace moxel::certs {

using PeerCertVerificationFunc =
    std::function<Error(const std::vector<std::vector<uint8_t>>& raw_certs,
                        const std::vector<std::vector<crypto::Certificate>>& chains)>;

// err marked as not temporary; it prints as err does.
Error NewNonTemporaryError(const Error& err);

// Runs each present check in order on [the chain of raw_certs]. The chain is the first of the
// chains passed when that one holds raw_certs already parsed (as a TLS handshake gives them);
// otherwise raw_certs are parsed with CertsFromDER.
PeerCertVerificationFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> checks);

// Verifies the signatures along the first chain, each certificate with the next one's key and
// the last with its own (so it must be self-signed). A failure carries
// ErrVerifyCertificateChain.
Error VerifyPeerCertChains(const std::vector<std::vector<uint8_t>>& raw_certs,
                           const std::vector<std::vector<crypto::Certificate>>& chains);

// Checks that the peer's CA (second certificate of the first chain) is signed by one of the
// whitelisted CAs; an empty list refuses every peer ("CA cert" in ErrVerifyCAWhitelist). Without
// a list there is no check: the result is an empty function.
PeerCertVerificationFunc VerifyCAWhitelist(std::optional<std::vector<crypto::Certificate>> cas);

}  // namespace moxel::certs
