/*
 * Keeps the table of known identity versions, finds the one a certificate carries, and tests a
 * version number against an allow list such as "0,2-4". The list is read from left to right and
 * the first match ends it, so a malformed item after a match goes unreported. List numbers are
 * parsed as 64-bit integers but compared by their low byte alone.
 */
#include "nodeid/version.h"

#include <charconv>
#include <string>
#include <vector>

#include "nodeid/errors.h"

namespace moxel::nodeid {
namespace {

// An integer as a decimal text with an optional sign, with the parser's words on failure.
Result<int64_t> ParseInt(std::string_view item) {
  std::string_view digits = item;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Error::New("parsing %q: invalid syntax", item));
  }
  // Parsed as magnitude so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return Fail(Error::New("parsing %q: value out of range", item));
  }
  // Negating in unsigned arithmetic wraps without undefined behaviour, so a magnitude of 2^63
  // becomes the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// So 256 in a list stands for version 0 and 257 for version 1.
uint8_t LowByte(int64_t v) { return static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xff); }

// Whether some integer of [first, last] has the low byte version.
bool RangeMatches(int64_t first, int64_t last, uint8_t version) {
  if (first > last) return false;
  // A range of 256 or more integers holds every low byte.
  if (static_cast<uint64_t>(last) - static_cast<uint64_t>(first) >= 255) return true;
  // The end test comes before the increment, so v does not overflow when last is the largest
  // int64_t. The range 254 to 257 tries the low bytes 254, 255, 0 and 1.
  for (int64_t v = first;; v++) {
    if (LowByte(v) == version) return true;
    if (v == last) return false;
  }
}

// The parts are views into the text of s, which must outlive them. Empty text gives one empty
// part, and so does the end of a text that closes with a separator.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

const std::map<IDVersionNumber, IDVersion>& IDVersions() {
  static const std::map<IDVersionNumber, IDVersion> versions = {
      {0, IDVersion{0, &crypto::GeneratePrivateKey}},
  };
  return versions;
}

Result<IDVersion> GetIDVersion(IDVersionNumber number) {
  auto it = IDVersions().find(number);
  if (it == IDVersions().end()) return Fail(ErrVersion.Msg("unknown version"));
  return it->second;
}

IDVersion LatestIDVersion() {
  // Takes the size less one as the highest number, so the table must be numbered from 0 without
  // gaps.
  return IDVersions().at(static_cast<IDVersionNumber>(IDVersions().size() - 1));
}

crypto::Extension NewVersionExt(const IDVersion& version) {
  return crypto::Extension{std::string(IdentityVersionExtID), false, {version.Number}};
}

Result<IDVersion> IDVersionFromCert(const crypto::Certificate& cert) {
  for (const crypto::Extension& ext : cert.Extensions()) {
    // The first extension with this ID decides, and just the first byte of its value is read. A
    // certificate without one counts as version 0.
    if (ext.id != IdentityVersionExtID) continue;
    if (ext.value.empty()) return Fail(ErrVersion.Msg("identity version extension has no value"));
    return GetIDVersion(ext.value[0]);
  }
  return GetIDVersion(0);
}

Error IDVersionInVersions(IDVersionNumber version, std::string_view versions) {
  auto not_in = [&] { return ErrVersion.New("version %d not in versions %s", version, versions); };
  if (versions.empty()) return ErrVersion.Msg("no allowed peer identity versions specified");
  if (versions == "*") return Error();
  if (versions == "latest") {
    return version == LatestIDVersion().Number ? Error() : not_in();
  }
  for (std::string_view item : Split(versions, ',')) {
    // A hyphen makes the item a range, so "-1" is split into "" and "1" and fails on the empty
    // bound; it is not read as a negative number.
    if (item.find('-') == std::string_view::npos) {
      auto n = ParseInt(item);
      if (!n) return ErrVersion.Wrap(n.error());
      if (LowByte(*n) == version) return Error();
      continue;
    }
    std::vector<std::string_view> bounds = Split(item, '-');
    if (bounds.size() != 2) return ErrVersion.New("malformed PeerIDVersions string: %s", versions);
    auto first = ParseInt(bounds[0]);
    if (!first) return ErrVersion.Wrap(first.error());
    auto last = ParseInt(bounds[1]);
    if (!last) return ErrVersion.Wrap(last.error());
    if (RangeMatches(*first, *last, version)) return Error();
  }
  return not_in();
}

}  // namespace moxel::nodeid
