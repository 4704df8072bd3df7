#pragma once
// Error values carried across operation boundaries.
//
// An Error holds the final, human-readable text (wrapping layers put their
// prefix in front, the way the texts of the API expect) and a coarse kind for
// callers that have to branch on the cause.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace vantrel {

enum class ErrorKind { Generic, NotFound, Conflict, Invalid, Unavailable, Timeout };

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic) : text_(std::move(text)), kind_(kind) {}

    const std::string& text() const noexcept { return text_; }
    ErrorKind kind() const noexcept { return kind_; }

    // Returns a copy whose text is `prefix` followed by this error's text;
    // the kind is kept so that callers higher up can still branch on it.
    Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, kind_); }

private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::Generic;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Generic) {
    return tl::unexpected<Error>(Error(std::move(text), kind));
}

template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
    return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace vantrel
