/*
 * Supplies the node classes behind Error and the searches that walk them. The factories build an
 * immutable node and hand back a shared handle, so wrapping or joining copies handles while the
 * causes keep their identity. Is and IsErrno reach a node's causes through the virtual Unwrap, so
 * a new error type takes part in both searches by overriding that method.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace cobble {
namespace {

class LeafError : public ErrorImpl {
 public:
  explicit LeafError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapError : public ErrorImpl {
 public:
  WrapError(std::string message, Error cause) : message_(std::move(message)), cause_(cause) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  std::string message_;
  Error cause_;
};

// Expects non-empty parts, which Join ensures by filtering; an empty one would add a blank line to
// the text.
class JoinError : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string text;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) text += '\n';
      text += errs_[i].Text();
    }
    return text;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }

Error Error::New(std::string message) { return Make<LeafError>(std::move(message)); }

std::vector<Error> Error::Unwrap() const {
  if (!impl_) return {};
  return impl_->Unwrap();
}

bool Is(const Error& err, const Error& target) {
  // Success matches success alone. This must come before the walk because a node can hold an empty
  // cause: Wrap("x", Error()) unwraps to {Error()}, and a search for Error() would otherwise match
  // there.
  if (err.ok() || target.ok()) return err.ok() && target.ok();
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (Error& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A single survivor still gets a node of its own, so Join(a) is not SameAs a, though Is(Join(a),
  // a) holds.
  return Error::Make<JoinError>(std::move(kept));
}

Error Wrap(std::string message, const Error& cause) {
  return Error::Make<WrapError>(std::move(message), cause);
}

std::string ErrnoText(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  // Copies the text while buf is still in scope, since text may point into it.
  std::string out(text);
  // The platform's texts are capitalised ("Connection refused"); errors here read in lower case
  // ("connection refused"), like the rest of the messages they are joined into. Only the first
  // letter changes, so acronyms inside the text are left alone.
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string SysError::Message() const { return ErrnoText(errno_); }

Error SysError::From(int errno_value) {
  if (errno_value == 0) return Error();
  return Error::Make<SysError>(errno_value);
}

bool IsErrno(const Error& err, int errno_value) {
  if (err.ok()) return false;
  // A SysError with another number does not end the search; a sibling in a join may still match.
  if (auto* sys = dynamic_cast<const SysError*>(err.impl()); sys && sys->Errno() == errno_value) {
    return true;
  }
  for (const Error& cause : err.Unwrap()) {
    if (IsErrno(cause, errno_value)) return true;
  }
  return false;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + cause_.Text(); }

}  // namespace cobble
