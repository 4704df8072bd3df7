#include "utils/http/transfer.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "utils/http/curl_handle.h"

namespace vantrel::http {
namespace {

using std::chrono::milliseconds;

// How much of an error reply is kept when a sink takes the 2xx bodies.
constexpr uint64_t kErrorBodyLimit = 64 * 1024;

struct State {
    CURL* handle = nullptr;
    const Transfer* transfer = nullptr;
    Reply reply;
    std::optional<Error> failure;  // set by a callback that stopped the transfer
    uint64_t moved = 0;            // body bytes sent and received at the last progress call
    Clock::time_point lastMove = Clock::now();

    // 0 until the status line of the final reply has arrived.
    int status() {
        if (reply.status == 0) {
            long code = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
            reply.status = static_cast<int>(code);
        }
        return reply.status;
    }
};

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto& s = *static_cast<State*>(user);
    const size_t n = size * count;
    const BodyReader* reader = s.transfer->reader;
    const bool success = s.status() / 100 == 2;
    s.reply.bodyBytes += n;
    try {
        if (!success) {
            // An error reply is kept for its text, cut at a bound, never fails the call.
            const uint64_t limit = reader && reader->sink ? kErrorBodyLimit : s.transfer->maxCollected;
            const uint64_t room = limit == 0 ? n : limit - std::min<uint64_t>(limit, s.reply.body.size());
            s.reply.body.append(data, static_cast<size_t>(std::min<uint64_t>(room, n)));
            return n;
        }
        const uint64_t limit = reader && reader->maxBytes ? reader->maxBytes : reader ? 0 : s.transfer->maxCollected;
        if (limit && s.reply.bodyBytes > limit) {
            s.failure = Error(BodyTooLong(limit), ErrorKind::Invalid);
            return 0;
        }
        if (reader && reader->sink) {
            if (Status st = reader->sink(std::string_view(data, n)); !st) {
                s.failure = st.error();
                return 0;
            }
        } else {
            s.reply.body.append(data, n);
        }
        return n;
    } catch (const std::exception& ex) {
        s.failure = Error(ex.what());
        return 0;
    }
}

int onProgress(void* user, curl_off_t downTotal, curl_off_t downNow, curl_off_t, curl_off_t upNow) noexcept {
    auto& s = *static_cast<State*>(user);
    const auto now = Clock::now();
    const auto received = static_cast<uint64_t>(std::max<curl_off_t>(downNow, 0));
    const uint64_t moved = received + static_cast<uint64_t>(std::max<curl_off_t>(upNow, 0));
    if (moved != s.moved) {
        s.moved = moved;
        s.lastMove = now;
    }
    const milliseconds stall = s.transfer->timeouts.stall;
    if (stall > milliseconds(0) && now - s.lastMove >= stall) {
        s.failure = Error(Stalled(stall), ErrorKind::Timeout);
        return 1;
    }
    const BodyReader* reader = s.transfer->reader;
    const int status = s.status();
    // An error reply is no progress.
    if (!reader || !reader->progress || (status != 0 && status / 100 != 2)) return 0;
    try {
        if (reader->progress(received, static_cast<uint64_t>(std::max<curl_off_t>(downTotal, 0)))) return 0;
        s.failure = Error(kCancelled);
    } catch (const std::exception& ex) {
        s.failure = Error(ex.what());
    }
    return 1;
}

// A header name or method: a token of visible characters.
bool wellFormed(const std::string& token) {
    return std::all_of(token.begin(), token.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7f && c != ':' && c != ';'; });
}

bool sendsBody(const Request& r) {
    if (r.method == "GET" || r.method == "HEAD") return false;
    return !r.body.empty() || r.method != "DELETE";
}

long millis(milliseconds d) { return static_cast<long>(std::max<milliseconds::rep>(d.count(), 0)); }

ErrorKind kindOf(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::Invalid;
        default:
            return ErrorKind::Unavailable;
    }
}

}  // namespace

Result<Reply> RunTransfer(CURL* h, const Transfer& t) {
    const Request& req = *t.request;
    if (req.method.empty() || !wellFormed(req.method))
        return Fail("HTTP 请求方法无效: " + req.method, ErrorKind::Invalid);
    curl_easy_reset(h);
    char cause[CURL_ERROR_SIZE] = {0};
    State state;
    state.handle = h;
    state.transfer = &t;

    CurlHeaders headers;
    bool headersOk = true;
    for (const auto* list : {t.commonHeaders, &req.headers}) {
        if (!list) continue;
        for (const auto& [name, value] : *list) {
            // libcurl sends header lines as given: a line break would start a header of its own.
            if (!wellFormed(name) || name.empty() || value.find_first_of("\r\n") != std::string::npos)
                return Fail("HTTP 请求头无效: " + name, ErrorKind::Invalid);
            // "Name;" is libcurl's form of a header without a value ("Name:" would remove it).
            headersOk &= headers.Append(value.empty() ? name + ";" : name + ": " + value);
        }
    }
    // No "100-continue" round trip before a large body.
    headersOk &= headers.Append("Expect:");
    const bool withBody = sendsBody(req);
    if (withBody) headersOk &= headers.Append("Content-Type:" + (req.contentType.empty() ? "" : " " + req.contentType));
    if (!headersOk) return Fail("HTTP 请求头构建失败", ErrorKind::Unavailable);

    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A request goes out as a header write and a body write; waiting for the
    // header's acknowledgement before the body costs a delayed-ACK period.
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    // One connection per handle: the pool counts connections by handles.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, cause);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(t.timeouts.connect));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(t.timeouts.exchange));
    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (withBody) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
        if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    if (t.reader && t.reader->maxBytes)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.reader->maxBytes));
    // The progress call watches for stalls besides reporting progress.
    if ((t.reader && t.reader->progress) || t.timeouts.stall > milliseconds(0)) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
    }

    const CURLcode rc = curl_easy_perform(h);
    // Nothing of this call may outlive it in the handle that goes back to the pool.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (state.failure) return Fail(*state.failure);
    if (rc == CURLE_FILESIZE_EXCEEDED) return Fail(BodyTooLong(t.reader->maxBytes), ErrorKind::Invalid);
    if (rc != CURLE_OK) return Fail(cause[0] ? std::string(cause) : std::string(curl_easy_strerror(rc)), kindOf(rc));
    state.status();
    return std::move(state.reply);
}

}  // namespace vantrel::http
