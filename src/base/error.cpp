/*
 * Builds and inspects immutable error nodes that share their causes through reference counting.
 * Wrapping, marking and combining each allocate a new node on top of existing ones and leave those
 * unchanged. The accessors step through marking nodes to the error beneath, so a code or temporary
 * flag affects neither printing nor class tests. Is, Code and Temporary search downwards from the
 * outermost node.
 */
#include "base/error.h"

namespace moxel {

// A node of an error: class and message, or a class wrapping a cause, or a combination, or a
// marking (code, temporary) of an inner error that prints as that error.
struct Error::Rep {
  const ErrorClass* cls = nullptr;
  std::string message;
  Error cause;
  std::vector<Error> members;
  std::optional<int> code;
  std::optional<bool> temporary;
  // Set for nodes made by WithCode and WithTemporary, whose cause is the marked error itself
  // rather than a wrapped cause.
  bool marking = false;
};

Error Error::Msg(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error ErrorClass::Msg(std::string message) const {
  auto rep = std::make_shared<Error::Rep>();
  rep->cls = this;
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error ErrorClass::Wrap(const Error& err) const {
  // Class() sees through markings, so a marked error of this class also comes back as it is, with
  // its marking.
  if (err.ok() || err.Class() == this) return err;
  auto rep = std::make_shared<Error::Rep>();
  rep->cls = this;
  rep->cause = err;
  return Error(std::move(rep));
}

bool ErrorClass::Has(const Error& err) const { return Is(err, *this); }

std::string Error::String() const {
  if (!rep_) return {};
  const Rep& r = *rep_;
  if (r.marking) return r.cause.String();
  if (!r.members.empty()) {
    std::string out;
    for (const Error& m : r.members) {
      if (!out.empty()) out += "; ";
      out += m.String();
    }
    return out;
  }
  std::string inner = r.cause ? r.cause.String() : r.message;
  // A class without a name adds no prefix, not even the colon.
  if (!r.cls || r.cls->name().empty()) return inner;
  std::string out(r.cls->name());
  if (!inner.empty()) {
    out += ": ";
    out += inner;
  }
  return out;
}

const ErrorClass* Error::Class() const {
  if (!rep_) return nullptr;
  if (rep_->marking) return rep_->cause.Class();
  return rep_->cls;
}

std::string_view Error::Message() const {
  if (!rep_) return {};
  if (rep_->marking) return rep_->cause.Message();
  return rep_->message;
}

Error Error::Cause() const {
  if (!rep_) return {};
  if (rep_->marking) return rep_->cause.Cause();
  return rep_->cause;
}

const std::vector<Error>& Error::Members() const {
  // Gives the returned reference something lasting to refer to when there is no node.
  static const std::vector<Error> none;
  if (!rep_) return none;
  if (rep_->marking) return rep_->cause.Members();
  return rep_->members;
}

Error Error::WithCode(int code) const {
  if (!rep_) return {};
  auto rep = std::make_shared<Rep>();
  rep->marking = true;
  rep->cause = *this;
  rep->code = code;
  return Error(std::move(rep));
}

std::optional<int> Error::Code() const {
  // The outermost code wins. The walk follows causes and ends at an ok one; a combination has no
  // cause, so codes on its members are not found.
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_->code) return e->rep_->code;
  }
  return std::nullopt;
}

Error Error::WithTemporary(bool temporary) const {
  if (!rep_) return {};
  auto rep = std::make_shared<Rep>();
  rep->marking = true;
  rep->cause = *this;
  rep->temporary = temporary;
  return Error(std::move(rep));
}

bool Error::Temporary() const {
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_->temporary) return *e->rep_->temporary;
  }
  return false;
}

bool Is(const Error& err, const ErrorClass& cls) {
  if (err.ok()) return false;
  if (err.Class() == &cls) return true;
  // Members are searched depth first, then the cause; an ok cause ends the recursion with false.
  for (const Error& m : err.Members()) {
    if (Is(m, cls)) return true;
  }
  return Is(err.Cause(), cls);
}

Error Combine(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (Error& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  // A lone error stays itself, so its class, code and markings remain visible at the top level.
  if (kept.size() == 1) return kept.front();
  auto rep = std::make_shared<Error::Rep>();
  rep->members = std::move(kept);
  return Error(std::move(rep));
}

}  // namespace moxel
