/*
 * Accepts connections on one thread and hands each to a worker thread, which loops over reading a
 * request, recording it, calling the handler and writing the answer its Response describes. The
 * acceptor, the workers and the test's own thread share the bookkeeping under one mutex, and a
 * condition variable lets a stop interrupt timed waits. A worker closes its socket when its loop
 * ends; the destructor only shuts sockets down to unblock the threads, then joins them. The
 * handler has to return for destruction to finish.
 */
#pragma once
// A small HTTP/1.1 server on a free 127.0.0.1 port, for tests of HTTP
// clients: one thread per connection, connections kept alive, and every
// answer decided by the test's handler, including the ways a server
// misbehaves (answering late, trickling a body, cutting it short, dropping
// the connection without an answer). Records every request it read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

class LoopbackServer {
public:
    struct Request {
        std::string method;
        std::string target;                          // as sent, query included
        std::string path;                            // the target without its query
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        int remotePort = 0;
        int connection = 0;    // 1 for the first connection accepted, 2 for the next ...
        int onConnection = 0;  // 1 for the first request of its connection, 2 for the next ...

        // A missing header and one with an empty value both give an empty string; the map is keyed
        // in lower case, so a mixed-case name finds nothing.
        std::string header(const std::string& lowerName) const {
            auto it = headers.find(lowerName);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        std::chrono::milliseconds delay{0};  // wait before answering
        size_t piece = 0;                    // write the body in pieces of this size (0: at once) ...
        std::chrono::milliseconds pause{0};  // ... waiting this long before each piece
        bool chunked = false;                // chunked transfer coding instead of a Content-Length
        // Presence is what counts, not the value: 0 sends the head alone and then closes.
        std::optional<size_t> cutAfter;      // announce the whole body, send this many bytes of it, close
        bool drop = false;                   // close the connection without answering
        bool close = false;                  // answer with "Connection: close", then close
    };

    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // sin_port is left at 0, so the kernel assigns a free port, which getsockname reads back
        // below.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 128);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once the socket is listening and port_ is set; a client may connect as
        // soon as the constructor returns, since the backlog holds it until accept.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer() {
        {
            // The flag and the shutdowns share one lock: a connection registered earlier is shut
            // down here, and one accepted later sees stopping_ and is closed by the acceptor.
            // Shutdown wakes workers blocked in recv or send.
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        wake_.notify_all();
        ::shutdown(listen_, SHUT_RDWR);
        // After this join nothing can add to workers_, so the swap below takes the complete set.
        acceptor_.join();
        ::close(listen_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mu_);
            workers.swap(workers_);
        }
        // Joined without the lock, because each worker needs mu_ to remove its socket before it
        // ends.
        for (auto& t : workers) t.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy, so the test can examine it while workers go on recording.
    std::vector<Request> Requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Forgets the recorded requests only; the connection count and the serial numbers drawn from
    // it keep running.
    void Clear() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }
    // Connections accepted so far.
    int Connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }

private:
    void acceptLoop() {
        while (true) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            // Taken after accept4 returns, so the blocking wait never holds it, and kept until the
            // worker is stored.
            std::lock_guard lock(mu_);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                if (stopping_) return;
                continue;
            }
            open_.insert(fd);
            const int serial = ++connections_;
            workers_.emplace_back([this, fd, serial, port = ntohs(peer.sin_port)] {
                serve(fd, serial, port);
                // Erasing and closing under one lock keeps the destructor from shutting down a
                // descriptor number that has been closed and perhaps reused. The erase cannot come
                // before the insert, since the acceptor holds mu_ until both are done.
                std::lock_guard l(mu_);
                open_.erase(fd);
                ::close(fd);
            });
        }
    }

    // Waits, unless the server stops first; false when it stops.
    bool sleepFor(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        // wait_for returns the predicate's value, so a full wait gives true and a stop gives
        // false; spurious wake-ups do not shorten the wait.
        return !wake_.wait_for(lock, d, [&] { return stopping_; });
    }

    static bool sendAll(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            // MSG_NOSIGNAL turns a client that hung up into an error return; otherwise SIGPIPE
            // could end the test process.
            const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    static std::string lower(std::string s) {
        // Taking unsigned char matters: std::tolower is undefined for negative values other than
        // EOF, which a plain char can hold.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }

    // Reads one request from the connection; false at its end.
    static bool readRequest(int fd, std::string& buffer, Request& req) {
        char chunk[16384];
        size_t end;
        // The buffer outlives the call: recv may deliver more than one request, and whatever
        // follows this one stays there for the next call on the connection.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        // Splits at the first and last space: "GET /a?b=1 HTTP/1.1" gives method "GET", target
        // "/a?b=1" and path "/a". A line with fewer than two spaces ends the connection.
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return false;
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        // The head was cut before its blank line, so its last line has no line break; lineEnd then
        // becomes npos and ends the loop after that line is handled.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            req.headers[lower(line.substr(0, colon))] = line.substr(v);
        }
        // Content-Length alone decides the body size; without it, or with a value that is not a
        // number, the body is empty.
        const size_t length =
            req.headers.count("content-length") ? std::strtoul(req.headers["content-length"].c_str(), nullptr, 10) : 0;
        while (buffer.size() < length) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return true;
    }

    void serve(int fd, int serial, int remotePort) {
        std::string buffer;
        for (int count = 1;; ++count) {
            Request req;
            if (!readRequest(fd, buffer, req)) return;
            req.remotePort = remotePort;
            req.connection = serial;
            req.onConnection = count;
            {
                std::lock_guard lock(mu_);
                // Recorded before the handler runs, so dropped and cut requests are listed too.
                seen_.push_back(req);
            }
            // Called without the lock, so the handler may use Requests() or Connections(). Workers
            // of different connections can call it at the same time, so state it shares needs its
            // own protection.
            const Response r = handler_(req);
            if (r.drop) return;
            if (r.delay.count() > 0 && !sleepFor(r.delay)) return;
            if (!answer(fd, r) || r.close || r.cutAfter) return;
        }
    }

    bool answer(int fd, const Response& r) {
        std::string head =
            "HTTP/1.1 " + std::to_string(r.status) + " Status\r\nContent-Type: " + r.contentType + "\r\n";
        // The length announced is that of the whole body even with cutAfter, which is how the
        // client can notice the missing bytes.
        head +=
            r.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        head += r.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (!sendAll(fd, head)) return false;
        const std::string body = r.cutAfter ? r.body.substr(0, *r.cutAfter) : r.body;
        const size_t piece = r.piece ? r.piece : std::max<size_t>(body.size(), 1);
        // A body of 10 bytes with piece 4 goes out as 4, 4 and 2 bytes, with the pause before
        // each, the first included. An empty body skips the loop.
        for (size_t off = 0; off < body.size(); off += piece) {
            if (r.pause.count() > 0 && !sleepFor(r.pause)) return false;
            const std::string part = body.substr(off, piece);
            char size[32];
            // Chunk sizes are hexadecimal: a part of 26 bytes is preceded by "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            if (!sendAll(fd, r.chunked ? size + part + "\r\n" : part)) return false;
        }
        // The zero-size chunk marks a complete chunked body, so it is left out after a cut.
        return !r.chunked || r.cutAfter || sendAll(fd, "0\r\n\r\n");
    }

    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    // Guards stopping_, open_, workers_, seen_ and connections_; the members above are set in the
    // constructor before other threads use them.
    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::set<int> open_;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> workers_;
    std::vector<Request> seen_;
    int connections_ = 0;
};

// An answer of the loopback server: status and body, the rest as `shape` sets it.
inline LoopbackServer::Response LoopbackReply(int status, std::string body,
                                              const std::function<void(LoopbackServer::Response&)>& shape = {}) {
    LoopbackServer::Response r;
    r.status = status;
    r.body = std::move(body);
    // Runs after status and body are set, so it can override those as well.
    if (shape) shape(r);
    return r;
}

}  // namespace vantrel::test
