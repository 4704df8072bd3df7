#pragma once
// TCP ports on 127.0.0.1 for tests that must name one (a guest's VNC port).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace vantrel::test {

// Whether `port` on 127.0.0.1 can be bound now.
inline bool LoopbackPortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port in [lo, hi] that is free now, drawn at random so that tests
// running side by side rarely pick the same one; `lo` when none is found.
inline int FreeLoopbackPortIn(int lo, int hi, std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(lo, hi);
    for (int i = 0; i < 200; ++i)
        if (const int port = pick(rng); LoopbackPortFree(port)) return port;
    return lo;
}

}  // namespace vantrel::test
