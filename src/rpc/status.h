// gRPC status codes and the errors that carry them.
//
// A status error prints as "rpc error: code = Unknown desc = token already used" and carries
// its code (Error::Code()). Handlers on the server return such errors to choose the status sent
// to the client; any other error is sent as Unknown with its printed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::rpc {

enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Transparent marker class of status errors.
inline constexpr ErrorClass ErrStatus{""};

// "OK", "Canceled", ..., or "Code(17)" for codes outside the table.
std::string CodeName(int code);

// The error for a status; ok for kOK.
Error StatusError(Code code, std::string_view desc);

// The status code an error carries; kUnknown for an error without one, kOK for ok.
Code CodeOf(const Error& err);
// The description of a status error (the text after "desc = "), or the error's text.
std::string DescOf(const Error& err);

}  // namespace moxel::rpc
