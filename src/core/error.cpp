/*
 * Translates an errno into a coarse kind and a readable text, the two parts FailErrno joins into
 * an Error.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace vantrel {

ErrorKind KindOfErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ESRCH:
        case ENODEV:
            return ErrorKind::NotFound;
        case EEXIST:
        case EBUSY:
        case ENOTEMPTY:
            return ErrorKind::Conflict;
        case EINVAL:
        case ENAMETOOLONG:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ERANGE:
            return ErrorKind::Invalid;
        case ETIMEDOUT:
            return ErrorKind::Timeout;
        case EAGAIN:
        case ENOMEM:
        case ENOBUFS:
        case ENOSPC:
        case EMFILE:
        case ENFILE:
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return ErrorKind::Unavailable;
        // An errno not listed above, such as EACCES, still reaches callers through Error::sysErrno
        // when FailErrno built the error.
        default:
            return ErrorKind::Generic;
    }
}

// Returning a string copies the message, as a later strerror call may overwrite its buffer.
std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace vantrel
