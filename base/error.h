// Errors as values. An empty `Error` means success; a non-empty one has a message and may wrap
// causes: one (a chain, made by %w in Errorf) or several (a joined error). Sentinels are `inline`
// constants matched by identity anywhere in the chain with `Is`; typed errors (classes derived
// from `ErrorImpl`) are found with `As<T>`.
//
// Thread-safety: an Error is an immutable shared value; copies may be used from any thread.
#ifndef COBBLE_BASE_ERROR_H_
#define COBBLE_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cobble {

class Error;

// The node behind a non-empty Error. Derive from it to make a typed error: override Message()
// and, when the error wraps causes, Unwrap().
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The wrapped causes, in order; empty for a leaf.
  virtual std::vector<Error> Unwrap() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A leaf error with its own identity (Go's errors.New). Sentinels are made with it.
  static Error New(std::string message);

  // A typed error: Error::Make<SysError>(ECONNREFUSED).
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }  // true when this is an error

  // The message; "" for success.
  std::string Text() const { return impl_ ? impl_->Message() : std::string(); }
  std::vector<Error> Unwrap() const;
  const ErrorImpl* impl() const { return impl_.get(); }

  // Identity: two Errors are the same error exactly when they share the node.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // Marks a deliberately ignored error.
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// True when `target` is `err` or any error reachable through Unwrap, depth first.
bool Is(const Error& err, const Error& target);

// The first error in the chain (depth first, `err` itself included) of dynamic type T, or null.
// The pointer lives as long as `err` does.
template <class T>
const T* As(const Error& err) {
  if (err.ok()) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.impl())) return t;
  for (const Error& cause : err.Unwrap()) {
    if (auto* t = As<T>(cause)) return t;
  }
  return nullptr;
}

// Joins the non-empty errors in order; success when all are empty. The text is theirs
// separated by "\n"; Is and As find every part.
Error Join(std::vector<Error> errs);
template <class... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// Wraps `cause` under a message of its own: Text() is `message`, Unwrap() is {cause}.
// Errorf("...: %w", err) is the usual way to make one; this is for hand-built texts.
Error Wrap(std::string message, const Error& cause);

// An errno-carrying system error whose text reads like the platform's own messages in lower
// case, for example "connection refused" or "no such file or directory".
class SysError : public ErrorImpl {
 public:
  explicit SysError(int errno_value) : errno_(errno_value) {}
  std::string Message() const override;
  int Errno() const { return errno_; }

  // A SysError for `errno_value`; success when it is 0.
  static Error From(int errno_value);

 private:
  int errno_;
};

// The text SysError uses for an errno value: "connection refused".
std::string ErrnoText(int errno_value);

// True when some SysError in the chain carries `errno_value`.
bool IsErrno(const Error& err, int errno_value);

// An operation on a path that failed with a system error: "open /x/desktop.json: no such file
// or directory". Unwrap gives the SysError.
class PathError : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, int errno_value)
      : op_(std::move(op)), path_(std::move(path)), cause_(SysError::From(errno_value)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

  static Error From(std::string op, std::string path, int errno_value) {
    return Error::Make<PathError>(std::move(op), std::move(path), errno_value);
  }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

// A value or an error (never both). A Result holding an error has no value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design
  // REQUIRES: the error is non-empty when no value is given.

  bool ok() const { return err_.ok(); }
  const Error& err() const { return err_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace cobble

// Early returns. RETURN_IF_ERROR(expr) returns expr's Error when it is one;
// ASSIGN_OR_RETURN(lhs, expr) assigns the value of a Result or returns its error.
#define COBBLE_CONCAT_INNER_(a, b) a##b
#define COBBLE_CONCAT_(a, b) COBBLE_CONCAT_INNER_(a, b)
#define RETURN_IF_ERROR(expr)                      \
  do {                                             \
    ::cobble::Error cobble_err_ = (expr);          \
    if (cobble_err_) return cobble_err_;           \
  } while (0)
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(COBBLE_CONCAT_(cobble_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.err();             \
  lhs = std::move(tmp).value()

#endif  // COBBLE_BASE_ERROR_H_
