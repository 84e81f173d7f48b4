#pragma once
// core/base: what every part of the host stands on (errors and results, files, the platform seam,
// text, base64, digests). It includes nothing else of the program.
//
// Host errors are values carrying one user-facing message text. Nothing throws across the bridge.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tq {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

    // True when this holds a failure.
    explicit operator bool() const { return failed_; }
    bool ok() const { return !failed_; }
    const std::string& message() const { return message_; }

private:
    bool failed_ = false;
    std::string message_;
};

// "前缀: cause"
inline Error wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + ": " + cause.message());
}
inline Error wrap(std::string_view prefix, std::string_view causeMessage) {
    return Error(std::string(prefix) + ": " + std::string(causeMessage));
}

// A value or an error.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }

private:
    std::optional<T> value_;
    Error error_;
};

}  // namespace tq
