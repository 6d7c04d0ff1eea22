// Failures as values: base::Error and base::Result<T>.
//
// An Error has a ready-to-show text, an optional sentinel identity, an
// optional cause and an optional typed detail. Identity is tested with
// Is(err, kSentinel), which looks through wrapping; a typed detail is found
// with As<T>(err).
//
//   inline constexpr base::Sentinel kErrStore{"无法安全保存操作记录..."};
//   base::Result<int> Parse(std::string_view s);
//   ZARN_ASSIGN_OR_RETURN(int n, Parse(text));
//   if (base::Is(err, kErrStore)) ...
//
// Errors are immutable and cheap to copy. Thread-safe.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarn::base {

// A well-known failure. Defined once, next to the component that owns it;
// compared by address.
struct Sentinel {
  const char* text;
};

// Extra typed information an error can carry (a Codex error code, ...).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with a text and no identity.
  explicit Error(std::string text);
  // The sentinel itself.
  Error(const Sentinel& sentinel);  // NOLINT: implicit by design
  // An error with its own text, an identity and a cause.
  Error(std::string text, const Sentinel* sentinel, std::optional<Error> cause,
        std::shared_ptr<const ErrorDetail> detail = nullptr);

  const std::string& text() const { return impl_->text; }
  const Sentinel* sentinel() const { return impl_->sentinel; }
  const Error* cause() const { return impl_->cause.get(); }
  const ErrorDetail* detail() const { return impl_->detail.get(); }

 private:
  struct Impl {
    std::string text;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const Impl> impl_;
};

// True when err or anything it wraps is the sentinel.
bool Is(const Error& err, const Sentinel& sentinel);

// The first detail of type T in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

// Wraps cause under sentinel: the text is sentinel's text, then sep, then the
// cause's text; Is() sees both.
Error Wrap(const Sentinel& sentinel, const Error& cause, std::string_view sep = "。");
// An error with text and a detail, no identity.
Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);
// A fresh error with the given text that keeps cause's identity and detail
// reachable through Is()/As().
Error Reword(std::string text, const Error& cause);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}              // NOLINT
  Result(Error error) : v_(std::move(error)) {}          // NOLINT
  Result(const Sentinel& s) : v_(Error(s)) {}            // NOLINT

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}      // NOLINT
  Result(const Sentinel& s) : err_(Error(s)) {}        // NOLINT

  bool ok() const { return !err_.has_value(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

namespace internal {
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
const Error& ErrorOf(const Result<T>& r) { return r.error(); }
template <class T>
bool IsOk(const Result<T>& r) { return r.ok(); }
}  // namespace internal

}  // namespace zarn::base

#define ZARN_CONCAT_INNER(a, b) a##b
#define ZARN_CONCAT(a, b) ZARN_CONCAT_INNER(a, b)

// Returns the error of expr (a Result) from the enclosing function.
#define ZARN_RETURN_IF_ERROR(expr)                         \
  do {                                                     \
    auto&& zarn_status_ = (expr);                          \
    if (!zarn_status_.ok()) return zarn_status_.error();   \
  } while (false)

// Declares or assigns lhs from the value of expr (a Result), or returns its error.
#define ZARN_ASSIGN_OR_RETURN(lhs, expr) \
  ZARN_ASSIGN_OR_RETURN_IMPL(ZARN_CONCAT(zarn_result_, __LINE__), lhs, expr)
#define ZARN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()
