/*
 * Relays bytes in both directions between clients of one socket path and a second socket path. A
 * single background thread polls the listener and the accepted pairs, opens one connection to the
 * target per client, and drops a pair when either side ends. The descriptors belong to that thread
 * while it runs, so stop() joins it before closing them, and Restart() is a stop() followed by a
 * start().
 */
#pragma once
// A Unix-socket relay between a client and a daemon's socket. Restart()
// closes every relayed connection and listens again on the same path, which
// is what a client sees when the daemon behind the socket restarts.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

class UnixProxy {
public:
    UnixProxy(std::string listenPath, std::string targetPath)
        : listen_(std::move(listenPath)), target_(std::move(targetPath)) {
        start();
    }
    ~UnixProxy() { stop(); }

    void Restart() {
        stop();
        start();
    }

private:
    static int unixSocket(const std::string& path, bool listen) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // copy() adds no terminator; the zero-initialised address supplies it.
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        auto* sa = reinterpret_cast<sockaddr*>(&a);
        // Closing a listening Unix socket leaves its file behind, and bind would fail on it, so
        // the path is cleared first. That is what lets a restart reuse the path.
        if (listen) {
            ::unlink(path.c_str());
            if (::bind(fd, sa, sizeof a) != 0 || ::listen(fd, 16) != 0) return ::close(fd), -1;
        } else if (::connect(fd, sa, sizeof a) != 0) {
            return ::close(fd), -1;
        }
        return fd;
    }

    void start() {
        stopping_ = false;
        lfd_ = unixSocket(listen_, true);
        thread_ = std::thread([this] { loop(); });
    }

    void stop() {
        stopping_ = true;
        // pairs_ and lfd_ have no lock; they may be touched here only once the thread has ended.
        if (thread_.joinable()) thread_.join();
        for (auto [a, b] : pairs_) ::close(a), ::close(b);
        pairs_.clear();
        if (lfd_ >= 0) ::close(lfd_);
        lfd_ = -1;
    }

    void loop() {
        char buf[65536];
        while (!stopping_) {
            std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
            for (auto [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
            // The 50 ms timeout bounds how long a stop request goes unnoticed when no traffic
            // arrives.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            // Pairs accepted below have no entry in fds, so their count is fixed before the
            // accept.
            const size_t polled = pairs_.size();
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                int t = c >= 0 ? unixSocket(target_, false) : -1;
                if (c >= 0 && t >= 0)
                    pairs_.emplace_back(c, t);
                else if (c >= 0)
                    ::close(c);
            }
            std::vector<std::pair<int, int>> keep;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                bool alive = true;
                if (i >= polled) {  // accepted in this round
                    keep.push_back(pairs_[i]);
                    continue;
                }
                for (int side = 0; side < 2 && alive; ++side) {
                    // Entry 0 is the listener and each pair takes two: pair 2, side 1 is at 1 + 4
                    // + 1 = 6.
                    const pollfd& p = fds[1 + 2 * i + side];
                    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    int from = side == 0 ? pairs_[i].first : pairs_[i].second;
                    int to = side == 0 ? pairs_[i].second : pairs_[i].first;
                    ssize_t n = ::read(from, buf, sizeof buf);
                    // End of stream, an error or a short send ends the pair. MSG_NOSIGNAL turns a
                    // closed peer into an error return instead of a SIGPIPE that would kill the
                    // test.
                    if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) alive = false;
                }
                if (alive)
                    keep.push_back(pairs_[i]);
                else
                    ::close(pairs_[i].first), ::close(pairs_[i].second);
            }
            pairs_ = std::move(keep);
        }
    }

    std::string listen_, target_;
    int lfd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::pair<int, int>> pairs_;
};

}  // namespace vantrel::test
