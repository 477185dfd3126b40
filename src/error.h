// Errors are values: a text, the errno where there is one, and the wrapped
// cause. Callers add context with wrap(), which yields "phrase: cause".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace fam {

// Identity of a condition that callers test for (the reader's closed
// condition, for instance), independent of the text that carries it.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  explicit Error(std::string text, int errnum = 0) : text_(std::move(text)), errnum_(errnum) {}
  Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

  // The system's text for an errno, in lower case: "no such file or directory".
  static Error fromErrno(int errnum);
  static std::string errnoText(int errnum);

  // A new error whose text is "<phrase>: <this text>" and whose cause is this.
  [[nodiscard]] Error wrap(std::string_view phrase) const&;
  [[nodiscard]] Error wrap(std::string_view phrase) &&;

  // A new error whose text is "<phrase>: <this text>" with this errno but no
  // cause: a message that quotes another error's text rather than wrap it.
  [[nodiscard]] Error flatten(std::string_view phrase) const;

  const std::string& text() const noexcept { return text_; }
  // The errno of this error or of the nearest cause that has one; 0 if none.
  int errnum() const noexcept;
  const Error* cause() const noexcept { return cause_.get(); }
  // Whether this error or any cause is of that kind.
  bool is(const ErrorKind& kind) const noexcept;

 private:
  std::string text_;
  int errnum_ = 0;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace fam
