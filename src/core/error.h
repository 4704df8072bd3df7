#pragma once
// Error values carried across operation boundaries.
//
// An Error holds the final, human-readable text (wrapping layers put their
// prefix in front, the way the texts of the API expect), a coarse kind for
// callers that have to branch on the cause, and, for failures of a system
// call, the errno it gave (0 otherwise).

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace vantrel {

enum class ErrorKind { Generic, NotFound, Conflict, Invalid, Unavailable, Timeout };

class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic, int sysErrno = 0)
        : text_(std::move(text)), kind_(kind), errno_(sysErrno) {}

    const std::string& text() const noexcept { return text_; }
    ErrorKind kind() const noexcept { return kind_; }
    int sysErrno() const noexcept { return errno_; }

    // Returns a copy whose text is `prefix` followed by this error's text;
    // the kind and errno are kept so that callers higher up can still branch
    // on them.
    Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, kind_, errno_); }

private:
    std::string text_;
    ErrorKind kind_ = ErrorKind::Generic;
    int errno_ = 0;
};

// The kind that fits a system call's errno (ENOENT: NotFound, EEXIST and
// EBUSY: Conflict, EINVAL: Invalid, ETIMEDOUT: Timeout, EAGAIN, ENOMEM and
// the like: Unavailable, the rest Generic).
ErrorKind KindOfErrno(int err);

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

// A failed system call: "<formatted text>: <strerror(err)>", the errno kept
// with the kind that fits it.
std::string ErrnoText(int err);
template <typename... Args>
tl::unexpected<Error> FailErrno(int err, fmt::format_string<Args...> f, Args&&... args) {
    return tl::unexpected<Error>(
        Error(fmt::format(f, std::forward<Args>(args)...) + ": " + ErrnoText(err), KindOfErrno(err), err));
}

namespace detail {
// The value of a successful result, for VANTREL_TRY.
template <typename T>
T TryValue(Result<T>&& r) {
    return std::move(*r);
}
inline void TryValue(Status&&) {}
}  // namespace detail

}  // namespace vantrel

// Propagation: evaluates the expression (a Result<T> or a Status); on failure the
// enclosing function returns its error, else the expression yields the
// value (nothing for a Status):
//     auto rows = VANTREL_TRY(db.Query(sql));
//     VANTREL_TRY(tx.Commit());
// A GNU statement expression (GCC and Clang), the one way to return from
// inside an expression without exceptions.
#define VANTREL_TRY(...)                                                                          \
    ({                                                                                            \
        auto vantrel_try_result_ = (__VA_ARGS__);                                                 \
        if (!vantrel_try_result_) return ::vantrel::Fail(std::move(vantrel_try_result_).error()); \
        ::vantrel::detail::TryValue(std::move(vantrel_try_result_));                              \
    })
