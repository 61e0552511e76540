/*
 * Splits "host:port" text and checks numeric ports. Both public splitters hand over to Split,
 * where a null default means that a port is required. Split finds the port after the closing
 * bracket or the last colon, runs a port of digits through PortNumber just for its range check,
 * and returns it as text. A port that is not all digits passes through as written.
 */
#include "base/address.h"

#include <arpa/inet.h>

#include <charconv>

namespace moxel {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIPv6(std::string_view host) {
  in6_addr addr;
  return inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1;
}

Error AddressError(std::string_view address, std::string_view reason) {
  return Error::New("address %s: %s", address, reason);
}

Result<HostPort> Split(std::string_view address, const std::string_view* default_port) {
  HostPort hp;
  std::string_view port;
  bool has_port = false;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos)
      return Fail(AddressError(address, "missing ']' in address"));
    hp.host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (rest.starts_with(':')) {
      port = rest.substr(1);
      has_port = true;
    } else if (!rest.empty()) {
      return Fail(AddressError(address, "unexpected text after ']' in address"));
    }
  } else if (size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = address.substr(0, colon);
    // For "::1:6379" the last colon leaves "::1", which parses as IPv6; "a:b:80" leaves "a:b",
    // which does not.
    if (host.find(':') != std::string_view::npos && !IsIPv6(host)) {
      return Fail(AddressError(address, "too many colons in address"));
    }
    hp.host = std::string(host);
    port = address.substr(colon + 1);
    has_port = true;
  } else {
    hp.host = std::string(address);
  }
  // A trailing colon counts as a port: "host:" keeps an empty port even when a default is given.
  if (!has_port) {
    if (default_port == nullptr) return Fail(AddressError(address, "missing port in address"));
    port = *default_port;
  }
  if (AllDigits(port)) {
    auto number = PortNumber(address, port);
    if (!number) return Fail(number.error());
  }
  hp.port = std::string(port);
  return hp;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) { return Split(address, nullptr); }

Result<HostPort> SplitHostPort(std::string_view address, std::string_view default_port) {
  return Split(address, &default_port);
}

Result<uint16_t> PortNumber(std::string_view address, std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Digits too large for unsigned are reported through ec, while 70000 parses and is stopped by
  // the 65535 limit.
  if (!AllDigits(port) || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail(AddressError(address, "invalid port"));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace moxel
