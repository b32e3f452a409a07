// The error value of every platform operation that can fail.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pellany::platform {

// What went wrong, in words fit for one line on standard error.
struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("no display");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

}  // namespace pellany::platform
