// One connection of the HTTP front: the request cycle and its limits.

#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "core/log.h"
#include "model/response.h"
#include "router/http_front.h"

namespace vantrel::router {

namespace http = boost::beast::http;

namespace {

// Upper bounds for one read, before and after the header is complete. kBodyRead is also the room
// the buffer has beyond the header limit.
constexpr size_t kHeaderRead = 4096;
constexpr size_t kBodyRead = 64 * 1024;

std::string_view reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// "Date" in the HTTP form, formatted once a second per thread.
const std::string& httpDate() {
    // Starting at -1 makes the first call on each thread format the text.
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        text = buf;
        second = now;
    }
    return text;
}

// Writes the reply into `out`, reusing its storage from the last reply.
void serialize(const handler::Reply& r, bool keepAlive, bool http10, std::string& out) {
    out.clear();
    out.reserve(160 + r.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += reason(r.status);
    out += "\r\n";
    // An empty reply has no Content-Type but still says Content-Length: 0, so a client keeping the
    // connection knows that the reply has ended.
    if (!r.body.empty()) {
        out += "Content-Type: ";
        out += r.contentType;
        out += "\r\n";
    }
    out += "Date: ";
    out += httpDate();
    out += "\r\nContent-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
    // HTTP/1.1 keeps connections open by default, so only closing has to be announced; an HTTP/1.0
    // client assumes the opposite and must be told keep-alive.
    if (!keepAlive)
        out += "Connection: close\r\n";
    else if (http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    out += r.body;
}

}  // namespace

Connection::Connection(HttpServer::Impl& server, Worker& worker, tcp::socket socket, std::string peer)
    : server_(server),
      worker_(worker),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      buffer_(server.options.limits.headerBytes + kBodyRead) {}

// Runs when the last callback or job holding the shared pointer lets go, which may be well after
// Close. The admission place is given back only here, so a closed connection whose job still runs
// keeps counting against its source.
Connection::~Connection() {
    if (inRequest_) server_.busy.fetch_sub(1);
    server_.admission.Release(peer_);
}

// Needs a shared pointer that already owns the object, since the first read takes
// shared_from_this. The worker's list holds a raw pointer, and self_ is kept so that Close can
// erase it.
void Connection::Start() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // reads happen once readable, never block
    worker_.connections.push_back(this);
    self_ = std::prev(worker_.connections.end());
    worker_.fresh.fetch_add(1, std::memory_order_relaxed);
    idleSince_ = Clock::now();
    awaitRequest();
}

void Connection::setState(State s) {
    if (state_ != State::Idle && s == State::Idle) idleSince_ = Clock::now();
    // The first state other than Idle ends freshness, so the worker's count drops once per
    // connection, however often it returns to Idle later.
    if (fresh_ && s != State::Idle) {
        fresh_ = false;
        worker_.fresh.fetch_sub(1, std::memory_order_relaxed);
    }
    state_ = s;
}

// Repeated calls do nothing, and callbacks that arrive later see Closed and return. The stop
// request must precede setState because it depends on the state still being Handling. Closing the
// socket ends pending operations with an error, which lets go of their shared pointers.
void Connection::Close() {
    if (state_ == State::Closed) return;
    // A handler still running works for nobody now.
    if (state_ == State::Handling) requestStop_.request_stop();
    setState(State::Closed);
    worker_.connections.erase(self_);
    endRequest();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void Connection::Drain() {
    // A connection in the middle of a request finishes it: the flag makes reply announce the
    // close.
    draining_ = true;
    if (state_ == State::Idle) Close();
}

// inRequest_ makes the decrement happen once per request, whether onWritten or Close gets here
// first. fetch_sub returns the old value, so 1 means that the last busy request has ended.
// Notifying under the mutex keeps a waiter that tests the count under it from missing the wake-up.
void Connection::endRequest() {
    if (!inRequest_) return;
    inRequest_ = false;
    if (server_.busy.fetch_sub(1) == 1) {
        std::lock_guard lock(server_.mutex);
        server_.changed.notify_all();
    }
}

void Connection::awaitRequest() {
    if (draining_) {
        Close();
        return;
    }
    parser_.emplace(server_.options.limits);
    // A null route tells parse that the next header still has to go through onHeader.
    route_ = nullptr;
    // A connection that held a large header gives the memory back.
    if (buffer_.capacity() > 64 * 1024 && buffer_.size() == 0) buffer_.shrink_to_fit();
    setState(State::Idle);
    deadline_ = Clock::now() + server_.options.keepAliveTimeout;
    if (buffer_.size() > 0) {
        // Pipelined bytes of the next request are already here.
        beginRequest();
        parse();
        return;
    }
    readMore();
}

void Connection::readMore() {
    const bool body = parser_->is_header_done();
    // Beast's buffers throw when asked to grow past their maximum, so the read is cut to the room
    // left. No room means that the parser left a full buffer unconsumed.
    const size_t room = buffer_.max_size() - buffer_.size();
    const size_t want = std::min(room, body ? kBodyRead : kHeaderRead);
    if (want == 0) {
        refuse(431, "request header fields too large");
        return;
    }
    // Read once the socket is readable, not before: a read attempted right
    // after a reply finds nothing nearly every time (the client has not
    // sent its next request yet) and costs a system call per request.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), want](const boost::system::error_code& ec) {
        if (self->state_ == State::Closed) return;
        if (ec) return self->onRead(ec, 0);
        boost::system::error_code rec;
        const size_t n = self->socket_.read_some(self->buffer_.prepare(want), rec);
        // Readiness can be a false alarm; the connection then waits again and is not closed.
        if (rec == asio::error::would_block || rec == asio::error::try_again) return self->readMore();
        self->onRead(rec, n);
    });
}

void Connection::onRead(const boost::system::error_code& ec, size_t n) {
    if (state_ == State::Closed) return;
    // End of stream arrives as an error too, so a client that leaves in the middle of a request
    // gets no reply.
    if (ec) {
        Close();
        return;
    }
    buffer_.commit(n);
    if (state_ == State::Idle) beginRequest();
    parse();
}

// The first byte of a request starts its deadline.
void Connection::beginRequest() {
    setState(State::Reading);
    inRequest_ = true;
    // Paired with one decrement, in endRequest or else in the destructor, through inRequest_.
    server_.busy.fetch_add(1);
    started_ = Clock::now();
    // Further reads do not move this deadline, so sending slowly gains no time; reply sets a new
    // one for the writing.
    deadline_ = started_ + server_.options.requestTimeout;
}

// Feeds buffered bytes to the parser until it needs more, fails, or reaches the end of the header
// or of the request. Each of these leaves the loop, and whichever step follows calls parse again
// if there is a body to read.
void Connection::parse() {
    while (true) {
        if (buffer_.size() == 0) {
            readMore();
            return;
        }
        boost::beast::error_code ec;
        const size_t used = parser_->put(buffer_.data(), ec);
        // Consumed before the error is looked at, because the parser may have used bytes and still
        // need more; leaving them would parse them twice.
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            readMore();
            return;
        }
        if (ec == http::error::header_limit) return refuse(431, "request header fields too large");
        if (ec == http::error::body_limit) return refuse(413, "request body too large");
        if (ec) return refuse(400, "bad request");
        // Tested before is_done, so that a request without a body, which is complete together with
        // its header, also passes admission first.
        if (route_ == nullptr && parser_->is_header_done()) {
            onHeader();
            return;
        }
        if (parser_->is_done()) {
            onComplete();
            return;
        }
    }
}

// Admission runs on the header alone, before the body is parsed, so a refused caller cannot make
// the server take in a large one.
void Connection::onHeader() {
    auto& req = parser_->request();
    req.remoteAddr = peer_;
    if (parser_->badTarget()) return refuse(400, "bad request");
    if (!server_.engine.AdmitMayBlock()) {
        admitted(server_.engine.Admit(req));
        return;
    }
    // The first caller's binding writes the credential file: not on an I/O
    // thread.
    setState(State::Admitting);
    // The place in the executor is reserved first, so that a lack of room becomes a 503 here. The
    // connection closes after it because the body may still be unread.
    auto ticket = server_.handlers->Reserve();
    if (!ticket) {
        reply(handler::Reply{503, model::ErrorBody(ticket.error().text())}, true, true);
        return;
    }
    auto self = shared_from_this();
    server_.handlers->Submit(
        std::move(*ticket), TaskExecutor::Job{[self] {
                                                  // The job uses the parser's request on another
                                                  // thread; no read is pending in the Admitting state,
                                                  // so the parser does not change underneath it.
                                                  auto admission = self->server_.engine.Admit(self->parser_->request());
                                                  // The result returns to the worker's io_context, and
                                                  // the state is checked there because the connection
                                                  // may have closed in the meantime.
                                                  asio::post(self->worker_.ioc,
                                                             [self, admission = std::move(admission)]() mutable {
                                                                 if (self->state_ != State::Closed)
                                                                     self->admitted(std::move(admission));
                                                             });
                                              },
                                              [self](std::string_view) {
                                                  asio::post(self->worker_.ioc, [self] {
                                                      if (self->state_ != State::Closed)
                                                          self->reply(handler::Reply{500, "", "text/plain"}, true);
                                                  });
                                              }});
}

void Connection::admitted(Engine::Admission admission) {
    setState(State::Reading);
    // An incomplete body also forces a close: its remaining bytes would otherwise be taken for the
    // next request.
    if (admission.refusal) {
        // A caller the guard refused gets no second try on this
        // connection: it has to connect again, and is counted again.
        reply(std::move(*admission.refusal), admission.guardRefused || !parser_->is_done(), true);
        return;
    }
    // Comes after the refusal, so a caller the guard turned away gets the guard's answer and not a
    // 415.
    if (parser_->encoded()) return refuse(415, "content encoding not supported");
    route_ = admission.route;
    if (parser_->is_done()) {
        onComplete();
        return;
    }
    // Beast's eager option lets one put call carry on into the body.
    parser_->eager(true);
    if (!parser_->expectsContinue()) {
        parse();
        return;
    }
    // The client holds the body back until it hears that it is wanted.
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // The text is static because asio only refers to it until the write completes. Parsing resumes
    // in the callback, so no reply can be written while this write is under way.
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          if (self->state_ == State::Closed) return;
                          if (ec) return self->Close();
                          self->parse();
                      });
}

void Connection::onComplete() {
    // Only admitted sets route_, so a request that did not pass admission cannot reach a handler.
    if (route_ == nullptr) return refuse(400, "bad request");
    dispatch();
}

void Connection::dispatch() {
    const Route& route = *route_;
    // An inline route runs on the I/O thread and holds up the worker's other connections until it
    // returns, so it must be quick.
    if (route.exec == Exec::Inline) {
        reply(server_.engine.Run(route, parser_->request()), false);
        return;
    }
    setState(State::Handling);
    auto ticket = server_.handlers->Reserve();
    if (!ticket) {
        // Here the request has been read completely, so unlike the 503 in onHeader this one can
        // leave the connection open.
        reply(handler::Reply{503, model::ErrorBody("服务器繁忙，请稍后重试: " + ticket.error().text())}, false, true);
        return;
    }
    // A stop source cannot be reset, so each request gets its own. The token has to be in the
    // request before Submit hands it to another thread.
    requestStop_ = std::stop_source();
    parser_->request().stop = requestStop_.get_token();
    watchCaller();
    auto self = shared_from_this();
    // The job holds the Route by reference, so the engine's routes must outlive every running job.
    // The connection itself is kept alive by self.
    server_.handlers->Submit(std::move(*ticket),
                             TaskExecutor::Job{[self, &route] {
                                                   auto r = self->server_.engine.Run(route, self->parser_->request());
                                                   asio::post(self->worker_.ioc, [self, r = std::move(r)]() mutable {
                                                       if (self->state_ != State::Closed)
                                                           self->reply(std::move(r), false);
                                                   });
                                               },
                                               [self](std::string_view) {
                                                   asio::post(self->worker_.ioc, [self] {
                                                       if (self->state_ != State::Closed)
                                                           self->reply(handler::Reply{500, "", "text/plain"}, false);
                                                   });
                                               }});
}

// Asks a running handler to stop when its client goes away. The peek leaves any byte in the socket
// for the next readMore, and a result of 0 means end of stream, so a client that merely shut down
// its sending side counts as gone too.
void Connection::watchCaller() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        // Covers a wait cancelled by reply, and one that had already completed when the cancel
        // came: watching_ is false by then.
        if (ec || self->state_ != State::Handling || !self->watching_) return;
        char byte;
        const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchCaller();
        // The watch is not renewed after pipelined bytes, since the unread data would keep the
        // socket readable and the wait would spin. A client leaving after that goes unnoticed
        // until the reply is written.
        self->watching_ = false;
        // Bytes of a next request: the caller is there. Nothing at all
        // (end of stream) or an error: it went away.
        if (n > 0) return;
        self->requestStop_.request_stop();
    });
}

// Closes because input that failed to parse leaves no reliable start for a next request; the last
// argument puts the log line under the refusal limit.
void Connection::refuse(int status, std::string_view text) {
    reply(handler::Reply{status, std::string(text), "text/plain; charset=utf-8"}, true, true);
}

void Connection::reply(handler::Reply r, bool mustClose, bool refused) {
    // cancel ends every pending operation on the socket, so it has to come before the write below.
    // A wait left over would otherwise run beside the next request's own.
    if (watching_) {
        watching_ = false;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
    const auto& req = parser_->request();
    // An unfinished request rules out keep-alive whatever the caller passed, as do draining and a
    // stopping server.
    const bool keepAlive =
        !mustClose && !draining_ && !server_.stopping.load() && parser_->is_done() && parser_->keep_alive();
    const bool http10 = parser_->is_header_done() && parser_->httpVersion() == 10;
    serialize(r, keepAlive, http10, out_);
    // Counted from the request's first byte, so the time spent receiving it is included.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    uint64_t dropped = 0;
    // Ordinary replies are logged without a limit; refusals are limited per peer, and the next
    // line let through mentions how many were dropped.
    if (!refused || server_.refusalLog.Allow("req " + peer_, &dropped)) {
        std::string line =
            fmt::format("[HTTP] {:3d} | {:>10.3f}ms | {:>15} | {:<6} {}", r.status, ms, peer_, req.method, req.path);
        if (dropped > 0) line += log::DroppedNote(dropped);
        log::WriteRequestLine(line);
    }
    setState(State::Writing);
    deadline_ = Clock::now() + server_.options.requestTimeout;
    // asio refers to out_ without copying it, so it must stay untouched until onWritten.
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), keepAlive](const boost::system::error_code& ec, size_t) {
                          self->onWritten(ec, keepAlive);
                      });
}

void Connection::onWritten(const boost::system::error_code& ec, bool keepAlive) {
    if (state_ == State::Closed) return;
    // Must precede awaitRequest, which may begin a pipelined request at once and count it in anew.
    endRequest();
    // clear would keep the capacity; swapping with an empty string frees it.
    if (out_.capacity() > 64 * 1024) std::string().swap(out_);  // a large reply gives its memory back
    if (ec) {
        Close();
        return;
    }
    if (keepAlive) {
        awaitRequest();
        return;
    }
    // Closing a socket that still has unread bytes sends a reset, and the
    // client may then lose the reply it has not read yet. Half-close, then
    // read and drop what the client still sends for a short while.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setState(State::Lingering);
    deadline_ = Clock::now() + server_.options.lingerTimeout;
    linger();
}

// Clearing each round keeps the buffer from filling up. The loop ends only on an error, end of
// stream included, or once the connection is closed, hence the short deadline set before it.
void Connection::linger() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kHeaderRead),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                if (self->state_ == State::Closed) return;
                                if (ec) return self->Close();
                                self->linger();
                            });
}

}  // namespace vantrel::router
