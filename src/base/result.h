// Result<T>: a value or the one message string the front end shows.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace desktop {

// An expected failure: the plain message a command answers.
struct Error {
  std::string message;
  // Explicit, so a plain string returned from a Result<std::string> function counts as the value,
  // not as an error.
  explicit Error(std::string m) : message(std::move(m)) {}
};

inline Error err(std::string message) { return Error(std::move(message)); }

template <class T>
class [[nodiscard]] Result {
 public:
  // The variant is built by index, 0 for the value and 1 for the error; ok() reads that index
  // back.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  // Takes what T can be built from, such as a literal for Result<std::string>. Error, T and Result
  // itself are excluded, so the constructors above and the copy and move constructors handle them.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Needs ok(): on an error std::get throws std::bad_variant_access. error() throws likewise on a
  // value.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e.message)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Needs !ok(): dereferencing the empty optional of a success is undefined and throws nothing,
  // unlike in Result<T>.
  const std::string& error() const { return *e_; }
  Error take_error() && { return Error(std::move(*e_)); }

 private:
  std::optional<std::string> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace desktop

// The second level lets __LINE__ expand before ## pastes it; otherwise each temporary would be
// named quill_try___LINE__.
#define QUILL_CAT_(a, b) a##b
#define QUILL_CAT(a, b) QUILL_CAT_(a, b)

// QUILL_TRY(auto x, expr): binds the value of a Result or returns its error.
#define QUILL_TRY(decl, expr) QUILL_TRY_IMPL(QUILL_CAT(quill_try_, __LINE__), decl, expr)
// Expands to several statements, because decl must stay visible afterwards; so it can't be the
// body of an unbraced if. expr runs once.
#define QUILL_TRY_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  decl = std::move(tmp).value()

// QUILL_CHECK(expr): returns the error of a Status.
#define QUILL_CHECK(expr) QUILL_CHECK_IMPL(QUILL_CAT(quill_chk_, __LINE__), expr)
// The do-while wrapper makes this one statement and keeps tmp local.
#define QUILL_CHECK_IMPL(tmp, expr)              \
  do {                                           \
    auto tmp = (expr);                           \
    if (!tmp.ok()) return std::move(tmp).take_error(); \
  } while (0)
