/*
 * Pins the byte format of a Revocation record and the rules for reading it back. Expected streams
 * are put together by hand with Cat, Text and Filled, so Marshal is held to fixed bytes and not
 * merely to what Unmarshal accepts. A stream is a 65-byte type description followed by one value
 * message, and several tests address bytes by their offset in that layout. TBSBytes is tested
 * apart, because it hashes the timestamp in a different, fixed-size form.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "extensions/errors.h"
#include "extensions/revocation.h"

namespace moxel::extensions {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Values count up from first and wrap after 255. Neighbouring bytes differ, so a shifted or
// shortened copy of a field shows up in a comparison.
Bytes Filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The type description every encoding starts with, written out by hand.
const Bytes kTypeDescription = Cat({
    {0x40, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x0A},
    Text("Revocation"),
    {0x01, 0xFF, 0x82, 0x00, 0x01, 0x03, 0x01, 0x09},
    Text("Timestamp"),
    {0x01, 0x04, 0x00, 0x01, 0x07},
    Text("KeyHash"),
    {0x01, 0x0A, 0x00, 0x01, 0x09},
    Text("Signature"),
    {0x01, 0x0A, 0x00, 0x00, 0x00},
});

Revocation Example() {
  Revocation r;
  r.Timestamp = 1564085696;
  r.KeyHash = Filled(32, 0x10);
  r.Signature = Filled(71, 0x80);
  return r;
}

TEST(RevocationCodec, ExampleEncodesToKnownBytes) {
  Revocation r = Example();
  auto enc = r.Marshal();
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(kTypeDescription.size(), 65u);
  // 0x74 is 116, the number of bytes after the length itself. The timestamp is folded to 2 *
  // 1564085696 = 0xBA741B80, and 0xFC announces four bytes, highest first. The 0x01 before a field
  // steps to the next one, 0x20 and 0x47 are the lengths 32 and 71, and the last 0x00 ends the
  // record.
  Bytes want = Cat({kTypeDescription,
                    {0x74, 0xFF, 0x82, 0x01, 0xFC, 0xBA, 0x74, 0x1B, 0x80, 0x01, 0x20},
                    r.KeyHash,
                    {0x01, 0x47},
                    r.Signature,
                    {0x00}});
  EXPECT_EQ(enc->size(), 65u + 117u);
  EXPECT_EQ(*enc, want);

  Revocation back;
  // The second Unmarshal is evaluated only if the assertion fails, to fetch the error text.
  ASSERT_FALSE(back.Unmarshal(*enc)) << back.Unmarshal(*enc).String();
  EXPECT_EQ(back.Timestamp, r.Timestamp);
  EXPECT_EQ(back.KeyHash, r.KeyHash);
  EXPECT_EQ(back.Signature, r.Signature);
}

TEST(RevocationCodec, ZeroFieldsAreLeftOut) {
  Revocation r = Example();
  r.Timestamp = 0;
  auto enc = r.Marshal();
  ASSERT_TRUE(enc.has_value());
  Bytes value(enc->begin() + 65, enc->end());
  ASSERT_GE(value.size(), 5u);
  // Byte 0, the message length, is skipped. Without the timestamp the first step is 2 instead of
  // 1, which lands on KeyHash, and its length 0x20 follows at once.
  EXPECT_EQ(Bytes(value.begin() + 1, value.begin() + 5), (Bytes{0xFF, 0x82, 0x02, 0x20}));

  Revocation empty;
  enc = empty.Marshal();
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(Bytes(enc->begin() + 65, enc->end()), (Bytes{0x03, 0xFF, 0x82, 0x00}));
  // Starts from a filled record: fields absent from the stream must be reset to zero or empty, not
  // keep their earlier contents.
  Revocation back = Example();
  ASSERT_FALSE(back.Unmarshal(*enc));
  EXPECT_EQ(back.Timestamp, 0);
  EXPECT_TRUE(back.KeyHash.empty());
  EXPECT_TRUE(back.Signature.empty());
}

// The values sit around changes in the encoded size. 63 folds to 126 and fits one byte, while 64
// folds to 128 and -65 to 129, which need a length byte in front. The two limits fold to the top
// of the unsigned 64-bit range.
TEST(RevocationCodec, RoundTripsTimestamps) {
  for (int64_t t :
       {int64_t{1}, int64_t{-1}, int64_t{63}, int64_t{64}, int64_t{-65}, int64_t{1} << 40,
        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    Revocation r = Example();
    r.Timestamp = t;
    r.Signature = Filled(300, 1);  // a value message longer than 255 bytes
    auto enc = r.Marshal();
    ASSERT_TRUE(enc.has_value());
    Revocation back;
    ASSERT_FALSE(back.Unmarshal(*enc)) << t;
    EXPECT_EQ(back.Timestamp, t);
    EXPECT_EQ(back.Signature, r.Signature);
  }
}

// Streams of other writers of the same format: another type number, long-form lengths,
// fields listed in another order, bytes after the value.
TEST(RevocationCodec, ReadsOtherWritersOfTheFormat) {
  Bytes hash = Filled(32, 0x20);
  Bytes sig = Filled(3, 0x30);
  // Type 70 (FF 8C, description -70 = FF 8B), fields Signature, Timestamp, KeyHash.
  Bytes desc_body = Cat({{0xFF, 0x8B, 0x03, 0x01, 0x01, 0x03},
                         Text("Rev"),
                         {0x01, 0xFF, 0x8C, 0x00, 0x01, 0x03, 0x01, 0x09},
                         Text("Signature"),
                         {0x01, 0x0A, 0x00, 0x01, 0x09},
                         Text("Timestamp"),
                         {0x01, 0x04, 0x00, 0x01, 0x07},
                         Text("KeyHash"),
                         {0x01, 0x0A, 0x00, 0x00, 0x00}});
  // The signature is field 0, the timestamp (7, folded 14) field 1, the key hash field 2,
  // with the key hash length in the two-byte form.
  Bytes value_body =
      Cat({{0xFF, 0x8C, 0x01, 0x03}, sig, {0x01, 0x0E, 0x01, 0xFE, 0x00, 0x20}, hash, {0x00}});
  // The 57-byte description would fit a plain one-byte length, so the 0xFF prefix forces the long
  // form. The value body has 4 + 3 + 6 + 32 + 1 = 46 bytes and keeps the short form.
  Bytes stream = Cat({{0xFF, static_cast<uint8_t>(desc_body.size())},
                      desc_body,
                      {static_cast<uint8_t>(value_body.size())},
                      value_body,
                      {0xDE, 0xAD}});
  Revocation r;
  moxel::Error err = r.Unmarshal(stream);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(r.Timestamp, 7);
  EXPECT_EQ(r.KeyHash, hash);
  EXPECT_EQ(r.Signature, sig);
}

TEST(RevocationCodec, EveryTruncationFails) {
  auto enc = Example().Marshal();
  ASSERT_TRUE(enc.has_value());
  // n runs from 0 to 181. That includes the empty input and the cut at 65, where the description
  // is whole but the value is missing.
  for (size_t n = 0; n < enc->size(); ++n) {
    // Copy so that the sanitizer sees any read past the shortened input.
    Bytes cut(enc->begin(), enc->begin() + static_cast<ptrdiff_t>(n));
    Revocation r = Example();
    r.Timestamp = 99;
    moxel::Error err = r.Unmarshal(cut);
    ASSERT_TRUE(err) << "prefix of " << n << " bytes accepted";
    EXPECT_TRUE(Is(err, Error)) << err.String();
    EXPECT_EQ(r.Timestamp, 99) << "record changed by a failed read";
  }
}

TEST(RevocationCodec, GarbledInputsFail) {
  auto good = Example().Marshal();
  ASSERT_TRUE(good.has_value());
  // Changes one byte in a copy of a valid stream, so a case differs from accepted input in that
  // byte alone.
  auto with = [&](size_t at, uint8_t b) {
    Bytes c = *good;
    c[at] = b;
    return c;
  };
  struct Case {
    const char* name;
    Bytes input;
  };
  // Offsets follow the layout above: 0 is the description length, 1 starts its type number, and 35
  // holds the type of Timestamp. The value begins at 65, with its type number at 66 and 67, the
  // first field step at 68 and the key hash length at 75. A first step of 5 points past the three
  // fields, and a length of 127 exceeds the 106 bytes that remain.
  const Case cases[] = {
      {"positive description type", with(1, 0x02)},
      {"value of another type", with(67, 0x84)},
      {"description length past the end", with(0, 0xFF)},
      {"count byte too large", with(0, 0x80)},
      {"key hash longer than the message", with(75, 0x7F)},
      {"field delta past the last field", with(68, 0x05)},
      {"timestamp described as a byte string", with(35, 0x0A)},
      {"zero-length value message", Cat({kTypeDescription, {0x00}})},
      {"description of a non-record",
       Cat({{0x04, 0xFF, 0x81, 0x01, 0x00}, {0x03, 0xFF, 0x82, 0x00}})},
      {"huge field count",
       Cat({{0x0B, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x00, 0x01, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF}})},
  };
  for (const Case& c : cases) {
    Revocation r;
    moxel::Error err = r.Unmarshal(c.input);
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(err, Error)) << c.name << ": " << err.String();
  }
}

TEST(RevocationCodec, TBSBytesHashKeyHashAndTimestampBuffer) {
  Revocation r = Example();
  // The folded timestamp is stored in groups of seven bits, lowest first, and takes five bytes
  // here. The whole ten-byte buffer is hashed, zeros included, which gives 32 + 10 = 42 bytes.
  Bytes input = Cat({r.KeyHash, {0x80, 0xB7, 0xD0, 0xD3, 0x0B, 0, 0, 0, 0, 0}});
  ASSERT_EQ(input.size(), 42u);
  std::array<uint8_t, 32> want{};
  EVP_Digest(input.data(), input.size(), want.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(r.TBSBytes(), want);

  r.Timestamp = -1;  // zigzag of -1 is 1
  input = Cat({r.KeyHash, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  EVP_Digest(input.data(), input.size(), want.data(), nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(r.TBSBytes(), want);
}

}  // namespace
}  // namespace moxel::extensions
