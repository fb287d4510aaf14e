// The bridge's error value: an ordered chain of messages, outermost context
// first. Every fallible operation returns a Result; a caller that fails
// because of an operation beneath it wraps that error under its own context.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

class Error {
public:
    explicit Error(std::string message) : messages_{std::move(message)} {}

    // An operating-system failure, read as the system's text and the
    // number: "Broken pipe (os error 32)".
    static Error from_errno(int errnum);

    // This error as the cause of a new outer message.
    [[nodiscard]] Error context(std::string outer) &&;

    [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

    // The messages joined by ": ", outermost first, as one line: control
    // characters and the line breaks U+0085, U+2028 and U+2029 that a
    // message echoes (a request's key, a peer's error text) are escaped, so
    // that a parent reading standard error always gets exactly one line and
    // no forged one, whichever line breaks its reader splits at.
    [[nodiscard]] std::string to_string() const;

private:
    std::vector<std::string> messages_;  // outermost first
};

// How a control character (U+0000 to U+001F, U+007F, and the C1 controls
// that quoted texts also escape) or a line break (U+2028, U+2029) is
// written in a diagnostic: \0, \t, \r, \n, or \u{1b}, \u{2028} with the
// code in lowercase hex.
std::string control_escape(unsigned code);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message)
{
    return std::unexpected(Error(std::move(message)));
}

// The error of a failed result, as the cause of an outer message.
template <class T>
std::unexpected<Error> fail(std::string outer, Result<T>& failed)
{
    return std::unexpected(std::move(failed.error()).context(std::move(outer)));
}

}  // namespace bridge
