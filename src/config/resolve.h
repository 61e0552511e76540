// Resolution of a command's settings from its flags, the environment and the configuration file.
//
// Every key that the command has a flag for, or that the file names, gets one value, from the
// first of: the command line, the environment variable MOXEL_<KEY> (upper case, "." and "-" as
// "_"; an empty variable counts as unset), the file (an empty value counts as unset), the flag's
// default. A value from the
// command line or the default is the flag's own and stays where the flag put it; only values
// from the environment and the file are text. Keys of older files ("api-key",
// "coordinator-addr") move under "client." unless that key is resolved too.
//
// Apply then hands the settings to the command's records (see Decode) and writes the values
// from the environment and the file that no record takes into the flags of their keys: a list
// item by item, a text as the command line would. No state; safe from any thread on distinct
// flags.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/decode.h"
#include "flags/flagset.h"

namespace moxel::config {

// "ca.cert-path" -> "MOXEL_CA_CERT_PATH".
std::string EnvName(std::string_view key);

// The value of an environment variable, if it is set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// EnvLookup over the process environment.
EnvLookup ProcessEnv();

struct Resolution {
  // One value per key.
  Settings settings;
  // The command's flag of each key that has one.
  std::map<std::string, flags::Flag*, std::less<>> flags;
};

// Resolves the keys of `command_flags` (every flag the command sees, each name once) and of
// `file`, which `file_name` names in each setting's source.
Resolution Resolve(std::span<flags::Flag* const> command_flags, const Settings& file,
                   const EnvLookup& env, std::string_view file_name = "config.yaml");

// Decodes the settings into one record.
using Decoder = std::function<DecodeReport(const Settings&)>;

struct Applied {
  // Keys that neither a record nor a flag takes, sorted.
  std::vector<std::string> unknown;
  // Keys whose value a record or flag could not take; the field keeps its value.
  std::set<std::string> broken;
  // What was wrong with a broken key's value, where that is known (DecodeReport::why, or the
  // flag's own error).
  std::map<std::string, std::string> why;
  // Keys whose value was given (command line, environment or file) rather than left at the
  // flag's default.
  std::set<std::string> given;
};

// Hands the resolved settings to the records, then the rest to the flags; with no record at
// all, every key goes to the flags. A flag's `changed` mark is left as it is.
Applied Apply(const Resolution& resolution, std::span<const Decoder> decoders);

}  // namespace moxel::config
