// Flag values: typed storage that parses itself from text and prints itself.
//
// A Value points at storage owned elsewhere (a field of a configuration record, a module's
// static setting); setting the value writes straight into that storage. The parse functions are
// also used for defaults given as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/tags.h"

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

// Text parsers with the rules of flag values and defaults.
// Booleans: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);
// Integers with the base taken from the prefix: 0x hexadecimal, 0o or 0 octal, 0b binary, else
// decimal; an optional sign for signed values; `bits` limits the range (64 or 32).
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
Result<double> ParseFloat(std::string_view text);

// Values over storage of each supported type.
std::unique_ptr<Value> NewValue(bool* p);
std::unique_ptr<Value> NewValue(int* p);
std::unique_ptr<Value> NewValue(int64_t* p);
std::unique_ptr<Value> NewValue(unsigned* p);
std::unique_ptr<Value> NewValue(uint64_t* p);
std::unique_ptr<Value> NewValue(double* p);
std::unique_ptr<Value> NewValue(Duration* p);
std::unique_ptr<Value> NewValue(std::string* p);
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
