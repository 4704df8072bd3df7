#include "router/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <dirent.h>
#include <thread>

#include <httplib.h>

#include "core/log.h"
#include "router/worker_pool.h"

namespace vantrel::router {
namespace {

thread_local std::chrono::steady_clock::time_point t_requestStart;

// The caller's address as the TCP connection gives it; IPv4 callers on a
// dual-stack socket appear in their dotted form.
std::string callerAddress(const std::string& remote) {
    constexpr std::string_view mapped = "::ffff:";
    if (remote.size() > mapped.size() && remote.compare(0, mapped.size(), mapped) == 0 &&
        remote.find('.') != std::string::npos)
        return remote.substr(mapped.size());
    return remote;
}

// The packaged server library listens with a backlog of 5, which drops
// connection attempts in bursts. Linux lets a second listen() on the same
// socket raise the backlog; the library does not expose the socket, so find
// it among our descriptors by its port.
void widenBacklog(int port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        int fd = -1;
        auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
        if (ec != std::errc() || fd < 0) continue;
        int accepting = 0;
        socklen_t len = sizeof accepting;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
        sockaddr_storage addr{};
        socklen_t alen = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
        int bound = -1;
        if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        else if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        if (bound == port) ::listen(fd, SOMAXCONN);
    }
    ::closedir(dir);
}

}  // namespace

Result<std::pair<std::string, int>> SplitListenAddress(const std::string& listen) {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return Failf("无效的监听地址: {}", listen);
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = -1;
    const std::string ps = listen.substr(colon + 1);
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    if (ec != std::errc() || p != ps.data() + ps.size() || port < 0 || port > 65535)
        return Failf("无效的监听地址: {}", listen);
    return std::make_pair(host, port);
}

HttpServer::HttpServer(const Engine& engine, const Settings& settings)
    : engine_(engine), server_(std::make_unique<httplib::Server>()) {
    auto& svr = *server_;
    const size_t maxWorkers = static_cast<size_t>(std::max<int64_t>(settings.http_max_workers, 8));
    svr.new_task_queue = [maxWorkers] { return new ElasticPool(4, maxWorkers); };
    svr.set_payload_max_length(static_cast<size_t>(std::max<int64_t>(settings.http_body_limit, 0)));
    svr.set_keep_alive_max_count(100000);
    svr.set_keep_alive_timeout(std::max<int64_t>(settings.http_keepalive_timeout, 1));
    svr.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // agent bind the same port and share its traffic; only reuse the address.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_requestStart = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto dispatch = [this](const httplib::Request& in, httplib::Response& out) {
        handler::Request req;
        req.method = in.method;
        req.path = in.path;
        req.body = in.body;
        req.remoteAddr = callerAddress(in.remote_addr);
        for (const auto& [k, v] : in.params) req.query.emplace(k, v);
        for (const auto& [k, v] : in.headers) req.headers.emplace(k, v);
        handler::Reply reply = engine_.Dispatch(req);
        out.status = reply.status;
        if (!reply.body.empty()) out.set_content(std::move(reply.body), reply.contentType.c_str());
    };
    // Every method reaches our own table; httplib only parses.
    svr.Get(".*", dispatch);
    svr.Post(".*", dispatch);
    svr.Put(".*", dispatch);
    svr.Delete(".*", dispatch);
    svr.Patch(".*", dispatch);
    svr.Options(".*", dispatch);

    svr.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
            if (res.status == 404 && res.body.empty()) res.set_content("404 page not found", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }));
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.body.clear();
    });
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const auto elapsed = std::chrono::steady_clock::now() - t_requestStart;
        const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
        log::WriteRequestLine(fmt::format("[HTTP] {:3d} | {:>10.3f}ms | {:>15} | {:<6} {}", res.status, ms,
                                          callerAddress(req.remote_addr), req.method, req.path));
    });
}

HttpServer::~HttpServer() {
    server_->stop();
}

Result<int> HttpServer::Bind(const std::string& listen) {
    auto hp = SplitListenAddress(listen);
    if (!hp) return tl::unexpected(hp.error());
    auto [host, port] = *hp;
    bool ok = false;
    if (host.empty()) {
        // Every address: dual-stack where the host has IPv6, else IPv4 only.
        ok = port == 0 ? (port = server_->bind_to_any_port("::")) > 0 : server_->bind_to_port("::", port);
        if (!ok) ok = port == 0 ? (port = server_->bind_to_any_port("0.0.0.0")) > 0 : server_->bind_to_port("0.0.0.0", port);
    } else {
        ok = port == 0 ? (port = server_->bind_to_any_port(host)) > 0 : server_->bind_to_port(host, port);
    }
    if (!ok) return Failf("listen tcp {}: {}", listen, std::strerror(errno ? errno : EADDRINUSE));
    widenBacklog(port);
    return port;
}

Status HttpServer::Serve() {
    {
        std::lock_guard lock(doneMutex_);
        serving_ = true;
    }
    const bool ok = server_->listen_after_bind();
    {
        std::lock_guard lock(doneMutex_);
        done_ = true;
    }
    doneCv_.notify_all();
    if (!ok && !stopping_) return Fail("accept loop failed");
    return {};
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
    stopping_ = true;
    server_->stop();
    std::unique_lock lock(doneMutex_);
    if (!serving_) return true;
    return doneCv_.wait_for(lock, grace, [this] { return done_; });
}

}  // namespace vantrel::router
