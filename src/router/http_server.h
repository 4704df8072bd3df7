#pragma once
// The HTTP front: an event-driven HTTP/1.1 server over Asio and Beast.
//
// A fixed number of I/O threads accept, read, parse and write; each thread
// owns its connections outright (no locks on a connection). A request
// passes, in order, the route lookup and the route's guard as soon as its
// header is in, so an unknown path or a caller without the key is refused
// before a byte of its body is read; then the body is read up to the body
// limit, and the handler runs on the bounded handler pool (or on the I/O
// thread for the few routes that only read memory). Every limit is enforced
// while the bytes arrive: header bytes and field count, the body for every
// framing, a deadline for the whole request, an idle keep-alive timeout and
// a cap on open connections.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/settings.h"
#include "router/router.h"

namespace vantrel::router {

class HttpServer {
public:
    HttpServer(const Engine& engine, const Settings& settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listen address ("host:port"; an empty host means every
    // address). Returns the bound port.
    Result<int> Bind(const std::string& listen);
    // Serves until Shutdown has drained the server; runs one I/O thread on
    // the calling thread. An error when the server cannot run.
    Status Serve();
    // Stops accepting, closes idle connections and waits up to `grace` for
    // the requests in progress. False when the deadline passed first; the
    // server then keeps running them, and Shutdown may be called again.
    bool Shutdown(std::chrono::milliseconds grace);

    // Open connections (for tests and measurements).
    size_t OpenConnections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Splits ":2233" / "127.0.0.1:2233" / "[::1]:2233" into host and port.
Result<std::pair<std::string, int>> SplitListenAddress(const std::string& listen);

}  // namespace vantrel::router
