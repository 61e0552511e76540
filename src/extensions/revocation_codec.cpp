// The byte encoding of a Revocation.
//
// The encoding is a stream of two length-prefixed messages: a description of the record type
// and the record's value. Integers are written as a single byte below 128, else as the negated
// count of the big-endian bytes that follow and those bytes; signed integers are folded onto
// unsigned ones (n*2 for n >= 0, (-n-1)*2+1 for n < 0); byte strings are a length and the bytes.
// A record is a list of (field number delta, value) pairs ending in a zero byte; fields that
// are zero or empty are left out.
//
// The writer always emits the same type description. The reader parses it rather than
// matching it byte for byte: it learns the type number and which field number carries which
// of the three fields, so any writer of the format that numbers the type differently or lists
// the fields in another order is understood.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "extensions/errors.h"
#include "extensions/revocation.h"

namespace moxel::extensions {
namespace {

// Wire numbers of the predeclared types that a record field may have.
constexpr int64_t kBoolType = 1;
constexpr int64_t kIntType = 2;
constexpr int64_t kUintType = 3;
constexpr int64_t kFloatType = 4;
constexpr int64_t kBytesType = 5;
constexpr int64_t kStringType = 6;

// The type number this writer gives the record.
constexpr int64_t kRevocationType = 65;

void PutUint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  while (v != 0) {
    buf[n++] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  out.push_back(static_cast<uint8_t>(-n));
  while (n > 0) out.push_back(buf[--n]);
}

uint64_t FoldSigned(int64_t n) {
  if (n >= 0) return static_cast<uint64_t>(n) << 1;
  return (~static_cast<uint64_t>(n) << 1) | 1;
}

int64_t UnfoldSigned(uint64_t u) {
  if ((u & 1) == 0) return static_cast<int64_t>(u >> 1);
  return static_cast<int64_t>(~(u >> 1));
}

void PutInt(std::vector<uint8_t>& out, int64_t n) { PutUint(out, FoldSigned(n)); }

void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  PutUint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void PutText(std::vector<uint8_t>& out, std::string_view s) {
  PutUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Appends a message: its length, then the body.
void PutMessage(std::vector<uint8_t>& out, const std::vector<uint8_t>& body) {
  PutUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> TypeDescription() {
  std::vector<uint8_t> b;
  PutInt(b, -kRevocationType);
  PutUint(b, 3);  // field 2 of the type description: a record type
  PutUint(b, 1);  // field 0 of the record type: its common part
  PutUint(b, 1);  // name
  PutText(b, "Revocation");
  PutUint(b, 1);  // type number
  PutInt(b, kRevocationType);
  b.push_back(0);
  PutUint(b, 1);  // field 1 of the record type: the field list
  struct Field {
    std::string_view name;
    int64_t type;
  };
  constexpr Field kFields[] = {
      {"Timestamp", kIntType}, {"KeyHash", kBytesType}, {"Signature", kBytesType}};
  PutUint(b, std::size(kFields));
  for (const Field& f : kFields) {
    PutUint(b, 1);
    PutText(b, f.name);
    PutUint(b, 1);
    PutInt(b, f.type);
    b.push_back(0);
  }
  b.push_back(0);  // end of the record type
  b.push_back(0);  // end of the type description
  return b;
}

// A bounded cursor: every read checks what is left and fails instead of reading further.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t Left() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }

  std::optional<uint64_t> Uint() {
    if (Empty()) return std::nullopt;
    uint8_t b = data_[pos_++];
    if (b < 0x80) return b;
    size_t n = static_cast<uint8_t>(-b);
    if (n > 8 || n > Left()) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  std::optional<int64_t> Int() {
    auto u = Uint();
    if (!u) return std::nullopt;
    return UnfoldSigned(*u);
  }

  // A length-prefixed string of bytes.
  std::optional<std::span<const uint8_t>> Bytes() {
    auto n = Uint();
    if (!n || *n > Left()) return std::nullopt;
    return Take(static_cast<size_t>(*n));
  }

  // The next n bytes, which the caller has checked are there.
  std::span<const uint8_t> Take(size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // The body of the next message, as its own reader.
  std::optional<Reader> Message() {
    auto n = Uint();
    if (!n || *n == 0 || *n > Left()) return std::nullopt;
    return Reader(Take(static_cast<size_t>(*n)));
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

moxel::Error Garbled(std::string_view what) {
  return Error.New("malformed revocation encoding: %s", what);
}

// Walks the (delta, value) pairs of one record. Next() gives the next field number, or -1 at
// the closing zero byte; field numbers only grow and stay below `count`.
class FieldWalker {
 public:
  FieldWalker(Reader& r, int64_t count) : r_(r), count_(count) {}

  std::optional<int64_t> Next() {
    auto delta = r_.Uint();
    if (!delta) return std::nullopt;
    if (*delta == 0) return -1;
    if (*delta > static_cast<uint64_t>(count_ - 1 - field_)) return std::nullopt;
    field_ += static_cast<int64_t>(*delta);
    return field_;
  }

 private:
  Reader& r_;
  int64_t count_;
  int64_t field_ = -1;
};

struct FieldLayout {
  std::string name;
  int64_t type = 0;
};

struct TypeLayout {
  int64_t id = 0;
  std::vector<FieldLayout> fields;
};

// Reads a field description {Name string; Id int}.
moxel::Error ReadFieldType(Reader& r, FieldLayout& f) {
  FieldWalker w(r, 2);
  for (;;) {
    auto field = w.Next();
    if (!field) return Garbled("bad field description");
    if (*field < 0) return {};
    if (*field == 0) {
      auto name = r.Bytes();
      if (!name) return Garbled("bad field name");
      f.name.assign(name->begin(), name->end());
    } else {
      auto id = r.Int();
      if (!id) return Garbled("bad field type");
      f.type = *id;
    }
  }
}

// Reads the common part of a type {Name string; Id int}.
moxel::Error ReadCommonType(Reader& r, int64_t& id) {
  FieldWalker w(r, 2);
  for (;;) {
    auto field = w.Next();
    if (!field) return Garbled("bad type name");
    if (*field < 0) return {};
    if (*field == 0) {
      if (!r.Bytes()) return Garbled("bad type name");
    } else {
      auto v = r.Int();
      if (!v) return Garbled("bad type number");
      id = *v;
    }
  }
}

// Reads a record type {CommonType; Field []fieldType}.
moxel::Error ReadStructType(Reader& r, TypeLayout& t) {
  FieldWalker w(r, 2);
  for (;;) {
    auto field = w.Next();
    if (!field) return Garbled("bad record type");
    if (*field < 0) return {};
    if (*field == 0) {
      if (auto err = ReadCommonType(r, t.id)) return err;
      continue;
    }
    auto count = r.Uint();
    // Each field description takes at least one byte.
    if (!count || *count > r.Left()) return Garbled("bad field list");
    t.fields.resize(static_cast<size_t>(*count));
    for (FieldLayout& f : t.fields) {
      if (auto err = ReadFieldType(r, f)) return err;
    }
  }
}

// Reads the body of a type-description message whose type number was -id. Only a record type
// (field 2 of the description) can describe a Revocation.
moxel::Error ReadTypeDescription(Reader& r, int64_t id, TypeLayout& t) {
  constexpr int64_t kDescriptionFields = 8;
  constexpr int64_t kStructCase = 2;
  FieldWalker w(r, kDescriptionFields);
  bool seen = false;
  for (;;) {
    auto field = w.Next();
    if (!field) return Garbled("bad type description");
    if (*field < 0) break;
    if (*field != kStructCase || seen) return Garbled("type description is not a record");
    seen = true;
    if (auto err = ReadStructType(r, t)) return err;
  }
  if (!seen) return Garbled("type description is not a record");
  if (t.id != id) return Garbled("type numbers do not match");
  return {};
}

// Skips one value of a predeclared type.
bool SkipValue(Reader& r, int64_t type) {
  switch (type) {
    case kBoolType:
    case kIntType:
    case kUintType:
    case kFloatType:
      return r.Uint().has_value();
    case kBytesType:
    case kStringType:
      return r.Bytes().has_value();
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<uint8_t>> Revocation::Marshal() const {
  std::vector<uint8_t> out;
  PutMessage(out, TypeDescription());

  std::vector<uint8_t> value;
  PutInt(value, kRevocationType);
  int64_t last = -1;
  auto field = [&](int64_t n) {
    PutUint(value, static_cast<uint64_t>(n - last));
    last = n;
  };
  if (Timestamp != 0) {
    field(0);
    PutInt(value, Timestamp);
  }
  if (!KeyHash.empty()) {
    field(1);
    PutBytes(value, KeyHash);
  }
  if (!Signature.empty()) {
    field(2);
    PutBytes(value, Signature);
  }
  value.push_back(0);
  PutMessage(out, value);
  return out;
}

moxel::Error Revocation::Unmarshal(std::span<const uint8_t> data) {
  Reader stream(data);

  auto desc = stream.Message();
  if (!desc) return Garbled("missing type description");
  auto desc_id = desc->Int();
  if (!desc_id || *desc_id >= 0 || *desc_id == std::numeric_limits<int64_t>::min()) {
    return Garbled("missing type description");
  }
  TypeLayout layout;
  if (auto err = ReadTypeDescription(*desc, -*desc_id, layout)) return err;

  auto value = stream.Message();
  if (!value) return Garbled("missing value");
  auto value_id = value->Int();
  if (!value_id || *value_id != layout.id) return Garbled("value of an undescribed type");

  Revocation rev;
  FieldWalker w(*value, static_cast<int64_t>(layout.fields.size()));
  for (;;) {
    auto field = w.Next();
    if (!field) return Garbled("bad field");
    if (*field < 0) break;
    const FieldLayout& f = layout.fields[static_cast<size_t>(*field)];
    std::vector<uint8_t>* target = nullptr;
    if (f.name == "Timestamp" && f.type == kIntType) {
      auto t = value->Int();
      if (!t) return Garbled("bad timestamp");
      rev.Timestamp = *t;
      continue;
    }
    if (f.name == "KeyHash" && f.type == kBytesType) target = &rev.KeyHash;
    if (f.name == "Signature" && f.type == kBytesType) target = &rev.Signature;
    if (target == nullptr) {
      if (f.name == "Timestamp" || f.name == "KeyHash" || f.name == "Signature") {
        return Garbled(Format("field %s has the wrong type", f.name));
      }
      if (!SkipValue(*value, f.type)) return Garbled("unreadable extra field");
      continue;
    }
    auto b = value->Bytes();
    if (!b) return Garbled("bad byte string");
    target->assign(b->begin(), b->end());
  }
  *this = std::move(rev);
  return {};
}

}  // namespace moxel::extensions
