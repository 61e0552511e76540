/*
 * Turns PEM text into keys and certificates and back, with DER as the form in between. On the way
 * in, a scanner finds the next well-formed block and reports where the input goes on, so callers
 * loop over it, choose by label and pass the content to OpenSSL or the certificate parser. On the
 * way out, a private key becomes PKCS#8, from a fixed P-256 layout where that fits and from
 * OpenSSL's encoder otherwise, and is then wrapped in base64 lines. Key bytes travel in
 * SecretBytes; certificates use plain vectors. The functions keep no state between calls.
 */
#include "crypto/pem.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <optional>

#include "crypto/errors.h"
#include "crypto/ossl.h"

namespace moxel::crypto {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view View(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Splits off the first line; the line loses its line feed and any trailing blanks and carriage
// returns.
std::string_view GetLine(std::string_view in, std::string_view* rest) {
  size_t nl = in.find('\n');
  // Without a line feed the whole input is the line, and rest becomes an empty view at the end of
  // in rather than a null one, because DecodePEMBlock computes offsets from its pointer.
  std::string_view line = nl == std::string_view::npos ? in : in.substr(0, nl);
  *rest = nl == std::string_view::npos ? in.substr(in.size()) : in.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The 6-bit value of a digit ('a' gives 26), or -1 for other characters. '=' is among those, so
// DecodeBase64 has to deal with it first.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; blanks, tabs and line breaks are skipped.
bool DecodeBase64(std::string_view in, SecretBytes& out) {
  // acc collects up to four digits (24 bits) and have counts them; both restart after each full
  // group. On failure out may already hold the groups decoded so far.
  uint32_t acc = 0;
  int have = 0;
  int padding = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding++;
      // Padding may only complete a group that has two or three digits: "QQ==" passes, while
      // "Q===" and a third '=' after "QQ" fail.
      if (have + padding > 4 || have < 2) return false;
      continue;
    }
    if (padding > 0) return false;
    int v = Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return false;
    // Two digits carry 12 bits, of which the top 8 are the byte: "QQ==" gives acc 1040, and 1040
    // >> 4 is 65. Three digits carry 18 bits for two bytes, hence the shifts by 10 and 2. The
    // spare low bits are dropped.
    if (have == 2) {
      out.push_back(static_cast<uint8_t>(acc >> 4));
    } else {
      out.push_back(static_cast<uint8_t>(acc >> 10));
      out.push_back(static_cast<uint8_t>(acc >> 2));
    }
    acc = 0;
    return true;
  }
  // Digits left over without padding are an error; empty input is valid and yields nothing.
  return have == 0;
}

// A template so that a private key is encoded straight into SecretBytes without passing through an
// ordinary buffer. It appends to what out holds; content must not point into out, which may
// reallocate as it grows.
template <typename Out>
void AppendBlock(std::string_view label, Bytes content, Out& out) {
  auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  put(kBegin);
  put(label);
  put("-----\n");
  size_t col = 0;
  // Three bytes make four digits, with missing bytes taken as zero and their digits replaced by
  // '='. A single last byte 0x41 gives n = 0x410000 and so "QQ==".
  for (size_t i = 0; i < content.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(content[i]) << 16;
    size_t left = content.size() - i;
    if (left > 1) n |= static_cast<uint32_t>(content[i + 1]) << 8;
    if (left > 2) n |= content[i + 2];
    char quad[4] = {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63],
                    left > 1 ? kAlphabet[(n >> 6) & 63] : '=', left > 2 ? kAlphabet[n & 63] : '='};
    out.insert(out.end(), quad, quad + 4);
    col += 4;
    if (col == 64) {
      out.push_back('\n');
      col = 0;
    }
  }
  // Ends a partial last line only. After exactly 48 bytes (64 digits) the loop has already broken
  // the line, and empty content gets no line at all.
  if (col != 0) out.push_back('\n');
  put(kEnd);
  put(label);
  put("-----\n");
}

// structure names the DER layout expected and key_type the algorithm, null leaving it open; what
// only words the error message.
Result<PrivateKey> DecodeKey(Bytes der, const char* structure, const char* key_type,
                             std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, ossl::Deleter<OSSL_DECODER_CTX_free>> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr));
  const unsigned char* p = der.data();
  size_t len = der.size();
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || pkey == nullptr) {
    // EVP_PKEY_free accepts null, so this one path serves a missing context, a failed decode and a
    // decode without a key. Clearing the queue keeps OpenSSL's errors from surfacing in a later,
    // unrelated call on this thread.
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return Fail(Error::New("x509: failed to parse %s: malformed or unsupported key", what));
  }
  return PrivateKey::Decoded(pkey);
}

// PrivateKeyInfo of a P-256 key as OpenSSL's encoder writes it (the curve named in the algorithm
// identifier, none in the SEC 1 structure, the public point uncompressed):
//   SEQUENCE { INTEGER 0, SEQUENCE { id-ecPublicKey, prime256v1 },
//              OCTET STRING { SEQUENCE { INTEGER 1, OCTET STRING d, [1] { BIT STRING Q } } } }
// with d in 32 bytes and Q in 65.
constexpr uint8_t kP256PKCS8Head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06,
                                      0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                      0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,
                                      0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr uint8_t kP256PKCS8Point[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
// The length bytes in both tables are constants, so they hold only for a scalar and a point of
// exactly these sizes; P256PKCS8 checks both before using the tables.
constexpr size_t kP256Scalar = 32, kP256Point = 65;

// The fixed encoding above, without OpenSSL's encoder, whose provider lookup for every key takes
// a process-wide lock that serialises all threads writing keys. Only for a key that the encoder
// would write in exactly that form; nullopt for any other, which goes to the encoder.
std::optional<SecretBytes> P256PKCS8(const PrivateKey& key) {
  if (key.kind() != KeyKind::kEcdsa || key.IsDecoded()) return std::nullopt;
  char group[16] = {}, encoding[16] = {}, format[16] = {};
  // The scalar comes out as a native-endian unsigned number.
  uint8_t scalar[kP256Scalar] = {};
  uint8_t point[kP256Point] = {};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group)),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof(encoding)),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, format,
                                       sizeof(format)),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar, sizeof(scalar)),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point)),
      OSSL_PARAM_construct_end(),
  };
  // Wipes the stack copy of the scalar on every way out, including the early return and an
  // exception while der is built.
  struct WipeOnReturn {
    uint8_t* p;
    ~WipeOnReturn() { Wipe(p, kP256Scalar); }
  } wipe{scalar};
  // A successful query is not enough: parameters that the key's provider does not know are left
  // untouched, so each of the five must also be marked as modified. The leading 0x04 confirms an
  // uncompressed point.
  bool fixed = EVP_PKEY_get_params(key.get(), params) == 1 &&
               params[3].return_size == kP256Scalar &&
               std::all_of(params, params + 5,
                           [](const OSSL_PARAM& p) { return OSSL_PARAM_modified(&p) == 1; }) &&
               std::string_view(group) == "prime256v1" &&
               std::string_view(encoding) == OSSL_PKEY_EC_ENCODING_GROUP &&
               std::string_view(format) == OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED &&
               params[4].return_size == kP256Point && point[0] == 0x04;
  // A failed query is no error for the caller, who falls back to the encoder, so its traces are
  // removed.
  ERR_clear_error();
  if (!fixed) return std::nullopt;
  SecretBytes der;
  // Reserving all 138 bytes (36 + 32 + 5 + 65) keeps the inserts below from reallocating and
  // copying the scalar about.
  der.reserve(sizeof(kP256PKCS8Head) + kP256Scalar + sizeof(kP256PKCS8Point) + kP256Point);
  der.insert(der.end(), std::begin(kP256PKCS8Head), std::end(kP256PKCS8Head));
  // Big-endian in all 32 bytes, as the encoder pads it.
  for (size_t i = 0; i < kP256Scalar; i++) {
    // On a little-endian machine the most significant byte is the last, so the copy runs
    // backwards: the scalar 1 becomes 31 zero bytes and then 0x01.
    der.push_back(std::endian::native == std::endian::little ? scalar[kP256Scalar - 1 - i]
                                                             : scalar[i]);
  }
  der.insert(der.end(), std::begin(kP256PKCS8Point), std::end(kP256PKCS8Point));
  der.insert(der.end(), point, point + kP256Point);
  return der;
}

Result<SecretBytes> PKCS8(const PrivateKey& key) {
  if (key.empty()) return Fail(Error::Msg("x509: unknown key type while marshaling PKCS#8: <nil>"));
  if (auto fixed = P256PKCS8(key)) return std::move(*fixed);
  std::unique_ptr<OSSL_ENCODER_CTX, ossl::Deleter<OSSL_ENCODER_CTX_free>> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    ERR_clear_error();
    return Fail(Error::New("x509: unknown key type while marshaling PKCS#8: %s", key.TypeName()));
  }
  SecretBytes der(data, data + len);
  // The encoder allocated this buffer and it holds the private key, so it is wiped as well as
  // freed once der has its copy.
  OPENSSL_clear_free(data, len);
  return der;
}

}  // namespace

// Returns the next intact block, or nullopt if there is none. In both cases rest, if given, is
// set: past the END line, or to the empty end of the input. data is passed by value, so a caller
// may pass the same variable as data and rest.
std::optional<PEMBlock> DecodePEMBlock(Bytes data, Bytes* rest) {
  std::string_view all = View(data);
  std::string_view in = all;
  // remaining must be a view into all, since its offset comes from subtracting pointers; that is
  // why the empty case uses all.substr(all.size()).
  auto done = [&](std::string_view remaining) {
    if (rest != nullptr) *rest = data.subspan(static_cast<size_t>(remaining.data() - all.data()));
  };
  while (true) {
    // A block starts at the beginning of the input or of a line.
    size_t start;
    if (in.starts_with(kBegin)) {
      start = 0;
    } else {
      size_t at = in.find(std::string("\n").append(kBegin));
      if (at == std::string_view::npos) {
        done(all.substr(all.size()));
        return std::nullopt;
      }
      start = at + 1;
    }
    std::string_view after_begin = in.substr(start + kBegin.size());
    std::string_view body;
    std::string_view type_line = GetLine(after_begin, &body);
    // A damaged block is skipped; the search goes on after its first line.
    in = body;
    // Every continue from here on resumes after this BEGIN line, so the loop always advances, and
    // an intact block that follows an unfinished one is still found.
    if (!type_line.ends_with(kDashes)) continue;
    std::string_view label = type_line.substr(0, type_line.size() - kDashes.size());

    bool headers = false;
    // Lines with a colon count as headers and are dropped. The first line without one stays in
    // body; if it is the blank separator, DecodeBase64 skips it.
    while (true) {
      if (body.empty()) {
        done(all.substr(all.size()));
        return std::nullopt;
      }
      std::string_view next;
      std::string_view line = GetLine(body, &next);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      body = next;
    }

    size_t end_index, trailer_index;
    // An empty block has END right after BEGIN. The search below would miss it, because GetLine
    // has already consumed the line feed it looks for.
    if (!headers && body.starts_with(kEnd)) {
      end_index = 0;
      trailer_index = kEnd.size();
    } else {
      size_t at = body.find(std::string("\n").append(kEnd));
      if (at == std::string_view::npos) continue;
      end_index = at;
      trailer_index = at + 1 + kEnd.size();
    }
    std::string_view trailer = body.substr(trailer_index);
    if (!trailer.starts_with(label)) continue;
    trailer.remove_prefix(label.size());
    // The label must match in full: for the label "A", an END line naming "AB" passes the prefix
    // test above but fails here.
    if (!trailer.starts_with(kDashes)) continue;
    trailer.remove_prefix(kDashes.size());
    std::string_view after_end;
    // Only blanks or a carriage return may follow the closing dashes; after_end then starts at the
    // next line.
    if (!GetLine(trailer, &after_end).empty()) continue;

    PEMBlock block;
    block.label = std::string(label);
    if (!DecodeBase64(body.substr(0, end_index), block.content)) continue;
    done(after_end);
    return block;
  }
}

void AppendPEMBlock(std::string_view label, Bytes content, SecretBytes& out) {
  AppendBlock(label, content, out);
}

void AppendPEMBlock(std::string_view label, Bytes content, std::vector<uint8_t>& out) {
  AppendBlock(label, content, out);
}

Result<SecretBytes> PrivateKeyToPEM(const PrivateKey& key) {
  auto der = PKCS8(key);
  if (!der) return Fail(der.error());
  SecretBytes out;
  AppendPEMBlock("PRIVATE KEY", *der, out);
  return out;
}

Error WritePrivateKeyPEM(Writer& w, const PrivateKey& key) {
  auto pem = PrivateKeyToPEM(key);
  if (!pem) return pem.error();
  return w.Write(*pem);
}

Result<PrivateKey> PrivateKeyFromPEM(Bytes pem) {
  Bytes rest;
  auto block = DecodePEMBlock(pem, &rest);
  // "openssl ecparam -genkey" writes the curve's parameters in a block of their own before the
  // key; they name no key and are passed over.
  while (block && block->label == "EC PARAMETERS") block = DecodePEMBlock(rest, &rest);
  // Reached for input with no intact block and for input with nothing but curve parameters.
  // Otherwise the first remaining block decides: a certificate placed before the key is reported
  // as a wrong label, not skipped.
  if (!block) return Fail(ErrParse.Msg("could not parse PEM encoding"));
  if (block->label == "PRIVATE KEY") {
    return DecodeKey(block->content, "PrivateKeyInfo", nullptr, "PKCS#8 private key");
  }
  // This label settles the algorithm, so the decoder is restricted to EC; the PKCS#8 structure
  // above names its own.
  if (block->label == "EC PRIVATE KEY") {
    return DecodeKey(block->content, "EC", "EC", "EC private key");
  }
  return Fail(ErrParse.New("can not parse private key from PEM block labeled %q", block->label));
}

Error WriteCertPEM(Writer& w, std::span<const Certificate> certs) {
  if (certs.empty()) return Error::Msg("no certs to encode");
  std::vector<Error> errs;
  for (const Certificate& c : certs) {
    std::vector<uint8_t> block;
    AppendPEMBlock("CERTIFICATE", c.Raw(), block);
    // A failed write does not stop the loop; the remaining certificates are still written and the
    // results are combined at the end.
    errs.push_back(w.Write(block));
  }
  return Combine(std::move(errs));
}

// Blocks with other labels and damaged blocks are passed over, so input without certificates gives
// an empty list, not an error.
Result<std::vector<Certificate>> CertsFromPEM(Bytes pem) {
  std::vector<std::vector<uint8_t>> ders;
  Bytes rest = pem;
  while (auto block = DecodePEMBlock(rest, &rest)) {
    if (block->label != "CERTIFICATE") continue;
    ders.emplace_back(block->content.begin(), block->content.end());
  }
  return CertsFromDER(ders);
}

Result<std::vector<Certificate>> CertsFromDER(std::span<const Bytes> ders) {
  std::vector<Certificate> certs;
  certs.reserve(ders.size());
  for (size_t i = 0; i < ders.size(); i++) {
    auto c = Certificate::Parse(ders[i]);
    // One bad certificate fails the whole call. The index counts from 0 within ders, so for
    // CertsFromPEM it counts CERTIFICATE blocks only.
    if (!c) return Fail(ErrParse.New("unable to parse certificate at index %d", i));
    certs.push_back(std::move(*c));
  }
  return certs;
}

Result<std::vector<Certificate>> CertsFromDER(const std::vector<std::vector<uint8_t>>& ders) {
  // The spans only view the vectors in ders, which outlive the call below.
  std::vector<Bytes> spans(ders.begin(), ders.end());
  return CertsFromDER(std::span<const Bytes>(spans));
}

}  // namespace moxel::crypto
