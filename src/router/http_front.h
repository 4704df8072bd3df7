#pragma once
// Inside the HTTP front (http_server.cpp, http_connection.cpp): the server's
// state, one I/O worker per thread, and one connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/log_limiter.h"
#include "core/task_executor.h"
#include "core/unique_fd.h"
#include "router/connection_admission.h"
#include "router/http_server.h"
#include "router/request_parser.h"

namespace vantrel::router {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct FrontOptions {
    size_t ioThreads = 2;
    AdmissionLimits connections;
    RequestLimits limits;
    std::chrono::milliseconds requestTimeout{30000};   // first byte to whole request
    std::chrono::milliseconds keepAliveTimeout{5000};  // idle between requests
    std::chrono::milliseconds lingerTimeout{2000};     // draining a refused body before close
    std::chrono::milliseconds sweepInterval{250};      // how often deadlines are checked
};

class Connection;

// One I/O thread's world: its context and the connections it owns. Only its
// own thread touches `connections`.
struct Worker {
    asio::io_context ioc{1};
    asio::steady_timer sweeper{ioc};
    std::list<Connection*> connections;
    // Connections that have not sent a byte since they were accepted: the
    // ones the acceptor may close to make room at the cap (read by it).
    std::atomic<size_t> fresh{0};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    bool stopped = false;  // set by stopAll on this thread: nothing re-arms after it

    // Closes the connection that has waited longest without sending a byte
    // since it was accepted; false when there is none. Connections that
    // have made requests are never chosen: a caller that keeps one open
    // between polls keeps it; nor are those from `spare` (when not empty).
    bool evictFresh(const std::string& spare);
    void sweep();
    void armSweeper(std::chrono::milliseconds every);
};

struct HttpServer::Impl {
    Impl(const Engine& engine, FrontOptions options, TaskExecutor::Options handlers);

    const Engine& engine;
    const FrontOptions options;

    // Declared before what may outlive them during destruction: connections
    // die with the workers' contexts and count themselves out here.
    ConnectionAdmission admission;  // accepted and not yet destroyed connections, per source
    std::atomic<size_t> busy{0};    // connections inside a request
    // Lines about refused connections and requests: any caller can cause
    // them at will.
    log::LineLimiter refusalLog{5, std::chrono::seconds(10)};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool serving = false;
    bool done = false;
    std::vector<std::thread> threads;

    std::vector<std::unique_ptr<Worker>> workers;
    std::optional<tcp::acceptor> acceptor;  // on workers[0]
    bool listenV6 = false;
    asio::steady_timer* acceptPause = nullptr;
    size_t nextWorker = 0;  // touched by the accepting thread only

    // The bounded pool blocking handlers run on. Last: destroyed first, so
    // that no handler still running posts its reply to a dead context.
    std::unique_ptr<TaskExecutor> handlers;

    void armAccept();
    void acceptReady();
    // Admits an accepted connection (ConnectionAdmission) and gives it to a
    // worker, or closes it.
    void hand(UniqueFd fd, std::string peer);
    void runWorker(Worker& w);
    void stopAll();
};

// One TCP connection: reads requests one after the other (pipelined bytes
// included), refuses what breaks a limit, runs the handler, writes the reply.
// Lives on its worker's thread; a handler running on the pool holds a
// reference and posts the reply back.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class State { Idle, Reading, Admitting, Handling, Writing, Lingering, Closed };

    Connection(HttpServer::Impl& server, Worker& worker, tcp::socket socket, std::string peer);
    ~Connection();

    void Start();
    // Ends the connection now (a deadline, an eviction, shutdown).
    void Close();
    // Shutdown: an idle connection closes, a busy one closes after its reply.
    void Drain();

    State state() const { return state_; }
    Clock::time_point deadline() const { return deadline_; }
    Clock::time_point idleSince() const { return idleSince_; }
    bool fresh() const { return fresh_; }
    const std::string& peer() const { return peer_; }

private:
    void awaitRequest();
    void beginRequest();
    void readMore();
    void onRead(const boost::system::error_code& ec, size_t n);
    void parse();
    void onHeader();
    void admitted(Engine::Admission admission);
    void onComplete();
    void dispatch();
    // Watches the socket while a handler runs: the caller closing or
    // resetting the connection stops the request (Request::stop).
    void watchCaller();
    void refuse(int status, std::string_view text);
    // `refused`: a reply no handler made (a limit, the route lookup, the
    // guard); its log line is rate-limited per caller.
    void reply(handler::Reply reply, bool mustClose, bool refused = false);
    void onWritten(const boost::system::error_code& ec, bool keepAlive);
    void linger();
    void setState(State s);
    void endRequest();

    HttpServer::Impl& server_;
    Worker& worker_;
    tcp::socket socket_;
    const std::string peer_;
    std::list<Connection*>::iterator self_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    const Route* route_ = nullptr;
    std::string out_;
    State state_ = State::Idle;
    bool inRequest_ = false;
    bool draining_ = false;
    bool fresh_ = true;             // no byte received yet
    bool watching_ = false;         // watchCaller is waiting on the socket
    std::stop_source requestStop_;  // the running handler's request
    Clock::time_point deadline_{};
    Clock::time_point idleSince_{};
    Clock::time_point started_{};
};

}  // namespace vantrel::router
