/*
 * Resolve merges the lower-cased flag names and the file's keys into one map of settings, and
 * Apply then offers that map to the decoders and sends what they leave over to the flags. Two
 * fields of a Setting carry state between the steps: an empty source marks a value nobody gave,
 * and a flag pointer marks a value that already sits in its flag. Apply therefore has to receive
 * the Resolution as Resolve built it, with the flags still alive.
 */
#include "config/resolve.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "base/format.h"

namespace moxel::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so a char above 0x7f has to pass through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys of older configuration files and the keys they became.
constexpr std::pair<const char*, const char*> kLegacyKeys[] = {
    {"api-key", "client.api-key"},
    {"coordinator-addr", "client.coordinator-addr"},
};

// Writes a value from the environment or the file into the flag.
Error SetFlag(flags::Flag& f, const Setting& s) {
  // A present list wins even when it is empty, and the text is then ignored.
  if (s.list) return f.value->SetList(*s.list);
  return f.value->Set(s.text);
}

}  // namespace

// The mapping is not reversible: "ca.cert" and "ca-cert" both give "MOXEL_CA_CERT", so two such
// keys read the same variable.
std::string EnvName(std::string_view key) {
  std::string out = "MOXEL_";
  for (char c : key) {
    out.push_back(c == '.' || c == '-'
                      ? '_'
                      : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Resolution Resolve(std::span<flags::Flag* const> command_flags, const Settings& file,
                   const EnvLookup& env, std::string_view file_name) {
  Resolution r;
  // Names are lowered to match the file's keys, which ParseYAML has lowered. If two names differ
  // only in case, emplace keeps the first flag.
  for (flags::Flag* f : command_flags) r.flags.emplace(Lower(f->name), f);
  std::set<std::string, std::less<>> keys;
  for (const auto& [k, f] : r.flags) keys.insert(k);
  for (const auto& [k, s] : file) keys.insert(k);

  for (const std::string& k : keys) {
    auto fit = r.flags.find(k);
    flags::Flag* f = fit == r.flags.end() ? nullptr : fit->second;
    // An empty value in the file ("key:", "key: ~") sets nothing, as an empty variable does.
    auto it = file.find(k);
    // A list counts as given even with no items, while an empty text does not.
    const bool in_file = it != file.end() && (it->second.list || !it->second.text.empty());
    if (f != nullptr && f->changed) {
      r.settings[k] = Setting{.flag = f, .source = "--" + f->name};
    } else if (auto v = env(EnvName(k)); v && !v->empty()) {
      // A variable is always stored as text, even where the file holds a list for the same key.
      r.settings[k] = Setting{.text = std::move(*v), .source = EnvName(k)};
    } else if (in_file) {
      r.settings[k] = it->second;
      r.settings[k].source = Format("key %q of %s", k, file_name);
    } else if (f != nullptr || it != file.end()) {
      // No source is set here, which is how Apply tells a default from a given value. The flag is
      // null when the file names a key without a value and the command has no such flag; the key
      // is still kept so that it can be reported.
      r.settings[k] = Setting{.flag = f};
    }
  }

  for (auto [from, to] : kLegacyKeys) {
    auto it = r.settings.find(from);
    if (it == r.settings.end()) continue;
    // The copied setting keeps its source, so messages still name the old key that the user wrote.
    if (!r.settings.contains(to)) r.settings[to] = it->second;
    r.settings.erase(it);
  }
  return r;
}

Applied Apply(const Resolution& resolution, std::span<const Decoder> decoders) {
  std::set<std::string> used, missing;
  Applied out;
  for (const auto& [k, s] : resolution.settings) {
    if (!s.source.empty()) out.given.insert(k);
  }
  for (const Decoder& decode : decoders) {
    DecodeReport report = decode(resolution.settings);
    used.insert(report.used.begin(), report.used.end());
    missing.insert(report.missing.begin(), report.missing.end());
    out.broken.insert(report.broken.begin(), report.broken.end());
    // Inserting keeps the first reason when several decoders complain about one key.
    out.why.insert(report.why.begin(), report.why.end());
  }
  if (decoders.empty()) {
    for (const auto& [k, s] : resolution.settings) missing.insert(k);
  }

  for (const std::string& k : missing) {
    // A key that one decoder misses but another uses is settled, so the reports of every decoder
    // have to be merged before this loop.
    if (used.contains(k)) continue;
    auto f = resolution.flags.find(k);
    if (f == resolution.flags.end()) {
      out.unknown.push_back(k);
      continue;
    }
    // The result of find is not checked: a decoder may report as missing only keys of the settings
    // it was handed.
    const Setting& s = resolution.settings.find(k)->second;
    // A value of the flag's own is where it belongs already.
    if (s.flag != nullptr) continue;
    if (Error e = SetFlag(*f->second, s)) {
      out.broken.insert(k);
      out.why[k] = e.String();
    }
  }
  return out;
}

}  // namespace moxel::config
