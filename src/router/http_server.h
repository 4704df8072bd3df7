#pragma once
// The HTTP front: listens, turns each request into a handler::Request for
// the engine, writes the reply, and logs one line per request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/settings.h"
#include "router/router.h"

namespace httplib {
class Server;
}

namespace vantrel::router {

class HttpServer {
public:
    HttpServer(const Engine& engine, const Settings& settings);
    ~HttpServer();

    // Binds the listen address ("host:port"; an empty host means every
    // address). Returns the bound port.
    Result<int> Bind(const std::string& listen);
    // Serves until Shutdown; an error when the listener fails.
    Status Serve();
    // Stops accepting and waits up to `grace` for in-flight requests.
    // False when the deadline passed first.
    bool Shutdown(std::chrono::milliseconds grace);

private:
    const Engine& engine_;
    std::unique_ptr<httplib::Server> server_;
    std::mutex doneMutex_;
    std::condition_variable doneCv_;
    bool serving_ = false;
    bool done_ = false;
    std::atomic<bool> stopping_{false};
};

// Splits ":2233" / "127.0.0.1:2233" / "[::1]:2233" into host and port.
Result<std::pair<std::string, int>> SplitListenAddress(const std::string& listen);

}  // namespace vantrel::router
