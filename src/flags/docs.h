// Documentation generated from a command tree: a manual page in roff and a bash completion
// script, so that neither can drift from --help.
#pragma once

#include <string>
#include <string_view>

#include "flags/command.h"

namespace moxel::flags {

struct ManInfo {
  std::string date;    // e.g. "2026-12-22"
  std::string source;  // e.g. "identity v0.15.4"
  std::string manual = "User Commands";
  // Extra sections appended verbatim (already roff), e.g. ENVIRONMENT, FILES, EXIT STATUS.
  std::string extra;
};

// A section-1 manual page of `root` and every command below it, with their arguments and
// flags (visible ones, with defaults). The program name is the basename of root's name.
std::string ManPage(Command& root, const ManInfo& info);

// A manual page that shows a program's own help text (`help`) as its description.
std::string ManPageFromHelp(std::string_view name, std::string_view summary, std::string_view help,
                            const ManInfo& info);

// A bash completion script for the program: commands of each level, and flags of each command,
// with file names after flags that take a value.
std::string BashCompletion(Command& root);

// Escapes text for roff: backslashes, hyphens and leading dots or quotes.
std::string RoffEscape(std::string_view text);

}  // namespace moxel::flags
