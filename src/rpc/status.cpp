/*
 * Turns status codes into errors and back. StatusError stores the code twice, as text for the
 * reader and as a number on the error; CodeOf reads the number, while DescOf cuts the description
 * out of the text.
 */
#include "rpc/status.h"

#include <array>

namespace moxel::rpc {
namespace {

// Indexed by the numeric code, so the order must match enum Code.
constexpr std::array<std::string_view, 17> kNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// Status errors keep their description as the cause of the marker, so it can be read back.
constexpr std::string_view kPrefix = "rpc error: code = ";

}  // namespace

std::string CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return Format("Code(%d)", code);
}

Error StatusError(Code code, std::string_view desc) {
  if (code == Code::kOK) return {};
  int c = static_cast<int>(code);
  return ErrStatus.Wrap(Error::New("%s%s desc = %s", kPrefix, CodeName(c), desc)).WithCode(c);
}

Code CodeOf(const Error& err) {
  if (!err) return Code::kOK;
  auto c = err.Code();
  return c ? static_cast<Code>(*c) : Code::kUnknown;
}

std::string DescOf(const Error& err) {
  std::string text = err.String();
  if (Is(err, ErrStatus) && text.starts_with(kPrefix)) {
    // The first match is the separator, as no code name contains it; a description holding " desc
    // = " itself comes back whole. The separator is 8 characters long.
    auto pos = text.find(" desc = ");
    if (pos != std::string::npos) return text.substr(pos + 8);
  }
  return text;
}

}  // namespace moxel::rpc
