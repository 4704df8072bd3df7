/*
 * Runs HTTP exchanges on curl handles drawn from a mutex-guarded idle pool. Send fits the time
 * limits to the deadline, picks or creates a handle, and lets RunTransfer work without holding the
 * lock. A handle returns to the pool after a reply of any status. The base URL is judged once, at
 * construction, and Send relies on that verdict.
 */
#include "utils/http/client.h"

#include <algorithm>
#include <cctype>

#include "utils/http/transfer.h"

namespace vantrel::http {
namespace {

using std::chrono::milliseconds;

// The unsigned char parameter matters: tolower is undefined for negative char values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string urlPart(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// The time-outs of one call: the request's own or the client's, narrowed
// so that nothing runs past the deadline.
Result<Timeouts> limitsFor(const Request& r, const Timeouts& base) {
    Timeouts t = r.timeouts.value_or(base);
    if (!r.deadline) return t;
    const auto left = std::chrono::duration_cast<milliseconds>(*r.deadline - Clock::now());
    // The cast cuts toward zero, so 0.9 ms left counts as 0 and fails here; passed on, an exchange
    // of 0 would mean no limit.
    if (left < milliseconds(1)) return Fail(kDeadlinePassed, ErrorKind::Timeout);
    // With 800 ms left, an exchange of 0 (unlimited) becomes 800, and a connect limit of 5000 also
    // becomes 800.
    t.exchange = t.exchange > milliseconds(0) ? std::min(t.exchange, left) : left;
    t.connect = t.connect > milliseconds(0) ? std::min(t.connect, left) : left;
    return t;
}

}  // namespace

bool IsHttpUrl(const std::string& url) {
    CurlUrl u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
    return (scheme == "http" || scheme == "https") && !urlPart(u.get(), CURLUPART_HOST).empty();
}

// valid_ reads baseUrl_, so baseUrl_ must stay declared before it.
Client::Client(std::string baseUrl, ClientOptions options)
    : baseUrl_(std::move(baseUrl)), valid_(IsHttpUrl(baseUrl_)), options_(std::move(options)) {}

Client::~Client() = default;

CurlEasy Client::take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    CurlEasy h = std::move(idle_.back());
    idle_.pop_back();
    return h;
}

void Client::give(CurlEasy handle) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < options_.idleConnections) idle_.push_back(std::move(handle));
    // Otherwise the handle, and its connection, close on the way out.
}

void Client::CloseIdle() {
    // Declared before the lock, so the handles are destroyed after the mutex is released.
    std::vector<CurlEasy> closing;
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
}

size_t Client::IdleConnections() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

Result<Reply> Client::Send(const Request& request, const BodyReader* reader) {
    if (!valid_) return Fail("无效的地址", ErrorKind::Invalid);
    auto limits = limitsFor(request, options_.timeouts);
    if (!limits) return Fail(limits.error());
    // A request that must not go out twice never rides on a kept-alive
    // connection, where libcurl would repeat it after a stale failure.
    CurlEasy h = request.repeatable ? take() : nullptr;
    if (!h) {
        auto fresh = NewCurlEasy();
        if (!fresh) return Fail(fresh.error().text(), ErrorKind::Unavailable);
        h = std::move(*fresh);
    }
    Transfer t;
    t.url = baseUrl_ + request.path;
    t.request = &request;
    t.commonHeaders = &options_.headers;
    t.timeouts = *limits;
    t.reader = reader;
    t.maxCollected = options_.maxReplyBytes;
    auto reply = RunTransfer(h.get(), t);
    // On failure h is destroyed on return, closing its connection. A non-repeatable request's
    // fresh handle joins the pool too.
    if (reply) give(std::move(h));
    return reply;
}

}  // namespace vantrel::http
