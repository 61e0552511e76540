// Decoding of resolved settings into configuration records.
//
// Settings are dotted keys ("ca.cert-path") with text or list values, or values held by a flag.
// Each key's segments select
// fields by name, ignoring letter case and hyphens ("cert-path" selects CertPath), descending
// into nested records (embedded records are searched at their parent's level). Every field can
// be reached, flagged or not. Values convert leniently: an empty text is the zero value, numbers
// take base prefixes, a duration may also be a count of nanoseconds, a text becomes a one-item
// list. A value held by a flag is left as it is in the field the flag writes into, and copied as
// it is into a field of the same type elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/tags.h"
#include "flags/flagset.h"
#include "flags/leaf.h"

namespace moxel::config {

struct Setting {
  std::string text{};
  // Present for a sequence value.
  std::optional<std::vector<std::string>> list{};
  // Set when the value is the one a flag holds (given on the command line, or its default);
  // text and list are then unused.
  const flags::Flag* flag = nullptr;
  // Where the value came from, for messages: "--name", "MOXEL_NAME", "key \"name\" of <file>";
  // empty for a flag's default.
  std::string source{};
};
using Settings = std::map<std::string, Setting, std::less<>>;

// Per record: the keys it used, those it has no field for ("missing") and those whose value
// could not be converted ("broken"; the field keeps its value), with what was wrong with the
// value where that is known ("why": "not a valid uint64", "must be at most 255").
struct DecodeReport {
  std::set<std::string> used;
  std::set<std::string> missing;
  std::set<std::string> broken;
  std::map<std::string, std::string> why;
};

// Field name matching: letter case and hyphens ignored.
bool NameMatches(std::string_view field, std::string_view segment);

// Lenient conversion into a leaf type (flags/leaf.h); false when the value cannot be converted.
// An empty text is the zero value, a duration may also be a count of nanoseconds, a list goes
// only into a list and a text into a list becomes its one item.
template <flags::LeafType T>
bool Convert(T& out, const Setting& s) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = s.list ? *s.list : T{s.text};
    return true;
  } else {
    if (s.list) return false;
    if (s.text.empty()) {
      out = T{};
      return true;
    }
    auto v = flags::Leaf<T>::Parse(s.text);
    if constexpr (std::is_same_v<T, Duration>) {
      if (!v) {
        auto n = flags::ParseInt(s.text);
        if (!n) return false;
        v = Duration(*n);
      }
    }
    if (!v) return false;
    out = std::move(*v);
    return true;
  }
}
template <FlagValue T>
bool Convert(T& out, const Setting& s) {
  return !out.Set(s.text);
}

// Places the setting into `out`: Convert for a text or a list; for a flag's value, nothing when
// `out` is the flag's own storage, a copy when it is of the same type, else Convert of the
// flag's text form (its items, for a list flag).
template <typename T>
bool Take(T& out, const Setting& s) {
  if (s.flag == nullptr) return Convert(out, s);
  const flags::Value& value = *s.flag->value;
  if (const T* held = value.Target<T>()) {
    if (held != &out) out = *held;
    return true;
  }
  if (const auto* items = value.Target<std::vector<std::string>>()) {
    return Convert(out, Setting{"", *items});
  }
  return Convert(out, Setting{value.String(), std::nullopt});
}

// The limits of a field's tags in words ("must be between 1 and 4096"); empty without limits.
std::string LimitsText(std::string_view tag_text);

// Whether a value meets the limits of its field's tags: `min:"N"` and `max:"N"` for numbers,
// `duration:"true"` for a text that must be empty or a duration that is not negative. A value
// outside is refused wherever it comes from, as one that does not convert is.
template <typename T>
bool WithinTags(const T& v, std::string_view tag_text) {
  Tags tags(tag_text);
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (auto lo = tags.Get("min")) {
      if (auto n = flags::ParseInt(*lo); n && std::cmp_less(v, *n)) return false;
    }
    if (auto hi = tags.Get("max")) {
      if (auto n = flags::ParseInt(*hi); n && std::cmp_greater(v, *n)) return false;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (tags.Switch("duration") && !v.empty()) {
      auto d = ParseDuration(v);
      if (!d || d->count() < 0) return false;
    }
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (tags.Switch("nonnegative") && v.count() < 0) return false;
  }
  return true;
}

namespace decode_detail {

// Take, then WithinTags; a refused value leaves the field as it was, and *why says what was
// wrong with it (not of the field's type, or which limit it broke).
template <typename T>
bool TakeChecked(T& v, const Setting& s, std::string_view tag_text, std::string* why) {
  if constexpr (std::is_copy_assignable_v<T>) {
    T before = v;
    if (!Take(v, s)) {
      if constexpr (flags::LeafType<T>) *why = "not a valid " + std::string(flags::Leaf<T>::kName);
      return false;
    }
    if (WithinTags(v, tag_text)) return true;
    v = std::move(before);
    *why = LimitsText(tag_text);
    return false;
  } else {
    return Take(v, s);
  }
}

enum class Placed { kMissing, kUsed, kBroken };

struct Placer {
  std::span<const std::string> segs;
  const Setting& value;
  Placed placed = Placed::kMissing;
  std::string why{};

  template <typename T>
  void operator()(std::string_view field, T& v, std::string_view tag_text) {
    if (placed != Placed::kMissing || segs.empty()) return;
    if constexpr (FlagValue<T>) {
      if (segs.size() == 1 && NameMatches(field, segs[0])) {
        placed = TakeChecked(v, value, tag_text, &why) ? Placed::kUsed : Placed::kBroken;
      }
    } else if constexpr (Record<T>) {
      if (Tags(tag_text).Switch("embedded")) {
        Placer inner{segs, value};
        v.visit(inner);
        placed = inner.placed;
        why = inner.why;
      } else if (segs.size() > 1 && NameMatches(field, segs[0])) {
        Placer inner{segs.subspan(1), value};
        v.visit(inner);
        placed = inner.placed;
        why = inner.why;
      }
    } else if constexpr (requires { Convert(v, value); }) {
      if (segs.size() == 1 && NameMatches(field, segs[0])) {
        placed = TakeChecked(v, value, tag_text, &why) ? Placed::kUsed : Placed::kBroken;
      }
    }
    // Arrays of records are reached through flags only.
  }
};

std::vector<std::string> SplitKey(std::string_view key);

}  // namespace decode_detail

template <Record R>
DecodeReport Decode(R& record, const Settings& settings) {
  DecodeReport report;
  for (const auto& [key, value] : settings) {
    std::vector<std::string> segs = decode_detail::SplitKey(key);
    decode_detail::Placer p{segs, value};
    record.visit(p);
    switch (p.placed) {
      case decode_detail::Placed::kUsed:
        report.used.insert(key);
        break;
      case decode_detail::Placed::kBroken:
        report.broken.insert(key);
        if (!p.why.empty()) report.why[key] = p.why;
        break;
      case decode_detail::Placed::kMissing:
        report.missing.insert(key);
        break;
    }
  }
  return report;
}

}  // namespace moxel::config
