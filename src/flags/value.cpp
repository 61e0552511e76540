#include "flags/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace moxel::flags {
namespace {

Error Syntax() { return Error::Msg("invalid syntax"); }
Error Range() { return Error::Msg("value out of range"); }

// Magnitude of an unsigned number with a base prefix; no sign.
Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return Fail(Syntax());
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return Fail(Syntax());
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return Fail(Syntax());
    }
    if (d >= base) return Fail(Syntax());
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return Fail(Range());
  return v;
}

template <typename T>
class Typed : public Value {
 public:
  explicit Typed(T* p) : p_(p) {}

 protected:
  const void* Storage(const std::type_info& type) const override {
    return type == typeid(T) ? p_ : nullptr;
  }
  T* p_;
};

class BoolValue : public Typed<bool> {
 public:
  using Typed::Typed;
  Error Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool IsBool() const override { return true; }
};

template <typename T>
class SignedValue : public Typed<T> {
 public:
  using Typed<T>::Typed;
  Error Set(std::string_view text) override {
    auto v = ParseInt(text, sizeof(T) * 8);
    if (!v) return v.error();
    *this->p_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*this->p_); }
  std::string Type() const override { return sizeof(T) == 8 ? "int64" : "int"; }
};

template <typename T>
class UnsignedValue : public Typed<T> {
 public:
  using Typed<T>::Typed;
  Error Set(std::string_view text) override {
    auto v = ParseUint(text, sizeof(T) * 8);
    if (!v) return v.error();
    *this->p_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*this->p_); }
  std::string Type() const override { return sizeof(T) == 8 ? "uint64" : "uint"; }
};

class FloatValue : public Typed<double> {
 public:
  using Typed::Typed;
  Error Set(std::string_view text) override {
    auto v = ParseFloat(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return Format("%g", *p_); }
  std::string Type() const override { return "float64"; }
};

class DurationValue : public Typed<Duration> {
 public:
  using Typed::Typed;
  Error Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }
};

class StringValue : public Typed<std::string> {
 public:
  using Typed::Typed;
  Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }
};

// Comma-separated texts; the first Set replaces the default, later ones append.
class StringListValue : public Typed<std::vector<std::string>> {
 public:
  using Typed::Typed;
  Error Set(std::string_view text) override {
    if (!changed_) p_->clear();
    changed_ = true;
    while (true) {
      size_t comma = text.find(',');
      p_->emplace_back(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    return {};
  }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < p_->size(); i++) {
      if (i > 0) out += ",";
      out += (*p_)[i];
    }
    return out + "]";
  }
  std::string Type() const override { return "strings"; }
  Error SetList(const std::vector<std::string>& items) override {
    *p_ = items;
    changed_ = true;
    return {};
  }

 private:
  bool changed_ = false;
};

}  // namespace

Error Value::SetList(const std::vector<std::string>&) {
  return Error::New("a list where one %s is expected", Type());
}

Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return Fail(Syntax());
}

Result<int64_t> ParseInt(std::string_view text, int bits) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  auto mag = ParseMagnitude(text);
  if (!mag) return Fail(mag.error());
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  if (neg ? *mag > limit : *mag >= limit) return Fail(Range());
  if (neg) return static_cast<int64_t>(0 - *mag);
  return static_cast<int64_t>(*mag);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return Fail(Syntax());
  auto mag = ParseMagnitude(text);
  if (!mag) return Fail(mag.error());
  if (bits < 64 && *mag >= (uint64_t{1} << bits)) return Fail(Range());
  return *mag;
}

Result<double> ParseFloat(std::string_view text) {
  std::string s(text);
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return Fail(Syntax());
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Fail(Syntax());
  if (errno == ERANGE && std::isinf(v)) return Fail(Range());
  return v;
}

std::unique_ptr<Value> NewValue(bool* p) { return std::make_unique<BoolValue>(p); }
std::unique_ptr<Value> NewValue(int* p) { return std::make_unique<SignedValue<int>>(p); }
std::unique_ptr<Value> NewValue(int64_t* p) { return std::make_unique<SignedValue<int64_t>>(p); }
std::unique_ptr<Value> NewValue(unsigned* p) {
  return std::make_unique<UnsignedValue<unsigned>>(p);
}
std::unique_ptr<Value> NewValue(uint64_t* p) {
  return std::make_unique<UnsignedValue<uint64_t>>(p);
}
std::unique_ptr<Value> NewValue(double* p) { return std::make_unique<FloatValue>(p); }
std::unique_ptr<Value> NewValue(Duration* p) { return std::make_unique<DurationValue>(p); }
std::unique_ptr<Value> NewValue(std::string* p) { return std::make_unique<StringValue>(p); }
std::unique_ptr<Value> NewValue(std::vector<std::string>* p) {
  return std::make_unique<StringListValue>(p);
}

}  // namespace moxel::flags
