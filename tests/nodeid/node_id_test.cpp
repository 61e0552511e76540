/*
 * Checks the 32-byte node ID: its difficulty, its Base58Check text, its ordering and its message,
 * JSON and column forms. Bytes 0 to 30 hold the hash and byte 31 the version. Difficulty and text
 * ignore the version byte, while equality, raw bytes and the zero check include it. Expected
 * values come from hand-built IDs and, for the text form, from a separate encoder in Python.
 */
#include "nodeid/node_id.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "nodeid/base58.h"
#include "nodeid/errors.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::nodeid {
namespace {

NodeID WithBytes(std::initializer_list<std::pair<size_t, uint8_t>> set) {
  std::array<uint8_t, 32> a{};
  for (auto [i, v] : set) a[i] = v;
  return NodeID(a);
}

NodeID RandomID() {
  std::array<uint8_t, 32> a;
  RAND_bytes(a.data(), 32);
  // The text form does not carry this byte and parsing sets it to 0, so a random value here would
  // make the round trip comparisons fail.
  a[31] = 0;
  return NodeID(a);
}

TEST(NodeID, Difficulty) {
  // Difficulty is the number of trailing zero bits, with byte 31 always taken as 8. With 0x40 in
  // byte 28, bytes 31 to 29 give 24 and the six low zero bits give 30 in all. 0x80 in byte 30
  // gives 8 + 7 = 15.
  struct Case {
    NodeID id;
    uint16_t want;
  } cases[] = {
      {WithBytes({{0, 0xff}, {29, 0x13}, {30, 0x01}}), 8},
      {WithBytes({{30, 0x01}, {31, 0xff}}), 8},
      {WithBytes({{30, 0x80}}), 15},
      {WithBytes({{28, 0x40}}), 30},
      {WithBytes({{0, 0x01}}), 8 * 31},
      {WithBytes({{0, 0x80}}), 8 * 31 + 7},
  };
  for (const auto& c : cases) {
    auto d = c.id.Difficulty();
    ASSERT_TRUE(d.has_value()) << c.id.String();
    EXPECT_EQ(*d, c.want) << Format("% x", c.id.Bytes());
  }
  // With no bit set in the hash there is nothing to stop the count, so this is an error even
  // though byte 31 is not zero.
  auto zero = WithBytes({{31, 0x07}}).Difficulty();
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(Is(zero.error(), ErrNodeID));
  EXPECT_EQ(
      zero.error().String(),
      "node ID error: difficulty matches id hash length: 32; hash (hex): 00 00 00 00 00 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07");
}

TEST(NodeID, UnknownVersionByteActsAsVersionZero) {
  NodeID a = WithBytes({{3, 0x99}, {30, 0x04}});
  NodeID b = WithBytes({{3, 0x99}, {30, 0x04}, {31, 7}});
  EXPECT_EQ(*a.Difficulty(), *b.Difficulty());
  EXPECT_EQ(b.Version().Number, 0);
  EXPECT_EQ(a.String(), b.String());
  EXPECT_NE(a, b);
}

TEST(NodeID, TextFormRoundTripsAndMatchesAnIndependentEncoder) {
  for (int i = 0; i < 200; i++) {
    NodeID id = RandomID();
    std::string text = id.String();
    // The encoded data starts with a zero prefix byte, and Base58 writes each leading zero byte as
    // '1'.
    EXPECT_EQ(text[0], '1');
    auto back = NodeIDFromString(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, id);
  }
  // Base58Check computed by a few lines of Python for a fixed ID.
  NodeID id = WithBytes({{0, 0x01}, {1, 0x02}, {15, 0xab}, {30, 0xfe}});
  // The script turns prefix, ID and checksum into one big number, which drops leading zero bytes,
  // so it counts them and puts a '1' in front for each.
  std::string py;
  ASSERT_EQ(testing::RunShell(
                "python3 -c \"import hashlib; p = bytes([0]) + bytes.fromhex('" +
                    Format("%x", id.Bytes()) +
                    "'); c = hashlib.sha256(hashlib.sha256(p).digest()).digest()[:4]; "
                    "n = int.from_bytes(p + c, 'big'); "
                    "a = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'; s = ''\n"
                    "while n: n, r = divmod(n, 58); s = a[r] + s\n"
                    "print('1' * (len(p + c) - len((p + c).lstrip(b'\\\\0'))) + s)\"",
                &py),
            0);
  EXPECT_EQ(id.String() + "\n", py);
}

TEST(NodeID, TextFormErrors) {
  NodeID id = RandomID();
  std::string text = id.String();
  // The replacement always differs from the old character and stays in the Base58 alphabet, so the
  // checksum is what fails, not the format.
  text.back() = text.back() == 'z' ? 'y' : 'z';
  auto bad = NodeIDFromString(text);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "node ID error: checksum error");

  // "111" decodes to three zero bytes, fewer than one prefix and four checksum bytes. "0OIl" has
  // only characters outside the alphabet and gives the same error.
  for (std::string_view t : {"", "1", "111", "0OIl"}) {
    auto short_input = NodeIDFromString(t);
    ASSERT_FALSE(short_input.has_value());
    EXPECT_EQ(short_input.error().String(),
              "node ID error: invalid format: version and/or checksum bytes missing")
        << t;
  }
  // A payload that is not 32 bytes.
  auto wrong_length = NodeIDFromString(CheckEncode(std::vector<uint8_t>(31, 1), 0));
  ASSERT_FALSE(wrong_length.has_value());
  EXPECT_EQ(wrong_length.error().String(),
            "node ID error: not enough bytes to make a node id; have 31, need 32");

  // An unknown prefix is accepted with version byte 0.
  std::vector<uint8_t> payload = id.Bytes();
  // The prefix is covered by the checksum, so the text is valid; 9 is simply not kept in the ID.
  auto unknown = NodeIDFromString(CheckEncode(payload, 9));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, id);
}

TEST(NodeID, BytesAndOrdering) {
  for (size_t n : {31, 33, 0}) {
    auto id = NodeIDFromBytes(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().String(),
              Format("node ID error: not enough bytes to make a node id; have %d, need 32", n));
  }
  std::vector<uint8_t> raw(32);
  raw[31] = 5;  // kept as is
  auto id = NodeIDFromBytes(raw);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Bytes(), raw);
  EXPECT_FALSE(id->IsZero());
  EXPECT_TRUE(NodeID().IsZero());

  // Byte 0 settles the order, so the larger version byte in a does not matter.
  NodeID a = WithBytes({{0, 1}, {31, 9}});
  NodeID b = WithBytes({{0, 2}});
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_FALSE(a.Less(a));
  // The first differing byte decides, whatever follows.
  EXPECT_TRUE(WithBytes({{5, 0xff}}).Less(WithBytes({{4, 1}})));
}

TEST(NodeID, MessageJSONAndColumnForms) {
  NodeID id = RandomID();
  // MarshalTo copies as much as fits, up to 32 bytes, and returns that count. A short buffer gets
  // a truncated ID and no error, so callers must compare the count with Size().
  std::array<uint8_t, 40> big{};
  EXPECT_EQ(id.MarshalTo(big), 32u);
  std::array<uint8_t, 10> small{};
  EXPECT_EQ(id.MarshalTo(small), 10u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), id.Array().begin()));
  EXPECT_EQ(NodeID::Size(), 32u);
  NodeID m;
  EXPECT_TRUE(m.Unmarshal(id.Marshal()).ok());
  EXPECT_EQ(m, id);

  std::string json = id.MarshalJSON();
  EXPECT_EQ(json, "\"" + id.String() + "\"");
  NodeID j;
  EXPECT_TRUE(j.UnmarshalJSON(json).ok());
  EXPECT_EQ(j, id);
  // The first two inputs are not JSON strings. The third is one, but too short for an ID, so its
  // error comes from the text parser.
  EXPECT_FALSE(j.UnmarshalJSON("12").ok());
  EXPECT_FALSE(j.UnmarshalJSON("\"abc").ok());
  EXPECT_EQ(j.UnmarshalJSON("\"111\"").String(),
            "node ID error: invalid format: version and/or checksum bytes missing");

  NodeID s;
  EXPECT_TRUE(s.Scan(id.Value()).ok());
  EXPECT_EQ(s, id);
  // Only bytes are accepted: the text form, an integer and a default source each give the same
  // error.
  for (const ScanSource& src : {ScanSource(id.String()), ScanSource(int64_t{1}), ScanSource()}) {
    Error err = s.Scan(src);
    EXPECT_EQ(err.String(), "node ID error: NodeID Scan expects []byte");
  }
  EXPECT_EQ(Format("%s", id), id.String());
}

TEST(NodeID, NewVersionedID) {
  NodeID id = WithBytes({{31, 0x44}, {2, 3}});
  // The version number replaces the 0x44 already in byte 31, and the other bytes stay as they
  // were.
  NodeID v = NewVersionedID(id, IDVersion{0, nullptr});
  EXPECT_EQ(v.Array()[31], 0);
  EXPECT_EQ(v.Array()[2], 3);
}

}  // namespace
}  // namespace moxel::nodeid
