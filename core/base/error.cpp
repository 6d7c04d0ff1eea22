/*
 * Builds errors as immutable shared nodes linked through their causes, and searches that chain for
 * a sentinel. The helpers differ only in which of text, sentinel, cause and detail they fill in.
 */
#include "core/base/error.h"

namespace zarn::base {

Error::Error(std::string text)
    : impl_(std::make_shared<const Impl>(Impl{std::move(text), nullptr, nullptr, nullptr})) {}

// Keeps the sentinel's address as well as its text, so the sentinel must outlive the error.
Error::Error(const Sentinel& sentinel)
    : impl_(std::make_shared<const Impl>(Impl{sentinel.text, &sentinel, nullptr, nullptr})) {}

Error::Error(std::string text, const Sentinel* sentinel, std::optional<Error> cause,
             std::shared_ptr<const ErrorDetail> detail)
    : impl_(std::make_shared<const Impl>(
          Impl{std::move(text), sentinel, cause ? std::make_shared<const Error>(std::move(*cause)) : nullptr, std::move(detail)})) {}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Compares addresses, so two sentinels with equal text remain different failures.
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

Error Wrap(const Sentinel& sentinel, const Error& cause, std::string_view sep) {
  std::string text = sentinel.text;
  text.append(sep);
  text.append(cause.text());
  return Error(std::move(text), &sentinel, cause);
}

Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::move(text), nullptr, std::nullopt, std::move(detail));
}

// The new outer node has no sentinel of its own; Is() finds the old one by going on to the cause.
Error Reword(std::string text, const Error& cause) {
  return Error(std::move(text), nullptr, cause);
}

}  // namespace zarn::base
