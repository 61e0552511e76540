#include "crypto/p256/search_path.h"

#include <array>
#include <cstdlib>
#include <string>

#include "crypto/p256/field_ifma.h"
#include "crypto/p256/openssl_ec.h"
#include "crypto/p256/spki_hash.h"

namespace moxel::crypto::p256 {
namespace {

struct Named {
  SearchPath path;
  std::string_view name;
  std::string_view needs;  // what the CPU must have, for the refusal
};
// Fastest first.
constexpr std::array<Named, 4> kPaths = {{
    {SearchPath::kIfma, "ifma", "AVX-512 IFMA"},
    {SearchPath::kAvx512, "avx512", "AVX-512 (F and BW)"},
    {SearchPath::kSha, "sha", "the SHA extensions"},
    {SearchPath::kPortable, "portable", ""},
}};

const Named& Entry(SearchPath path) {
  for (const Named& n : kPaths) {
    if (n.path == path) return n;
  }
  return kPaths.back();
}

}  // namespace

std::string_view SearchPathName(SearchPath path) { return Entry(path).name; }

std::optional<SearchPath> SearchPathFromName(std::string_view name) {
  for (const Named& n : kPaths) {
    if (n.name == name) return n.path;
  }
  return std::nullopt;
}

bool SearchPathAvailable(SearchPath path) {
  switch (path) {
    case SearchPath::kIfma:
      return HasIfma();
    case SearchPath::kAvx512:
      return HasAvx512();
    case SearchPath::kSha:
      return HasShaExtensions();
    case SearchPath::kPortable:
      return true;
  }
  return false;
}

std::vector<SearchPath> AvailableSearchPaths() {
  std::vector<SearchPath> out;
  for (const Named& n : kPaths) {
    if (SearchPathAvailable(n.path)) out.push_back(n.path);
  }
  return out;
}

Result<SearchPath> ChosenSearchPath() {
  const char* v = std::getenv(kSearchPathVariable);
  if (v == nullptr || *v == '\0') return AvailableSearchPaths().front();
  std::string_view name(v);
  auto path = SearchPathFromName(name);
  if (!path) {
    return Fail(ErrBadSetting.Wrap(ErrP256.New(
        "%s=%q names no search path (ifma, avx512, sha or portable)", kSearchPathVariable, name)));
  }
  if (!SearchPathAvailable(*path)) {
    return Fail(ErrBadSetting.Wrap(
        ErrP256.New("%s=%s: this CPU lacks %s", kSearchPathVariable, name, Entry(*path).needs)));
  }
  return *path;
}

}  // namespace moxel::crypto::p256
