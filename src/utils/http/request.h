#pragma once
// One HTTP exchange as the agent's client sees it: the request, the time
// limits that bound it, how a streamed reply body is received, and the reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace vantrel::http {

using Clock = std::chrono::steady_clock;
// A point in time by which a call must have ended; none: only the client's
// time-outs bound it.
using Deadline = std::optional<Clock::time_point>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Time limits of one exchange. Zero leaves a limit out (the connect limit
// always applies: zero there means libcurl's own 300 s).
struct Timeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(5)};
    // The whole exchange: connect, send, and the reply to its last byte.
    std::chrono::milliseconds exchange{0};
    // A stall: no byte of the request or reply body moved for this long,
    // from the start of the exchange on (waiting for the reply counts; the
    // check runs about once a second). The bound of every read and write
    // of a long transfer.
    std::chrono::milliseconds stall{0};
};

struct Request {
    std::string method = "GET";
    std::string path;  // appended to the client's base URL as it is: "/x?y=1", or "" for the base URL itself
    Headers headers;   // in addition to the client's own
    std::string contentType;
    std::string body;  // sent by every method but GET and HEAD (by DELETE only when not empty)
    // Whether sending the request twice does no harm (GET, an upsert, a
    // delete, a write of points that replaces the same points). Only such a
    // request may go out on a kept-alive connection, where it is retried
    // once on a fresh connection when the old one turns out to be closed
    // before any byte of the reply came back. A request that is not
    // repeatable always goes out on a connection of its own and is never
    // retried.
    bool repeatable = true;
    Deadline deadline;                 // bounds the whole exchange besides the client's time-outs
    std::optional<Timeouts> timeouts;  // replaces the client's time-outs for this request

    static Request Get(std::string path);
    static Request Post(std::string path, std::string body, std::string contentType);
    // Compact JSON text of `body` as "application/json".
    static Request Json(std::string method, std::string path, const nlohmann::json& body);
};

// Receives the body of a 2xx reply while it arrives instead of collecting
// it (a reply of any other status is still collected, up to 64 KiB, into
// Reply::body, and the sink sees nothing of it).
struct BodyReader {
    // Takes each piece in order; an error stops the transfer and is what
    // the call returns.
    std::function<Status(std::string_view)> sink;
    // Most bytes of body taken; a longer body fails the call (early, when
    // the announced length is already too long). Zero: no bound.
    uint64_t maxBytes = 0;
    // Called as the body comes in (and about once a second while it does
    // not) with the bytes received so far and the announced length (0 when
    // unknown); returning false cancels the transfer.
    std::function<bool(uint64_t received, uint64_t total)> progress;
};

// A sink that writes every piece to the file descriptor (not owned), going
// on after short writes and interruptions.
std::function<Status(std::string_view)> FdSink(int fd);

struct Reply {
    int status = 0;
    std::string body;        // the collected body (empty when a sink took a 2xx body)
    uint64_t bodyBytes = 0;  // bytes of body received
};

// Error texts of this client's own failures (transport failures carry
// libcurl's description of the cause). Kinds: Timeout for a time-out, a
// stall or a passed deadline; Unavailable for other transport failures;
// Invalid for an unusable URL or a body over its bound; Generic for a
// cancelled transfer.
inline constexpr const char* kDeadlinePassed = "已超过截止时间";
inline constexpr const char* kCancelled = "传输已取消";
std::string BodyTooLong(uint64_t maxBytes);
std::string Stalled(std::chrono::milliseconds stall);

}  // namespace vantrel::http
