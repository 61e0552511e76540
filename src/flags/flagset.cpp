/*
 * Keeps named flags in registration order with an index by name, changes them by name and formats
 * them as aligned help lines. Add records the default's text and takes over the Value; Set,
 * MarkHidden and SetAnnotation then find the flag through Lookup and return an error for an
 * unknown name. FlagUsages prints the recorded default, so help still shows it after Set has
 * changed the storage.
 */
#include "flags/flagset.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace moxel::flags {

Flag* FlagSet::Add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (by_name_.contains(name)) {
    std::fprintf(stderr, "flag redefined: %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(1);
  }
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = usage;
  // Taken here, before a later Set can change the storage and before the move below empties value.
  f->def_value = value->String();
  f->value = std::move(value);
  Flag* raw = f.get();
  flags_.push_back(std::move(f));
  // The index points at the heap record, not at a slot of flags_, so its pointers stay good when
  // the vector grows.
  by_name_.emplace(raw->name, raw);
  return raw;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New("no such flag -%s", name);
  // A refused text returns here, so it does not mark the flag as changed.
  if (Error err = f->value->Set(text)) return err;
  f->changed = true;
  return {};
}

Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New("flag %q does not exist", name);
  f->hidden = true;
  return {};
}

Error FlagSet::SetAnnotation(std::string_view name, std::string_view key,
                             std::vector<std::string> values) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error::New("no such flag -%s", name);
  f->annotations[std::string(key)] = std::move(values);
  return {};
}

// The set is built on the first call, so static registrations in different source files find it
// ready in whatever order they run.
FlagSet& ProcessFlags() {
  static FlagSet* set = new FlagSet();  // Never destroyed: registrations may outlive main.
  return *set;
}

namespace {

// Defaults that equal the type's zero value are not shown. For text, only the empty text is
// the zero value: a text default of "0" or "false" is shown like any other.
bool IsZeroDefault(const Flag& f) {
  const std::string& d = f.def_value;
  if (d.empty()) return true;
  if (f.value != nullptr && f.value->Type() == "string") return false;
  return d == "false" || d == "0" || d == "0s" || d == "[]";
}

}  // namespace

std::string FlagUsages(std::vector<const Flag*> flags, std::string_view help_for) {
  std::erase_if(flags, [](const Flag* f) { return f->hidden; });
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string name;
    std::string left;
    std::string right;
  };
  std::vector<Line> lines;
  if (!help_for.empty()) {
    lines.push_back({"help", "  -h, --help", "help for " + std::string(help_for)});
  }
  for (const Flag* f : flags) {
    Line l{f->name, "      --" + f->name, f->usage};
    if (!f->value->IsBool()) l.left += " " + f->value->Type();
    if (!IsZeroDefault(*f)) {
      l.right += f->value->Type() == "string" ? Format(" (default %q)", f->def_value)
                                              : Format(" (default %s)", f->def_value);
    }
    lines.push_back(std::move(l));
  }
  // The help line was added first and has to be sorted in among the flags: after "debug", before
  // "name".
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.name < b.name; });
  size_t width = 0;
  for (const Line& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const Line& l : lines) {
    out += l.left;
    if (!l.right.empty()) {
      // With a longest left part of 19 characters, the 12 of the help line get 19 - 12 + 3 = 10
      // spaces.
      out.append(width - l.left.size() + 3, ' ');
      out += l.right;
    }
    out += '\n';
  }
  return out;
}

}  // namespace moxel::flags
