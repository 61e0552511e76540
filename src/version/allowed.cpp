/*
 * Decodes the version server's JSON in three levels: the outer object, one version object per kind
 * of software, and the integers inside it. Each level writes through pointers into a single result
 * and passes the first type error upwards, in which case the partly filled result is dropped. A
 * separate lookup then picks one version by name.
 */
#include "version/allowed.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace moxel::version {

namespace {

using Json = nlohmann::ordered_json;

// Folds ASCII letters only, independent of locale: 'K' (75) becomes 'k' (107). Other bytes must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The default branch would also call null a number, so callers deal with null before asking for a
// name.
std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

Error Mismatch(const Json& v, std::string_view field, std::string_view want) {
  // A number is quoted with its text, so 1.5 is reported as "number 1.5"; other values give only
  // their type.
  std::string what = v.is_number() ? "number " + v.dump() : std::string(TypeName(v));
  return Error::New("json: cannot unmarshal %s into field %s of type %s", what, field, want);
}

// A JSON null leaves the target as it was.
Error DecodeInt(const Json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    // The parser stores non-negative integers as unsigned. Without this test 9223372036854775808,
    // one above the int64 maximum, would wrap to a negative number.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch(v, field, "int64");
    }
    out = v.get<int64_t>();
    return {};
  }
  return Mismatch(v, field, "int64");
}

Error DecodeSemVer(const Json& v, std::string_view field, SemVer& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Mismatch(v, field, "version.SemVer");
  const std::array<std::pair<std::string_view, int64_t*>, 3> members = {
      {{"major", &out.Major}, {"minor", &out.Minor}, {"patch", &out.Patch}}};
  // Keys differing only in case are separate entries applied in document order, so
  // {"major":1,"Major":2} leaves 2.
  for (const auto& [key, value] : v.items()) {
    for (const auto& [name, target] : members) {
      if (!EqualFold(key, name)) continue;
      std::string path = std::string(field) + "." + std::string(name);
      if (Error err = DecodeInt(value, path, *target)) return err;
    }
  }
  return {};
}

}  // namespace

Result<AllowedVersions> ParseAllowedVersions(std::string_view json) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return Fail(Error::New("invalid JSON: %s", e.what()));
  }
  AllowedVersions out;
  // A bare null is accepted and leaves every version at 0.0.0.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(Error::New("json: cannot unmarshal %s into a value of type version.AllowedVersions",
                           TypeName(doc)));
  }
  const std::array<std::pair<std::string_view, SemVer*>, 6> members = {{
      {"Beacon", &out.Beacon},
      {"Coordinator", &out.Coordinator},
      {"Keeper", &out.Keeper},
      {"Client", &out.Client},
      {"Bridge", &out.Bridge},
      {"Identity", &out.Identity},
  }};
  for (const auto& [key, value] : doc.items()) {
    for (const auto& [name, target] : members) {
      if (!EqualFold(key, name)) continue;
      if (Error err = DecodeSemVer(value, name, *target)) return Fail(err);
    }
  }
  return out;
}

// Unlike the decoding above, this comparison is case-sensitive: "identity" finds nothing and gives
// 0.0.0.
SemVer getFieldString(const AllowedVersions& v, std::string_view name) {
  if (name == "Beacon") return v.Beacon;
  if (name == "Coordinator") return v.Coordinator;
  if (name == "Keeper") return v.Keeper;
  if (name == "Client") return v.Client;
  if (name == "Bridge") return v.Bridge;
  if (name == "Identity") return v.Identity;
  return {};
}

}  // namespace moxel::version
