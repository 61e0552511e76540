// Flag values: typed storage that parses itself from text and prints itself.
//
// A Value points at storage owned elsewhere (a field of a configuration record, a module's
// static setting); setting the value writes straight into that storage. The leaf types and
// their text rules, which defaults and configuration values follow too, are flags/leaf.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tags.h"
#include "flags/leaf.h"

namespace moxel::flags {

class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Type name shown in help: "string", "bool", "duration", "int", "uint64", ...
  virtual std::string Type() const = 0;
  // Boolean flags take no separate value word: "--name" alone means true.
  virtual bool IsBool() const { return false; }
  // Replaces the value by the items of a list, each taken whole (an item may hold a comma).
  // Only list values take a list; the others refuse it.
  virtual Error SetList(const std::vector<std::string>& items);
  // The storage the value writes into, when it is a T; nullptr for storage of another type.
  template <typename T>
  const T* Target() const {
    return static_cast<const T*>(Storage(typeid(T)));
  }

 protected:
  // The storage, when its type is `type`; else nullptr.
  virtual const void* Storage(const std::type_info& type) const = 0;
};

// A value over storage of a leaf type (flags/leaf.h): it parses and prints itself as the table
// says. Lists have a value of their own (NewValue below).
template <LeafType T>
class LeafValue : public Value {
 public:
  explicit LeafValue(T* p) : p_(p) {}
  Error Set(std::string_view text) override {
    auto v = Leaf<T>::Parse(text);
    if (!v) return v.error();
    *p_ = std::move(*v);
    return {};
  }
  std::string String() const override { return Leaf<T>::Text(*p_); }
  std::string Type() const override { return std::string(Leaf<T>::kName); }
  bool IsBool() const override { return std::is_same_v<T, bool>; }

 protected:
  const void* Storage(const std::type_info& type) const override {
    return type == typeid(T) ? p_ : nullptr;
  }

 private:
  T* p_;
};

// A value over storage of a leaf type.
template <LeafType T>
std::unique_ptr<Value> NewValue(T* p) {
  return std::make_unique<LeafValue<T>>(p);
}
// A list: comma-separated texts, where the first Set replaces the default and later ones
// append; SetList replaces the items.
std::unique_ptr<Value> NewValue(std::vector<std::string>* p);

// A value over a custom type with Set/String/Type members (see base/tags.h).
template <FlagValue T>
class CustomValue : public Value {
 public:
  explicit CustomValue(T* p) : p_(p) {}
  Error Set(std::string_view text) override { return p_->Set(text); }
  std::string String() const override { return p_->String(); }
  std::string Type() const override { return p_->Type(); }

 protected:
  const void* Storage(const std::type_info& type) const override {
    return type == typeid(T) ? p_ : nullptr;
  }

 private:
  T* p_;
};

}  // namespace moxel::flags
