// Identity versions.
//
// An identity version names the rules an identity was made by; its number is the last byte of
// every node ID and the value of the identity-version certificate extension (2.999.2.1, not
// critical, one bare byte). The table of versions is fixed at start-up and read-only, so every
// function here is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "base/error.h"
#include "crypto/certificate.h"
#include "crypto/key.h"

namespace moxel::nodeid {

using IDVersionNumber = uint8_t;

struct IDVersion {
  IDVersionNumber Number = 0;
  // Makes a new private key for identities of this version.
  Result<crypto::PrivateKey> (*NewPrivateKey)() = nullptr;
};

inline constexpr std::string_view IdentityVersionExtID = "2.999.2.1";

// The table of known versions: only version 0, whose keys are ECDSA P-256.
const std::map<IDVersionNumber, IDVersion>& IDVersions();

// The table entry for number, or ErrVersion "unknown version".
Result<IDVersion> GetIDVersion(IDVersionNumber number);
// The entry whose number is the table's size minus one.
IDVersion LatestIDVersion();

// The identity-version extension of a version.
crypto::Extension NewVersionExt(const IDVersion& version);
// The version a certificate declares by its first identity-version extension; version 0 when it
// has none. An unknown number fails with "unknown version", an empty value with another
// ErrVersion error.
Result<IDVersion> IDVersionFromCert(const crypto::Certificate& cert);

// Whether version is allowed by a versions string: "*" (all), "latest", or a comma-separated list
// of decimal numbers and "a-b" ranges. Fails with an ErrVersion error when it is not allowed or
// the string is malformed.
Error IDVersionInVersions(IDVersionNumber version, std::string_view versions);

}  // namespace moxel::nodeid
