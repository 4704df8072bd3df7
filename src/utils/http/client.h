#pragma once
// The agent's HTTP client: one per peer (the SDN controller, the
// time-series server, aria2, the peer agent, an image or upgrade server).
//
// Built on libcurl: it reuses connections, bounds connects, whole
// exchanges and stalls (a transfer that stops moving), streams a body with
// progress and a size bound, and speaks https, which covers the small JSON
// calls as well as the image and upgrade downloads with one library.
//
// A Client holds a pool of kept-alive connections to its base URL and is
// safe for concurrent use: a call takes an idle connection (or opens a new
// one), runs its exchange on it alone and gives it back once the exchange
// ended with a complete reply; a connection whose exchange failed is closed.
// At most `idleConnections` connections are kept; more callers at once get
// connections of their own, closed after use. Connections send without
// delay (TCP_NODELAY).
//
// Stale connections: a server may close a kept-alive connection at any
// time. A repeatable request (see Request::repeatable) that fails on a
// reused connection before any byte of the reply has come back is sent once
// more on a fresh connection (libcurl's own rule); the caller sees only the
// second outcome. That is only safe for a request whose repetition does no
// harm, so a request marked not repeatable always opens a connection of its
// own and is never retried.
//
// Downloads (images, upgrade archives): a GET with a BodyReader streams
// the body into a file (FdSink) or a callback, bounded in size, with
// progress, and with a stall bound in place of a whole-exchange one; a
// one-off download of a full URL is a Client of that URL and the path "".
//
// Headers: the client's own headers (ClientOptions::headers, for instance
// the Authorization of an API token) go with every request. No header value
// ever appears in an error text or in the log: errors carry only libcurl's
// description of the failure (kinds as in request.h); callers add method
// and URL.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/http/curl_handle.h"
#include "utils/http/request.h"

namespace vantrel::http {

struct ClientOptions {
    Timeouts timeouts;
    size_t idleConnections = 4;  // kept-alive connections kept for reuse
    Headers headers;             // sent with every request
    // Bound of a collected 2xx body (a sink's bound is its own); 0: none.
    uint64_t maxReplyBytes = 64 * 1024 * 1024;
};

class Client {
public:
    // `baseUrl`: "http://host:port" or "https://host:port", optionally with
    // a path; request paths are appended to it. A URL of another form makes
    // every request fail (Valid() tells beforehand).
    explicit Client(std::string baseUrl, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& BaseUrl() const { return baseUrl_; }
    bool Valid() const { return valid_; }

    // Sends the request and returns the reply of any status; a transport
    // failure, a time-out, a passed deadline or a sink's error is the error.
    // With a reader, a 2xx body goes to its sink instead of Reply::body.
    Result<Reply> Send(const Request& request, const BodyReader* reader = nullptr);

    // Closes the idle connections; later calls open new ones.
    void CloseIdle();
    size_t IdleConnections() const;

private:
    CurlEasy take();
    void give(CurlEasy handle);

    std::string baseUrl_;
    bool valid_ = false;
    ClientOptions options_;
    mutable std::mutex mutex_;
    std::vector<CurlEasy> idle_;
};

// Whether `url` is an absolute http or https URL with a host.
bool IsHttpUrl(const std::string& url);

}  // namespace vantrel::http
