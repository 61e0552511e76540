// Network addresses written "host:port", as every listener and dialer here takes them.
//
// The host is a name, an IPv4 address or an IPv6 address, the latter in brackets ("[::1]:6379")
// or bare ("::1:6379", where the port is what follows the last colon); it may be empty, and what
// an empty host means is the caller's choice. The port is decimal 0..65535, or a service name
// for callers that hand it to the resolver. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written
};

// Splits address at its last colon. A port of digits out of range is refused here already.
// Errors read "address <address>: <reason>": "missing port in address", "too many colons in
// address" (colons in a bare host that is no IPv6 address), "missing ']' in address",
// "unexpected text after ']' in address", "invalid port".
Result<HostPort> SplitHostPort(std::string_view address);

// As SplitHostPort, but an address without a port ("host", "[::1]") gets default_port. A bare
// IPv6 host always needs its port, as its last colon is taken to start the port.
Result<HostPort> SplitHostPort(std::string_view address, std::string_view default_port);

// The number of a decimal port 0..65535 of address; "address <address>: invalid port" for
// anything else (a service name among them).
Result<uint16_t> PortNumber(std::string_view address, std::string_view port);

}  // namespace moxel
