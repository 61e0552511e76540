/*
 * Parses the build strings into an Info and renders that Info as JSON. ParseBuild does the work
 * through two helpers, one for decimal numbers and one for versions, and Build keeps its result in
 * a function-local static. A reference at the end of the file calls Build during static
 * initialisation, so a parse error ends the process there with status 1.
 */
#include "version/build.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace moxel::version {

namespace {

// A base-10 signed 64-bit integer with an optional sign, as the build strings are written.
Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Rejects an empty text, a lone sign and a double sign such as "+-5", so text[0] exists below.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Error::New("parsing %q: invalid syntax", text));
  }
  // from_chars accepts a leading '-' but not '+', so "+7" is parsed as "7" and "-7" as it stands.
  std::string_view body = text[0] == '+' ? text.substr(1) : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Only an optional minus and digits are left by now, so a failure here means the number does not
  // fit in 64 bits.
  if (ec != std::errc() || end != body.data() + body.size()) {
    return Fail(Error::New("parsing %q: value out of range", text));
  }
  return v;
}

}  // namespace

std::string SemVer::String() const { return Format("v%d.%d.%d", Major, Minor, Patch); }

Result<SemVer> NewSemVer(std::string_view text) {
  // The pattern ^v?([0-9]+)\.([0-9]+)\.([0-9]+)$, matched by hand.
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  std::string groups[3];
  for (int i = 0; i < 3; i++) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
    // The first two groups must end at a dot and the third at the end of the text. "1.2" fails at
    // the second group for want of a dot, and "1.2.3-rc" fails at the third.
    bool sep_ok = i == 2 ? n == rest.size() : n < rest.size() && rest[n] == '.';
    if (n == 0 || !sep_ok) {
      return Fail(ErrVersion.New("invalid semantic version for build %s", text));
    }
    groups[i] = rest.substr(0, n);
    rest.remove_prefix(i == 2 ? n : n + 1);
  }
  // The groups hold digits only, so overflow is the one error ParseDecimal can still give.
  int64_t parts[3];
  for (int i = 0; i < 3; i++) {
    auto v = ParseDecimal(groups[i]);
    if (!v) return Fail(v.error());
    parts[i] = *v;
  }
  return SemVer{parts[0], parts[1], parts[2]};
}

namespace {

std::string RFC3339Local(const std::optional<Info::Time>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  std::time_t secs = t->time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC. The sign is split off first so that the divisions work on a positive
  // number: -12600 gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return Format("%s%c%02d:%02d", date, std::string(1, sign), off / 3600, off / 60 % 60);
}

}  // namespace

Result<std::string> Info::Marshal() const {
  // ordered_json keeps the members in the order written.
  nlohmann::ordered_json j;
  j["timestamp"] = RFC3339Local(Timestamp);
  if (!CommitHash.empty()) j["commitHash"] = CommitHash;
  j["version"] = {{"major", Version.Major}, {"minor", Version.Minor}, {"patch", Version.Patch}};
  if (Release) j["release"] = true;
  return j.dump();
}

Result<Info> ParseBuild(std::string_view version, std::string_view timestamp,
                        std::string_view commit, std::string_view release) {
  Info info;
  // Only four empty strings count as a development build; if any one is set, an empty timestamp or
  // version is an error.
  if (version.empty() && timestamp.empty() && commit.empty() && release.empty()) return info;
  auto secs = ParseDecimal(timestamp);
  if (!secs) return Fail(ErrVersion.Wrap(secs.error()));
  info.Timestamp = Info::Time(std::chrono::seconds(*secs));
  info.CommitHash = commit;
  std::string lower(release);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any letter case of "true" sets the flag; other texts, "1" included, mean false without an
  // error.
  info.Release = lower == "true";
  auto v = NewSemVer(version);
  if (!v) return Fail(v.error());
  info.Version = *v;
  // A release must have a non-zero timestamp and a commit hash; without them the build is quietly
  // treated as a non-release, which also makes the version check skip its request.
  if (*secs == 0 || info.CommitHash.empty()) info.Release = false;
  return info;
}

// Being a function-local static, the value is ready for other static initialisers too, whichever
// runs first.
const Info& Build() {
  static const Info build = [] {
    auto info = ParseBuild(MOXEL_BUILD_VERSION, MOXEL_BUILD_TIMESTAMP, MOXEL_BUILD_COMMIT,
                           MOXEL_BUILD_RELEASE);
    if (!info) {
      std::fprintf(stderr, "%s\n", info.error().String().c_str());
      std::exit(1);
    }
    return *info;
  }();
  return build;
}

namespace {
// Parse during start-up so that malformed build strings stop the program before main.
[[maybe_unused]] const Info& parsed_at_startup = Build();
}  // namespace

}  // namespace moxel::version
