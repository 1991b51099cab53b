#pragma once
// What the strict reader answers: a refusal with its text, path and position, or the value.
// std::expected-free on purpose (see strict_reader.hpp).
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace shared_types::json {

enum class ErrorCategory {
    syntax,  // not well-formed JSON, trailing characters, nesting too deep
    eof,     // input ended inside a value
    data,    // well-formed JSON that does not fit the record
};

struct ReadError {
    ErrorCategory category = ErrorCategory::data;
    std::string message;     // e.g. "missing field `user_id`"
    std::size_t line = 0;    // 1-based; 0 until the position is known
    std::size_t column = 0;  // bytes since the last line feed
    std::string path;        // e.g. "attachments[2].content"; empty at the top level

    bool has_position() const noexcept { return line != 0; }
    // Syntax and EOF faults (HTTP 400) as opposed to data faults (HTTP 422).
    bool is_syntax() const noexcept { return category != ErrorCategory::data; }
    // "{path}: {message} at line {line} column {column}" (path part only when there is one).
    std::string display() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(ReadError error) : error_(std::make_unique<ReadError>(std::move(error))) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    ReadError& error() { return *error_; }
    const ReadError& error() const { return *error_; }

  private:
    std::unique_ptr<ReadError> error_;
};

// A value or the refusal. Kept small and std::expected-free (see the header comment).
template <class T>
class [[nodiscard]] ReadResult {
  public:
    ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const ReadError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, ReadError> v_;
};

}  // namespace shared_types::json
