// The HTTP front's server: listening socket, accepting, the I/O threads,
// deadlines and shutdown.

#include "router/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/unique_fd.h"
#include "router/http_front.h"

namespace vantrel::router {
namespace {

// The comparison is done in int64_t, so a negative setting becomes the lower bound instead of
// wrapping to a huge unsigned value: -5 with bounds 1 and 256 gives 1. The bounds must fit int64_t
// themselves.
template <typename T>
T clampSetting(int64_t v, T lo, T hi) {
    return static_cast<T>(std::clamp<int64_t>(v, static_cast<int64_t>(lo), static_cast<int64_t>(hi)));
}

FrontOptions frontOptions(const Settings& s) {
    FrontOptions o;
    // hardware_concurrency may return 0 when the count is unknown; at least one worker must exist,
    // because Bind and Serve use the first one unconditionally.
    const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    // Zero or a negative setting means one thread per core; only an explicit count is held to 256.
    o.ioThreads = s.http_io_threads > 0 ? clampSetting<size_t>(s.http_io_threads, 1, 256) : cores;
    o.connections.total = clampSetting<size_t>(s.http_max_connections, 1, 1 << 20);
    o.connections.perSource = clampSetting<size_t>(s.http_max_connections_per_source, 1, 1 << 20);
    o.connections.reserved = clampSetting<size_t>(s.http_platform_reserved_connections, 0, 1 << 20);
    o.limits.headerBytes = clampSetting<uint32_t>(s.http_header_limit, 256, 1 << 24);
    o.limits.headerFields = clampSetting<size_t>(s.http_max_header_fields, 1, 1 << 16);
    // The shift is done on a uint64_t because 1 << 40 does not fit an int. A limit of 0 is kept as
    // 0, not raised to 1.
    o.limits.bodyBytes = clampSetting<uint64_t>(s.http_body_limit, 0, uint64_t{1} << 40);
    o.requestTimeout = std::chrono::seconds(clampSetting<int64_t>(s.http_request_timeout, 1, 86400));
    o.keepAliveTimeout = std::chrono::seconds(clampSetting<int64_t>(s.http_keepalive_timeout, 1, 86400));
    return o;
}

TaskExecutor::Options handlerOptions(const Settings& s) {
    TaskExecutor::Options o;
    o.workers = clampSetting<size_t>(s.http_max_workers, 1, 4096);
    // Unlike the worker count, the queue length may be 0.
    o.queue = clampSetting<size_t>(s.http_handler_queue, 0, 1 << 20);
    return o;
}

// The caller's address as text; IPv4 callers on a dual-stack socket appear
// in their dotted form.
std::string peerAddress(const sockaddr_storage& addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
        return buf;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
            return buf;
        }
        ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
        return buf;
    }
    // Any other address family yields an empty peer.
    return "";
}

// A listening socket of our own making: close-on-exec (children never
// inherit it), address reuse but never port sharing (a second agent must
// fail to bind, not split the traffic), dual-stack when `host` is "::".
Result<UniqueFd> listenOn(const std::string& host, int port) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    // A colon can only occur in an IPv6 literal, so it picks the family. Host names are not
    // resolved: inet_pton takes numeric addresses only, and "localhost" ends as an invalid
    // address.
    if (host.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return Failf("无效的监听地址: {}", host);
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return Failf("无效的监听地址: {}", host);
        len = sizeof(sockaddr_in);
    }
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Failf("socket: {}", std::strerror(errno));
    const int yes = 1, no = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Set explicitly because the system default may restrict an IPv6 socket to IPv6 callers, which
    // would shut IPv4 out when listening on "::".
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // listen runs only if bind succeeded, so errno belongs to whichever call failed.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return Failf("{}", std::strerror(errno));
    return fd;
}

// Asks the kernel for the port instead of trusting the requested one, since binding to port 0 lets
// the kernel choose. Returns -1 when the socket cannot be queried.
int boundPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace

Result<std::pair<std::string, int>> SplitListenAddress(const std::string& listen) {
    // The last colon separates the port, so the colons inside "[::1]:2233" stay in the host, which
    // loses its brackets below and becomes "::1". For ":2233" the host is empty.
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return Failf("无效的监听地址: {}", listen);
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = -1;
    const std::string ps = listen.substr(colon + 1);
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // The number must use up the whole text: "22x" stops at the x and is refused, and so is an
    // empty port. "-1" does parse, which is why the range is checked too. Port 0 passes.
    if (ec != std::errc() || p != ps.data() + ps.size() || port < 0 || port > 65535)
        return Failf("无效的监听地址: {}", listen);
    return std::make_pair(host, port);
}

// ------------------------------------------------------------------ workers

bool Worker::evictFresh(const std::string& spare) {
    // Scans all of this worker's connections for the earliest idleSince. It must run on the
    // worker's own thread, and it closes the chosen one only after the loop, so closing cannot
    // disturb the iteration.
    Connection* oldest = nullptr;
    for (Connection* c : connections)
        if (c->fresh() && c->state() == Connection::State::Idle && (spare.empty() || c->peer() != spare) &&
            (!oldest || c->idleSince() < oldest->idleSince()))
            oldest = c;
    if (!oldest) return false;
    oldest->Close();
    return true;
}

void Worker::sweep() {
    const auto now = Clock::now();
    // Expired connections are collected first and held by shared pointers, so that closing one
    // neither upsets the walk over the list nor destroys a connection still waiting its turn.
    std::vector<std::shared_ptr<Connection>> expired;
    for (Connection* c : connections) {
        using S = Connection::State;
        const S s = c->state();
        // Admitting and Handling are left out, so a running handler is not cut off by a deadline
        // here.
        if ((s == S::Idle || s == S::Reading || s == S::Writing || s == S::Lingering) && c->deadline() <= now)
            expired.push_back(c->shared_from_this());
    }
    for (auto& c : expired) c->Close();
}

// Each wait sweeps and then arms the next one, so a passed deadline is noticed up to about one
// interval late. Serve arms the first wait before the worker's loop runs.
void Worker::armSweeper(std::chrono::milliseconds every) {
    sweeper.expires_after(every);
    sweeper.async_wait([this, every](const boost::system::error_code& ec) {
        // A wait that had already expired when it was cancelled still runs
        // with success: it must not re-arm, or the context never runs dry.
        if (ec || stopped) return;
        sweep();
        armSweeper(every);
    });
}

// ------------------------------------------------------------------ server

HttpServer::Impl::Impl(const Engine& e, FrontOptions o, TaskExecutor::Options h)
    : engine(e), options(o), admission(o.connections), handlers(std::make_unique<TaskExecutor>(h)) {
    for (size_t i = 0; i < options.ioThreads; ++i) {
        workers.push_back(std::make_unique<Worker>());
        // The guard keeps run() from returning while a worker has no connections; stopAll drops it
        // to let the thread finish.
        workers.back()->keepRunning.emplace(workers.back()->ioc.get_executor());
    }
}

void HttpServer::Impl::armAccept() {
    // Waits only for readability and leaves the accept call to acceptReady, which needs its own
    // flags. A wait fires once, so each round has to arm the next.
    acceptor->async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
        if (ec || stopping) return;
        acceptReady();
    });
}

void HttpServer::Impl::acceptReady() {
    const int lfd = acceptor->native_handle();
    // At most 64 attempts per wakeup, because this thread also serves worker 0's connections.
    // Callers left in the backlog keep the socket readable, so the next wait completes at once.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        // Close-on-exec from the first instant: a program the agent starts
        // meanwhile never inherits a caller's connection.
        const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These errors concern a single connection or an interrupted call, so the loop goes on
            // to the next one.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors or memory: the pending connection stays in
            // the backlog; pause instead of spinning on it.
            log::Printf("⚠️ 接受连接失败: {}", std::strerror(errno));
            auto& timer = *acceptPause;
            timer.expires_after(std::chrono::milliseconds(100));
            timer.async_wait([this](const boost::system::error_code& e) {
                if (!e && !stopping) armAccept();
            });
            // Returns without arming the accept wait; the timer does that after 100 ms, unless
            // shutdown cancels it first.
            return;
        }
        // Turns off Nagle's algorithm, so small replies are not held back waiting for an
        // acknowledgement.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        hand(UniqueFd(fd), peerAddress(addr));
    }
    armAccept();
}

// Gives an accepted socket to a worker, if admission lets it in. At a
// limit of the whole front, a worker holding a connection that has not sent
// a byte since it was accepted closes it to make room (the new caller may
// have a request to make; that one has shown none); otherwise, and at the
// source's own cap, the new one is closed at once, never queued.
void HttpServer::Impl::hand(UniqueFd fd, std::string peer) {
    const std::string platform = engine.PlatformAddress();
    const bool isPlatform = !platform.empty() && peer == platform;
    // Looks for the worker with the most fresh connections. The counts are read without locking
    // and may be stale, so they serve as a hint that the worker checks again before it evicts. If
    // all are zero, roomy stays null and admission is told that no room can be made.
    Worker* roomy = nullptr;
    size_t most = 0;
    for (auto& w : workers) {
        const size_t fresh = w->fresh.load(std::memory_order_relaxed);
        if (fresh > most) most = fresh, roomy = w.get();
    }
    using V = ConnectionAdmission::Verdict;
    // Unless the verdict is a refusal, the caller now occupies a slot. Each path below that gives
    // up before a Connection exists must therefore call Release, or the slot stays taken.
    const V verdict = admission.Admit(peer, platform, roomy != nullptr);
    if (verdict == V::SourceFull || verdict == V::Full) {
        const auto& l = admission.limits();
        if (verdict == V::SourceFull)
            refusalLog.Write(
                "conn " + peer,
                fmt::format("⚠️ 来源 {} 的连接数已达上限 {}，新连接被关闭", peer, l.perSource));
        else
            refusalLog.Write("conn " + peer, fmt::format("⚠️ 连接数已达上限 ({} 个，其中 {} 个留给平台地址)，来自 {} "
                                                         "的新连接被关闭",
                                                         l.total, l.reserved, peer));
        return;  // closed as `fd` goes
    }
    const bool evict = verdict == V::Evict;
    // An eviction has to go to the worker that owns the fresh connection, since only its thread
    // may touch its list. Other connections are dealt out in turn: with two workers, 0, 1, 0, 1.
    Worker* target = evict ? roomy : workers[nextWorker++ % workers.size()].get();
    // Another source never takes the place of a fresh connection of the
    // platform's.
    std::string spare = isPlatform ? std::string() : platform;
    // Everything from here runs on the target's thread. The lambda owns the descriptor, so
    // returning early closes it.
    asio::post(target->ioc,
               [this, target, fd = std::move(fd), evict, peer = std::move(peer), spare = std::move(spare)]() mutable {
                   // By the time this runs, the fresh connection may have sent a byte, closed or
                   // turned out to be a spared one. Then there is no room, and the new caller is
                   // dropped.
                   if (evict && !target->evictFresh(spare)) {
                       admission.Release(peer);
                       return;
                   }
                   boost::system::error_code ec;
                   tcp::socket socket(target->ioc);
                   // The protocol must match the listening socket's family, not the peer's text:
                   // an IPv4 caller accepted on a dual-stack socket still has an IPv6 descriptor.
                   socket.assign(listenV6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
                   if (ec) {
                       admission.Release(peer);
                       return;
                   }
                   fd.release();  // the socket owns it now
                   auto c = std::make_shared<Connection>(*this, *target, std::move(socket), std::move(peer));
                   // Shutdown's own pass over this worker may already have run, in which case it
                   // missed this connection.
                   if (stopping) {
                       c->Drain();
                   }
                   c->Start();
               });
}

void HttpServer::Impl::runWorker(Worker& w) {
    // A handler that throws out of the event loop must not end the thread.
    while (true) {
        try {
            w.ioc.run();
            // run() returns normally only when the context has no work left or was stopped. After
            // an exception it may simply be called again, without a restart.
            return;
        } catch (const std::exception& ex) {
            log::Printf("⚠️ HTTP I/O 线程异常: {}", ex.what());
        } catch (...) {
            log::Write("⚠️ HTTP I/O 线程发生未知异常");
        }
    }
}

// Only posts the work, so it may be called from any thread and returns before anything is closed.
// Calling it twice does no harm.
void HttpServer::Impl::stopAll() {
    for (auto& w : workers) {
        Worker* wp = w.get();
        asio::post(wp->ioc, [wp] {
            std::vector<std::shared_ptr<Connection>> all;
            for (Connection* c : wp->connections) all.push_back(c->shared_from_this());
            for (auto& c : all) c->Close();
            // Set before the cancel, so that a sweep already queued with success sees it and does
            // not arm another wait.
            wp->stopped = true;
            wp->sweeper.cancel();
            // With the guard gone, run() returns once the remaining handlers have finished.
            wp->keepRunning.reset();
        });
    }
}

HttpServer::HttpServer(const Engine& engine, const Settings& settings)
    : impl_(std::make_unique<Impl>(engine, frontOptions(settings), handlerOptions(settings))) {}

HttpServer::~HttpServer() {
    // Zero grace starts the shutdown without waiting for busy connections; stopAll then closes
    // whatever is left.
    Shutdown(std::chrono::milliseconds(0));
    impl_->stopAll();
    {
        std::unique_lock lock(impl_->mutex);
        // Serve uses this state until it sets done, so the members must outlive it. If Serve never
        // got going, nobody would set done, hence the check.
        if (impl_->serving) impl_->changed.wait(lock, [this] { return impl_->done; });
    }
    for (auto& w : impl_->workers) w->ioc.stop();
}

Result<int> HttpServer::Bind(const std::string& listen) {
    auto hp = SplitListenAddress(listen);
    if (!hp) return tl::unexpected(hp.error());
    auto [host, port] = *hp;
    Result<UniqueFd> fd = Fail("");
    if (host.empty()) {
        // Every address: dual-stack where the host has IPv6, else IPv4 only.
        fd = listenOn("::", port);
        // Any failure of the first attempt leads here, and the error reported is then that of the
        // IPv4 attempt.
        if (!fd) fd = listenOn("0.0.0.0", port);
    } else {
        fd = listenOn(host, port);
    }
    if (!fd) return Failf("listen tcp {}: {}", listen, fd.error().text());
    auto& w0 = *impl_->workers.front();
    boost::system::error_code ec;
    // The acceptor lives on worker 0's context, so accepting runs on the thread that calls Serve.
    impl_->acceptor.emplace(w0.ioc);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket because the fallback above may have settled on IPv4. Accepted
    // sockets are later assigned with the same family.
    impl_->listenV6 = addr.ss_family == AF_INET6;
    const int bound = boundPort(fd->get());
    impl_->acceptor->assign(impl_->listenV6 ? tcp::v6() : tcp::v4(), fd->get(), ec);
    if (ec) return Failf("listen tcp {}: {}", listen, ec.message());
    fd->release();  // the acceptor owns it now
    return bound;
}

Status HttpServer::Serve() {
    auto& s = *impl_;
    if (!s.acceptor) return Fail("服务器尚未绑定监听地址");
    {
        std::lock_guard lock(s.mutex);
        // A shutdown that came before Serve wins: nothing is started, and serving stays false so
        // that nobody waits for done.
        if (s.stopping) return {};
        s.serving = true;
    }
    // The timer lives on this stack frame, so acceptPause is valid only while the loops run, and
    // it is cleared once all threads have been joined.
    asio::steady_timer pause(s.workers.front()->ioc);
    s.acceptPause = &pause;
    // Arming the timers before any thread starts means that no other thread can be using the
    // contexts yet.
    for (auto& w : s.workers) w->armSweeper(s.options.sweepInterval);
    s.armAccept();
    try {
        // Starts at 1, as worker 0 runs on the calling thread.
        for (size_t i = 1; i < s.workers.size(); ++i) {
            Worker* w = s.workers[i].get();
            s.threads.emplace_back([&s, w] { s.runWorker(*w); });
        }
    } catch (const std::system_error& ex) {
        // Some threads may already be running when one fails to start. They are told to stop and
        // joined, and done is set so that a waiting Shutdown or destructor gets through.
        s.stopping = true;
        s.stopAll();
        for (auto& t : s.threads) t.join();
        s.threads.clear();
        std::lock_guard lock(s.mutex);
        s.done = true;
        s.changed.notify_all();
        return Failf("无法启动 HTTP I/O 线程: {}", ex.what());
    }
    // Blocks here for the server's whole life, until worker 0's context runs out of work.
    s.runWorker(*s.workers.front());
    for (auto& t : s.threads) t.join();
    s.threads.clear();
    s.acceptPause = nullptr;
    std::lock_guard lock(s.mutex);
    s.done = true;
    s.changed.notify_all();
    return {};
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
    auto& s = *impl_;
    const auto deadline = Clock::now() + grace;
    // Only the first call posts the closing work; a repeated call goes straight to waiting with
    // its new grace.
    if (!s.stopping.exchange(true)) {
        // Stop accepting; idle connections close now, busy ones after their
        // reply.
        auto& w0 = *s.workers.front();
        // Posted because the acceptor and the pause timer belong to worker 0's thread. Cancelling
        // the pause keeps a pending one from delaying the end of the loop.
        asio::post(w0.ioc, [&s] {
            boost::system::error_code ignored;
            if (s.acceptor) s.acceptor->close(ignored);
            if (s.acceptPause) s.acceptPause->cancel();
        });
        for (auto& w : s.workers) {
            Worker* wp = w.get();
            asio::post(wp->ioc, [wp] {
                std::vector<std::shared_ptr<Connection>> all;
                for (Connection* c : wp->connections) all.push_back(c->shared_from_this());
                for (auto& c : all) c->Drain();
            });
        }
    }
    std::unique_lock lock(s.mutex);
    if (!s.serving) return true;
    // Wakes when no connection is inside a request or Serve has ended. Whoever lowers busy has to
    // notify `changed`, or the drain is noticed only at the deadline.
    const bool drained = s.changed.wait_until(lock, deadline, [&s] { return s.busy.load() == 0 || s.done; });
    if (!drained) return false;
    lock.unlock();
    // No request is in progress any more, so the connections that remain can be closed outright.
    s.stopAll();
    lock.lock();
    // This wait is not bounded by the grace period; it lasts until Serve has joined its threads.
    s.changed.wait(lock, [&s] { return s.done; });
    return true;
}

// Counts from admission on, so it includes sockets still on their way to a worker.
size_t HttpServer::OpenConnections() const { return impl_->admission.Open(); }

}  // namespace vantrel::router
