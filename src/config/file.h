// The configuration file: config.yaml in the configuration directory, read into settings.
//
// The file is one YAML mapping; nested mappings give dotted keys ("ca: {cert-path: x}" is the
// key "ca.cert-path"), lower-cased. A scalar is a text (a plain YAML 1.1 boolean word such as
// "yes" or "off" becomes "true" or "false"), a sequence a list of texts, anything else nested in
// a list is kept as its YAML text, and a key that is not text is kept as it is written so that
// it can be reported. An empty or comment-only file holds no settings. Errors begin with
// "While parsing config:", except those of reading the file. No state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/decode.h"

namespace moxel::config {

// The largest config.yaml read.
inline constexpr size_t kMaxConfigFileSize = size_t{4} << 20;

// "config.yaml" in the directory, with environment references in `dir` expanded.
std::string ConfigFilePath(std::string_view dir);

// The settings of a configuration file's text. `path` names the file in errors. Documents that
// nest too deeply or stand for too many nodes through aliases (an alias of itself, aliases of
// aliases) are refused before they are walked.
Result<Settings> ParseYAML(std::string_view text, std::string_view path);

// Reads the file whole (at most kMaxConfigFileSize bytes) and parses it as ParseYAML does.
// Failures to read read "open <path>: <reason>" or "read <path>: <reason>".
Result<Settings> ReadYAML(const std::string& path);

}  // namespace moxel::config
