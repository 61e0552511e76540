// Error values.
//
// An Error is either ok (the default, a null pointer, free to copy and test) or an immutable
// description of a failure: an optional class, a message, an optional wrapped cause, or a
// combination of several errors. Errors are values: they are returned, never thrown across a
// module boundary. An Error may be copied and read from any number of threads.
//
// Printing:
//   class with message       "kvfile error: timeout"
//   class, empty message     "kvfile error"
//   no class                 "timeout"
//   class wrapping a cause   "kvfile error: key not found"   (class name, ": ", the cause)
//   combination              "a; b"                          (the non-null members, "; ")
//
// Callers test the class with Is(), which looks through every wrapper and every member of a
// combination; they never compare texts.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace moxel {

class Error;

// A named class of errors. Classes are constants with static storage duration and are compared
// by address. A class with an empty name is transparent: wrapping in it marks an error without
// changing how it prints.
class ErrorClass {
 public:
  constexpr explicit ErrorClass(std::string_view name) : name_(name) {}
  ErrorClass(const ErrorClass&) = delete;
  ErrorClass& operator=(const ErrorClass&) = delete;

  std::string_view name() const { return name_; }

  // An error of this class whose message is the formatted text (see base/format.h).
  template <typename... Args>
  Error New(std::string_view fmt, const Args&... args) const;
  // An error of this class with the given message, taken as is.
  Error Msg(std::string message) const;
  // The error wrapped in this class: ok stays ok, an error already of this class (at its top
  // level) is returned unchanged.
  Error Wrap(const Error& err) const;
  // Whether err belongs to this class, looking through wrappers and combinations.
  bool Has(const Error& err) const;

 private:
  std::string_view name_;
};

class Error {
 public:
  // The ok value.
  Error() = default;

  // An error without class whose message is the formatted text.
  template <typename... Args>
  static Error New(std::string_view fmt, const Args&... args) {
    return Msg(Format(fmt, args...));
  }
  // An error without class with the given message, taken as is.
  static Error Msg(std::string message);

  bool ok() const { return rep_ == nullptr; }
  // True when this is an error, so that `if (err)` reads as "if failed".
  explicit operator bool() const { return rep_ != nullptr; }

  // The printed form; empty for ok.
  std::string String() const;
  // The class at the top level, or nullptr.
  const ErrorClass* Class() const;
  // The message at the top level (without class name and cause).
  std::string_view Message() const;
  // The wrapped cause, or ok.
  Error Cause() const;
  // The members of a combination (empty for other errors).
  const std::vector<Error>& Members() const;

  // A copy that carries an integer code (for example an RPC status); codes are found through
  // wrappers by Code().
  Error WithCode(int code) const;
  std::optional<int> Code() const;

  // The same error marked temporary or not; Temporary() looks through wrappers and returns the
  // outermost marking, false when none.
  Error WithTemporary(bool temporary) const;
  bool Temporary() const;

 private:
  friend class ErrorClass;
  friend Error Combine(std::vector<Error> errs);
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Whether err belongs to cls, looking through wrappers and combinations.
bool Is(const Error& err, const ErrorClass& cls);

// One error of the non-null errors: ok when none, the error itself when one, else a
// combination printed with "; ".
Error Combine(std::vector<Error> errs);
inline Error Combine(std::initializer_list<Error> errs) {
  return Combine(std::vector<Error>(errs));
}

// Marks an error caused by a setting (a flag, a file or an environment variable) that names
// something this program cannot do; a command that stops on it exits with status 2, as after a
// bad flag. Transparent: the error prints as it did.
inline constexpr ErrorClass ErrBadSetting{""};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Renders an Error for %s and %v.
inline void FormatArg(FormatSink& out, const Error& err, const FormatSpec& spec) {
  FormatArg(out, err.String(), spec);
}

template <typename... Args>
Error ErrorClass::New(std::string_view fmt, const Args&... args) const {
  return Msg(Format(fmt, args...));
}

}  // namespace moxel
