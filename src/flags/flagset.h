// Named flags over typed storage, and the process-wide flag set.
//
// A FlagSet owns its Flag records; each flag's Value writes into storage owned by the caller
// (a record field, a module's setting), which must outlive the set. Registering a flag stores
// its default into the storage at once. Flag sets are built once at start-up and then used
// from the thread that runs the command; they are not synchronised.
//
// Process-wide flags (logging, debug endpoint, database tuning, ...) live in ProcessFlags(),
// which the runner merges into every command's inherited flags. A module registers there at
// start-up with a static Registration in a source file that the program links for other reasons
// (a file with functions that callers use), so that the linker keeps it:
//
//   namespace { std::string addr;
//   flags::Registration reg([](flags::FlagSet& fs) {
//     fs.Var(&addr, "debug.addr", std::string("127.0.0.1:0"), "address to listen on ...");
//   }); }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flags/value.h"

namespace moxel::flags {

struct Flag {
  std::string name;
  std::string usage;
  // The default in text form, as registered.
  std::string def_value;
  std::unique_ptr<Value> value;
  // Whether the flag was set on the command line (or through FlagSet::Set).
  bool changed = false;
  bool hidden = false;
  std::map<std::string, std::vector<std::string>> annotations;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag over *p with the given default, which is stored into *p. Registering a
  // name twice in one set is a programming error that stops the program.
  template <typename T>
  Flag* Var(T* p, std::string_view name, T def, std::string_view usage) {
    *p = std::move(def);
    return Add(NewValue(p), name, usage);
  }
  // Registers a flag over a value whose storage already holds the default.
  Flag* Add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  Flag* Lookup(std::string_view name) const;
  // Parses `text` into the flag and marks it changed.
  Error Set(std::string_view name, std::string_view text);
  Error MarkHidden(std::string_view name);
  Error SetAnnotation(std::string_view name, std::string_view key, std::vector<std::string> values);

  // Flags in registration order.
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
  std::map<std::string, Flag*, std::less<>> by_name_;
};

// The process-wide flag set.
FlagSet& ProcessFlags();

// Runs `fn` on ProcessFlags() during static initialisation.
struct Registration {
  explicit Registration(const std::function<void(FlagSet&)>& fn) { fn(ProcessFlags()); }
};

// Help lines for the visible flags, sorted by name and aligned:
//       --name type   usage (default "x")
// A non-empty `help_for` adds the "-h, --help" line naming that command.
std::string FlagUsages(std::vector<const Flag*> flags, std::string_view help_for = {});

}  // namespace moxel::flags
