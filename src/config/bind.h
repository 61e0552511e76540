// Binding of tagged configuration records to flags.
//
// Bind walks a record (see base/tags.h) and registers one flag per leaf field on the given flag
// set, pointing at the field itself, so that parsing writes into the record. Names come from the
// field path: SnakeCase of each field name with "_" turned into "-", nested records prefixed
// with their name and ".", embedded records without prefix, `noprefix` fields without any
// prefix, elements of a fixed-size array of records under "name.00." ... Tags: help, default,
// devDefault/releaseDefault (both or neither, never beside default), internal (no flag), setup
// (bound only in setup mode, annotated "setup"), user (annotated "user"), hidden. Text defaults
// expand $NAME and ${NAME} from the binding's variables only (unknown names become empty).
// Registering also stores each default into its field.
//
// Leaf types: those of flags/leaf.h (the defaults of lists are ignored: empty), and types with
// Set/String/Type members. Any other type does not compile. Tag faults are programming errors:
// TryBind returns them, Bind prints them and stops the program.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/tags.h"
#include "flags/command.h"
#include "flags/flagset.h"
#include "flags/leaf.h"
#include "flags/value.h"

namespace moxel::config {

using Vars = std::map<std::string, std::string, std::less<>>;

// BindOpt: options of one binding, applied in order (the last present value wins).
struct BindOpt {
  std::optional<bool> is_dev;
  std::optional<bool> is_setup;
  std::function<void(Vars&)> varfn;
};

// Define CONFDIR (IDENTITYDIR) as the path with environment references expanded and cleaned.
BindOpt ConfDir(std::string_view path);
BindOpt IdentityDir(std::string_view path);
BindOpt SetupMode(bool setup);
BindOpt DevDefaults(bool dev);

// Registers --defaults on the command's persistent flags with DefaultsType() as its default and
// returns the matching option. The flag refuses a value other than dev or release (any case)
// with "unsupported defaults value %q", so the parser reports it as a bad flag value.
BindOpt DefaultsFlag(flags::Command& cmd);
// As DefaultsFlag, for a given early value: the error instead of exiting.
Result<BindOpt> DefaultsOption(std::string_view early, bool release_build);

// "CertPath" -> "cert_path", "RevocationDBURL" -> "revocation_dburl", "CA" -> "ca".
std::string SnakeCase(std::string_view name);
// The default text for a field (see the header comment), or a tag error naming the flag.
Result<std::string> GetDefault(const Tags& tags, bool dev, std::string_view flag_name);

// Prints a start-up fault on standard error and exits with status 1.
[[noreturn]] void StopAtStartup(const Error& err);

// Whether development defaults apply when no option says otherwise: not a release build.
bool DevByDefault();

namespace bind_detail {

template <typename T>
struct IsRecordArray : std::false_type {};
template <Record R, size_t N>
struct IsRecordArray<std::array<R, N>> : std::true_type {};

struct State {
  flags::FlagSet& fs;
  const Vars& vars;
  bool setup_mode;
  bool dev;
  Error err;
};

// The default text of a field (GetDefault), with $NAME references expanded when `expand`.
Result<std::string> DefaultText(const State& st, const std::string& name, const Tags& tags,
                                bool expand);

// Parses a leaf default into *p and registers the flag; returns the flag or an error. Texts
// expand their defaults; lists ignore theirs (empty).
template <flags::LeafType T>
Result<flags::Flag*> AddLeaf(State& st, T* p, const std::string& name, const Tags& tags) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return st.fs.Var(p, name, T{}, tags.Get("help").value_or(""));
  } else {
    auto def = DefaultText(st, name, tags, std::is_same_v<T, std::string>);
    if (!def) return Fail(def.error());
    auto v = flags::Leaf<T>::Parse(*def);
    if (!v) return Fail(Error::New("invalid default value for %s: %#v", name, *def));
    return st.fs.Var(p, name, std::move(*v), tags.Get("help").value_or(""));
  }
}
// Annotations and visibility of a registered flag.
Error Finish(State& st, flags::Flag* f, bool setup_only, const Tags& tags);
// "name.0N." prefixes for array elements.
std::string ElementPrefix(const std::string& name, size_t index, size_t count);

struct Visitor {
  State& st;
  std::string prefix;
  bool setup_marker;

  template <typename T>
  void operator()(std::string_view field, T& value, std::string_view tag_text) {
    if (st.err) return;
    Tags tags(tag_text);
    std::string name = SnakeCase(field);
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    if (!tags.Switch("noprefix")) name = prefix + name;
    if (tags.Switch("internal")) return;
    bool setup_only = tags.Switch("setup") || setup_marker;
    if (setup_only && !st.setup_mode) return;

    if constexpr (FlagValue<T>) {
      auto def = GetDefault(tags, st.dev, name);
      if (!def) {
        st.err = def.error();
        return;
      }
      if (Error e = value.Set(*def)) {
        st.err = Error::New("invalid default value for %s: %#v, %v", name, *def, e);
        return;
      }
      flags::Flag* f = st.fs.Add(std::make_unique<flags::CustomValue<T>>(&value), name,
                                 tags.Get("help").value_or(""));
      st.err = Finish(st, f, setup_only, tags);
    } else if constexpr (IsRecordArray<T>::value) {
      for (size_t j = 0; j < value.size(); j++) {
        Visitor child{st, ElementPrefix(name, j, value.size()), true};
        value[j].visit(child);
      }
    } else if constexpr (Record<T>) {
      Visitor child{st, tags.Switch("embedded") ? prefix : name + ".", setup_only};
      value.visit(child);
    } else {
      static_assert(flags::LeafType<T>, "invalid field type for a configuration record");
      auto f = AddLeaf(st, &value, name, tags);
      if (!f) {
        st.err = f.error();
        return;
      }
      st.err = Finish(st, *f, setup_only, tags);
    }
  }
};

}  // namespace bind_detail

// Binds the record to the flag set with the options; a tag fault is returned.
template <Record R>
Error TryBind(flags::FlagSet& fs, R& record, const std::vector<BindOpt>& opts = {}) {
  Vars vars;
  bool dev = DevByDefault();
  bool setup = false;
  for (const BindOpt& o : opts) {
    if (o.varfn) o.varfn(vars);
    if (o.is_dev) dev = *o.is_dev;
    if (o.is_setup) setup = *o.is_setup;
  }
  bind_detail::State st{fs, vars, setup, dev, {}};
  bind_detail::Visitor v{st, "", false};
  record.visit(v);
  return st.err;
}

// Binds as TryBind; a tag fault is printed on standard error and stops the program (status 1).
template <Record R>
void Bind(flags::FlagSet& fs, R& record, const std::vector<BindOpt>& opts = {}) {
  if (Error err = TryBind(fs, record, opts)) StopAtStartup(err);
}

}  // namespace moxel::config
