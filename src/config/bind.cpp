#include "config/bind.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/early.h"
#include "config/expand.h"
#include "flags/docs.h"
#include "fpath/path.h"
#include "version/build.h"

namespace moxel::config {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }

// The path is expanded and cleaned here, once, so later changes to the environment do not reach
// the option. Applying it assigns the variable, so a later option for the same name replaces the
// value.
BindOpt DirOption(std::string var, std::string_view path) {
  std::string dir = fpath::CleanPath(ExpandEnv(path));
  BindOpt opt;
  opt.varfn = [var = std::move(var), dir](Vars& vars) { vars[var] = dir; };
  return opt;
}

}  // namespace

// An underscore goes between a lower-case and an upper-case letter, and before the last capital of
// a run when a lower-case letter follows it. "IDToken" becomes "id_token", because D is followed
// by "To"; in "DBURL" no lower-case letter follows, so the run stays whole.
std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); i++) {
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))));
    if (i + 1 >= name.size()) continue;
    if (Lower(name[i]) && Upper(name[i + 1])) {
      out.push_back('_');
    } else if (i + 2 < name.size() && Upper(name[i]) && Upper(name[i + 1]) && Lower(name[i + 2])) {
      out.push_back('_');
    }
  }
  return out;
}

Result<std::string> GetDefault(const Tags& tags, bool dev, std::string_view flag_name) {
  std::string_view preferred = dev ? "devDefault" : "releaseDefault";
  std::string_view opposite = dev ? "releaseDefault" : "devDefault";
  auto pref = tags.Get(preferred);
  bool has_opposite = tags.Has(opposite);
  if (pref) {
    if (!has_opposite) {
      return Fail(Error::New("%q defined but %q missing for %v", preferred, opposite, flag_name));
    }
    if (tags.Has("default")) {
      return Fail(
          Error::New("%q defined along with %q fallback for %v", preferred, "default", flag_name));
    }
    return *pref;
  }
  if (has_opposite) {
    return Fail(Error::New("%q missing but %q defined for %v", preferred, opposite, flag_name));
  }
  // A field with none of the three default tags gets an empty text, not an error.
  return tags.Get("default").value_or("");
}

bool DevByDefault() { return !version::Build().Release; }

BindOpt ConfDir(std::string_view path) { return DirOption("CONFDIR", path); }
BindOpt IdentityDir(std::string_view path) { return DirOption("IDENTITYDIR", path); }
BindOpt SetupMode(bool setup) {
  BindOpt opt;
  opt.is_setup = setup;
  return opt;
}
// Leaves is_setup empty, so TryBind keeps the setup mode chosen by other options.
BindOpt DevDefaults(bool dev) {
  BindOpt opt;
  opt.is_dev = dev;
  return opt;
}

Result<BindOpt> DefaultsOption(std::string_view early, bool release_build) {
  std::string type = DefaultsTypeFor(early, release_build);
  if (type == "dev") return DevDefaults(true);
  if (type == "release") return DevDefaults(false);
  return Fail(Error::New("unsupported defaults value %q", early));
}

namespace {

// The parsed --defaults value. Only the early scan decides which set applies, but the parser
// checks every occurrence, so a value that names no set is reported like any bad flag value
// ("Error:", the usage, status 2) instead of stopping the program before it can say so.
struct DefaultsValue {
  std::string text;
  Error Set(std::string_view v) {
    if (auto opt = DefaultsOption(v, false); !opt) return opt.error();
    text = v;
    return {};
  }
  std::string String() const { return text; }
  std::string Type() const { return "string"; }
};

}  // namespace

BindOpt DefaultsFlag(flags::Command& cmd) {
  static DefaultsValue parsed{DefaultsType()};
  cmd.PersistentFlags()
      .Add(std::make_unique<flags::CustomValue<DefaultsValue>>(&parsed), "defaults",
           "determines which set of configuration defaults to use. can either be 'dev' or "
           "'release'")
      ->annotations[std::string(flags::kValuesAnnotation)] = {"dev", "release"};
  // An unsupported early value fails the parse. Should the parser take that word for something
  // else (the value of another flag), anything but "release" means development defaults, as it
  // does for the process-wide flags.
  auto opt = DefaultsOption(FindFlagEarly("defaults"), version::Build().Release);
  return opt ? *opt : DevDefaults(DefaultsType() != "release");
}

void StopAtStartup(const Error& err) {
  std::fprintf(stderr, "%s\n", err.String().c_str());
  std::exit(1);
}

namespace bind_detail {

Result<std::string> DefaultText(const State& st, const std::string& name, const Tags& tags,
                                bool expand) {
  auto def = GetDefault(tags, st.dev, name);
  if (!def || !expand) return def;
  const Vars& vars = st.vars;
  return Expand(*def, [&vars](std::string_view var) {
    auto it = vars.find(var);
    return it == vars.end() ? std::string() : it->second;
  });
}

// setup_only comes from the visitor and may be inherited from an enclosing record, so a field can
// be annotated "setup" without carrying that tag. "user" and "hidden" count only on the field
// itself.
Error Finish(State& st, flags::Flag* f, bool setup_only, const Tags& tags) {
  if (setup_only) f->annotations["setup"] = {"true"};
  if (tags.Switch("user")) f->annotations["user"] = {"true"};
  if (tags.Switch("hidden")) {
    if (Error e = st.fs.MarkHidden(f->name)) {
      return Error::New("mark hidden failed %s: %v", f->name, e);
    }
  }
  return {};
}

// The index is padded to the width of the count, not of the highest index: 10 elements give
// "name.00." to "name.09.", 3 give "name.0." to "name.2.".
std::string ElementPrefix(const std::string& name, size_t index, size_t count) {
  std::string num = std::to_string(index);
  size_t digits = std::to_string(count).size();
  if (num.size() < digits) num.insert(0, digits - num.size(), '0');
  return name + "." + num + ".";
}

}  // namespace bind_detail
}  // namespace moxel::config
