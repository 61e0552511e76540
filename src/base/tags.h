// Field tags of configuration records.
//
// A configuration record is a plain struct with one member template that names each field with
// its tags, in declaration order:
//
//   struct FullCAConfig {
//     std::string CertPath;
//     std::string KeyPath;
//     template <typename V> void visit(V& v) {
//       v("CertPath", CertPath, R"(help:"path to the certificate chain" default:"$IDENTITYDIR/ca.cert")");
//       v("KeyPath", KeyPath, R"(help:"path to the private key" default:"$IDENTITYDIR/ca.key")");
//     }
//   };
//
// The visitor is called with the field's name as the record spells it (CertPath), a reference
// to the field and the tag text.
// A nested record is visited like a leaf; the visitor recurses into it through its own visit().
// A record that is embedded (its fields appear without its name as prefix) has the tag
// embedded:"true". Tags are key:"value" pairs separated by blanks; values use C escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moxel {

class Tags {
 public:
  // Parses a tag text; malformed text yields the pairs before the fault.
  explicit Tags(std::string_view text);

  // The value of a key, if present.
  std::optional<std::string> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  // Whether the key's value is exactly "true".
  bool Switch(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Whether T is a configuration record (has a visit member template).
struct RecordProbe {
  template <typename F>
  void operator()(std::string_view, F&, std::string_view) {}
};
template <typename T>
concept Record = requires(T& t, RecordProbe& probe) { t.visit(probe); };

// A custom flag value: parses itself from text and prints itself.
//   Error Set(std::string_view text);  std::string String() const;  std::string Type() const;
template <typename T>
concept FlagValue = requires(T& t, const T& ct, std::string_view s) {
  t.Set(s);
  { ct.String() } -> std::convertible_to<std::string>;
  { ct.Type() } -> std::convertible_to<std::string>;
};

}  // namespace moxel
