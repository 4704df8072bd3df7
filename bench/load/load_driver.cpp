// Load driver for the agent, loopback only, bounded in time and count.
//
//   load_driver --port P --key K --jobs FILE [--pollers 500] [--interval-ms 200]
//               [--inventory-share 0.1] [--writers 10] [--task-timeout 300]
//               [--max-seconds 600] [--health-interval-ms 10]
//
// Three kinds of clients run at once against 127.0.0.1:P:
// - pollers: --pollers kept-alive connections on one epoll thread; each
//   sends a request, waits for the whole reply, waits --interval-ms and sends
//   the next: GET /api/v1/vm/VmInfo with probability --inventory-share, else
//   GET /api/v1/TaskStatus/<id> for a task id the writers registered (VmInfo
//   while there is none yet). Every reply must be HTTP 200 with code 200.
// - writers: the jobs of FILE, one per line "PHASE<TAB>METHOD<TAB>PATH<TAB>BODY",
//   run phase by phase (ascending), --writers jobs at a time. A job's reply
//   must be code 200; when its data carries a "taskid", the job polls that
//   task every 200 ms until "SUCCESS" (an error otherwise) and counts it as
//   stuck when it is not final within --task-timeout seconds.
// - the health probe: one kept-alive connection sending GET
//   /api/v1/GetNodeStatus every --health-interval-ms; its latencies give
//   the percentiles reported.
// The pollers stop when the last phase ends (or at --max-seconds). The
// report is "key=value" lines on standard output; the first few distinct
// errors go to standard error. Exit status 0 when the run completed, even
// with errors (they are in the report); 2 on bad arguments.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// parseArgs fills this before the threads start; the health, poller, writer and watchdog threads
// then read it through references without a lock, so it must not change during a run. The defaults
// stand for options left out, except port, key and jobsFile, whose zero or empty values parseArgs
// rejects.
struct Options {
    int port = 0;
    std::string key;
    std::string jobsFile;
    int pollers = 500;
    int intervalMs = 200;
    double inventoryShare = 0.1;
    int writers = 10;
    int taskTimeout = 300;
    int maxSeconds = 600;
    int healthIntervalMs = 10;
};

// ---------------------------------------------------------------- errors

class Errors {
public:
    void add(const std::string& what) {
        std::lock_guard lock(mu_);
        ++count_;
        // The first 160 characters decide whether two messages are the same, so replies that
        // differ only further on print once. The size check runs after the insert: the 20th
        // distinct message is still printed, the 21st is just counted.
        if (seen_.insert(what.substr(0, 160)).second && seen_.size() <= 20)
            std::fprintf(stderr, "load_driver: error: %s\n", what.substr(0, 400).c_str());
    }
    long count() const {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    // Errors arrive from the writer, poller, health and watchdog threads. Mutable, because the
    // const count() locks it too.
    mutable std::mutex mu_;
    long count_ = 0;
    std::set<std::string> seen_;
};

Errors g_errors;

// ------------------------------------------------------ blocking HTTP client

int connectLoopback(int port, bool nonBlocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
    // acknowledged, and that delay would show up in the measured latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally returns EINPROGRESS while the handshake goes on; the socket
    // is kept and a failed handshake surfaces on a later send or recv.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// HTTP/1.1 keeps a connection open by default, so no Connection header is needed. A non-GET
// request without a body still carries "Content-Length: 0", which tells the server not to wait for
// one. Method, path and key go in unescaped.
std::string buildRequest(const std::string& method, const std::string& path, const std::string& key,
                         const std::string& body) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + "\r\n";
    if (!body.empty() || method != "GET") {
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return r + "\r\n" + body;
}

// Parses one complete reply from the front of `buf`; returns the bytes it
// used, 0 when incomplete, -1 when malformed.
long parseReply(const std::string& buf, int& status, std::string& body) {
    // The blank line ends the headers. Until it has arrived nothing is judged, so callers append
    // more bytes and call again with the whole buffer.
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    if (buf.size() < 12 || buf.compare(0, 5, "HTTP/") != 0) return -1;
    // "HTTP/1.1 " is 9 characters long, so the status digits start at offset 9; the size check
    // above guarantees three characters there.
    status = std::atoi(buf.c_str() + 9);
    size_t length = 0;
    // Starts behind the status line. The last header ends exactly at `end`, so pos becomes end + 2
    // and the loop stops; a reply without headers skips it in the same way.
    size_t pos = buf.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = buf.find("\r\n", pos);
        std::string line = buf.substr(pos, eol - pos);
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Header names are case-insensitive, hence the lowered copy; 15 is the length of
        // "content-length:", and strtoul skips the blanks after it. Without this header the body
        // counts as empty.
        if (lower.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
        pos = eol + 2;
    }
    // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "{}", end is 17 + 17 = 34, so 34 + 4
    // + 2 = 40 bytes are needed, and 40 is returned. With 39 bytes the result is 0 and body stays
    // untouched.
    if (buf.size() < end + 4 + length) return 0;
    body = buf.substr(end + 4, length);
    return static_cast<long>(end + 4 + length);
}

// One kept-alive connection used by one thread at a time.
class Conn {
public:
    explicit Conn(int port) : port_(port) {}
    ~Conn() { drop(); }

    // Sends and reads one reply; reconnects once when a kept-alive socket
    // turned out closed before anything came back.
    bool exchange(const std::string& request, int& status, std::string& body, std::string& why) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Taken before connecting: a failure on a kept socket may just mean that the server
            // closed it while idle, which earns a second attempt, whereas a failure on a fresh
            // connection is final.
            const bool reused = fd_ >= 0;
            if (fd_ < 0 && (fd_ = connectLoopback(port_, false)) < 0) {
                why = std::string("connect: ") + std::strerror(errno);
                return false;
            }
            if (sendAll(request) && readReply(status, body)) return true;
            // readReply clears errno before recv, so an orderly close by the server, which sets no
            // errno, reads as "closed" here.
            why = std::string("exchange: ") + (errno ? std::strerror(errno) : "closed");
            // After a failure the stream may hold part of a reply. Dropping the socket keeps those
            // bytes from being taken for the answer to the next request.
            drop();
            if (!reused) return false;
        }
        return false;
    }

private:
    bool sendAll(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an EPIPE error; otherwise SIGPIPE would end the process.
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    bool readReply(int& status, std::string& body) {
        // Local to one call, so bytes beyond the reply are discarded with it. That fits the strict
        // request, reply, request order of exchange().
        std::string buf;
        char tmp[16384];
        while (true) {
            long used = parseReply(buf, status, body);
            if (used < 0) return false;
            if (used > 0) return true;
            errno = 0;
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int port_;
    int fd_ = -1;
};

// Checks an envelope: HTTP 200 and code 200. Returns the parsed JSON.
std::optional<nlohmann::json> checkEnvelope(const std::string& what, int status, const std::string& body) {
    if (status != 200) {
        g_errors.add(what + ": HTTP " + std::to_string(status) + " " + body);
        return std::nullopt;
    }
    // The false argument makes a syntax error return a discarded value instead of throwing, so a
    // broken body becomes a counted error and the calling thread goes on.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("code", 0) != 200) {
        g_errors.add(what + ": " + body);
        return std::nullopt;
    }
    return j;
}

// ------------------------------------------------------------ shared state

struct TaskPool {
    // Guards ids, which the writers and their removal threads change while the poller thread picks
    // from it.
    std::mutex mu;
    std::vector<std::string> ids;  // polled by the pollers
    void add(const std::string& id) {
        std::lock_guard lock(mu);
        ids.push_back(id);
    }
    void remove(const std::string& id) {
        std::lock_guard lock(mu);
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
    // Returns a copy made under the lock, because a concurrent add or remove may move or erase the
    // string. The empty check must come first: size() - 1 would wrap around to a huge upper bound.
    std::optional<std::string> pick(std::mt19937& rng) {
        std::lock_guard lock(mu);
        if (ids.empty()) return std::nullopt;
        return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
    }
};

struct Counters {
    // The poller loop raises the total and one of the other two together when a reply has been
    // parsed, so the total is their sum once the threads have ended.
    std::atomic<long> pollerRequests{0}, statusRequests{0}, inventoryRequests{0};
    // jobs is raised before the request goes out and so includes failed ones. Jobs whose reply
    // names no task touch none of the task counters.
    std::atomic<long> jobs{0}, tasksSucceeded{0}, tasksFailed{0}, tasksStuck{0};
};

TaskPool g_pool;
Counters g_count;
// Set by main after the last phase or by the watchdog at the time limit; the thread loops look at
// it between steps, so a blocking call in progress is finished first.
std::atomic<bool> g_stop{false};

// ------------------------------------------------------------------ writers

struct Job {
    int phase = 0;
    std::string method, path, body;
};

std::vector<Job> readJobs(const std::string& file) {
    std::vector<Job> jobs;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Job j;
        // When a is npos, a + 1 wraps to 0 and b is searched from the start, giving npos as well;
        // the check below rejects the line before either is used. For "1<TAB>GET<TAB>/x", a = 1, b
        // = 5 and c = npos.
        size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        j.phase = std::atoi(line.substr(0, a).c_str());
        j.method = line.substr(a + 1, b - a - 1);
        j.path = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
        // Only the first three tabs separate fields, so a body may itself contain tabs. A missing
        // third tab leaves it empty.
        if (c != std::string::npos) j.body = line.substr(c + 1);
        jobs.push_back(std::move(j));
    }
    return jobs;
}

void runJob(const Options& o, Conn& conn, const Job& job) {
    int status = 0;
    std::string body, why;
    const std::string what = job.method + " " + job.path;
    ++g_count.jobs;
    if (!conn.exchange(buildRequest(job.method, job.path, o.key, job.body), status, body, why)) {
        g_errors.add(what + ": " + why);
        return;
    }
    auto j = checkEnvelope(what, status, body);
    if (!j) return;
    // On a non-const object, [] inserts null for a missing key, so a reply without "data" fails
    // the is_object test and the job ends as a plain success.
    const auto& data = (*j)["data"];
    if (!data.is_object() || !data.contains("taskid")) return;
    const std::string id = data["taskid"].get<std::string>();
    // From here on the pollers may ask for this id too, which makes them load the status route
    // while the task runs.
    g_pool.add(id);
    const auto deadline = Clock::now() + std::chrono::seconds(o.taskTimeout);
    std::string last;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (!conn.exchange(buildRequest("GET", "/api/v1/TaskStatus/" + id, o.key, ""), status, body, why)) {
            g_errors.add("task poll: " + why);
            // A failed poll is counted, but does not end the job: the task may still finish, so
            // polling goes on until the deadline.
            continue;
        }
        auto t = checkEnvelope("task " + id, status, body);
        if (!t) continue;
        const auto& task = (*t)["data"]["task"];
        // Kept outside the loop so that the "stuck" message can show the last state seen; it is
        // empty when no poll succeeded.
        last = task.dump();
        const std::string st = task.value("status", "");
        if (st == "SUCCESS" || st == "FAILED") {
            if (st == "SUCCESS") {
                ++g_count.tasksSucceeded;
            } else {
                ++g_count.tasksFailed;
                g_errors.add(what + " task FAILED: " + last);
            }
            // Finished records expire after two minutes: stop polling it well
            // before, so that pollers only ask for ids that must exist.
            std::thread([id] {
                // 600 steps of 100 ms make 60 s, half of the two minutes. Short steps let the
                // thread notice g_stop soon; it is detached so that the writer can take its next
                // job at once.
                for (int i = 0; i < 600 && !g_stop; ++i) std::this_thread::sleep_for(100ms);
                g_pool.remove(id);
            }).detach();
            return;
        }
    }
    // Reached when the deadline passes without a final status. The limit is tested before each
    // sleep and poll, so the wait can run over by one round.
    ++g_count.tasksStuck;
    g_errors.add(what + " task stuck: " + last);
}

void runPhases(const Options& o, const std::vector<Job>& jobs, std::vector<std::pair<int, double>>& phaseSeconds) {
    // The set sorts the phase numbers and removes duplicates, which gives the ascending order;
    // numbers may have gaps.
    std::set<int> phases;
    for (const auto& j : jobs) phases.insert(j.phase);
    for (int phase : phases) {
        // Pointers into jobs, which stays unchanged for the whole call, so the bodies need not be
        // copied.
        std::vector<const Job*> todo;
        for (const auto& j : jobs)
            if (j.phase == phase) todo.push_back(&j);
        std::atomic<size_t> next{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int w = 0; w < o.writers; ++w) {
            threads.emplace_back([&] {
                Conn conn(o.port);
                while (!g_stop) {
                    // The atomic increment hands each index to one thread. With 3 jobs and 10
                    // writers, indexes 3 and up fail the test below and those threads end.
                    const size_t i = next++;
                    if (i >= todo.size()) break;
                    runJob(o, conn, *todo[i]);
                }
            });
        }
        // Joining here is the barrier between phases: jobs of the next phase can rely on those of
        // this phase having ended, with their tasks final or given up.
        for (auto& t : threads) t.join();
        phaseSeconds.emplace_back(phase, std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// ------------------------------------------------------------------ pollers

struct PollConn {
    int fd = -1;
    bool busy = false;  // a request is out
    // Earliest time for the next request; ignored while busy is set.
    Clock::time_point due;
    Clock::time_point sentAt;
    // Non-empty only while the socket could not take the whole request; flush() resumes from here
    // on EPOLLOUT.
    std::string out;  // unsent bytes of the request
    std::string in;
    bool inventory = false;
    std::string id;
};

void pollerLoop(const Options& o) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<PollConn> conns(static_cast<size_t>(o.pollers));
    // A fixed seed makes the random numbers the same in each run, though the ids picked still
    // depend on what the pool holds at that moment.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> coin(0, 1);
    // Spread the first requests over one interval.
    const auto t0 = Clock::now();
    // With 500 pollers and 200 ms, connection 250 is first due after 200 * 250 / 500 = 100 ms.
    // With zero pollers the body does not run, so there is no division by zero.
    for (size_t i = 0; i < conns.size(); ++i)
        conns[i].due = t0 + std::chrono::milliseconds(o.intervalMs * static_cast<long>(i) / o.pollers);

    auto closeConn = [&](PollConn& c) {
        if (c.fd >= 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
        }
        // fd = -1 makes start() open a new connection next time; the buffers are emptied so that
        // old bytes cannot mix with that connection's request or reply.
        c.fd = -1;
        c.busy = false;
        c.in.clear();
        c.out.clear();
    };
    auto fail = [&](PollConn& c, const std::string& why) {
        g_errors.add(std::string(c.inventory ? "VmInfo" : "TaskStatus") + " poller: " + why);
        closeConn(c);
        // The retry waits a full interval, so that a server refusing connections is not hit again
        // on each pass of the loop.
        c.due = Clock::now() + std::chrono::milliseconds(o.intervalMs);
    };
    auto flush = [&](PollConn& c) -> bool {
        while (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            // A full send buffer, or a connect still in progress, is no failure: the rest stays in
            // c.out until epoll reports the socket writable.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            c.out.erase(0, static_cast<size_t>(n));
        }
        return true;
    };
    auto start = [&](PollConn& c, size_t index) {
        if (c.fd < 0) {
            c.fd = connectLoopback(o.port, true);
            if (c.fd < 0) {
                fail(c, std::string("connect: ") + std::strerror(errno));
                return;
            }
            epoll_event ev{};
            // Edge-triggered: a change is reported once, so readable() must drain the socket and
            // flush() must write until EAGAIN. Both directions are registered once and need no
            // later epoll_ctl change.
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
            // The index, not the descriptor, comes back with the event, which leads straight to
            // the PollConn.
            ev.data.u64 = index;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
        std::optional<std::string> id;
        // The coin lies in [0, 1), so a share of 0 makes no draw choose VmInfo and 1 makes it
        // certain. An empty pool also leaves id unset, and the next lines then fall back to
        // VmInfo.
        c.inventory = coin(rng) < o.inventoryShare;
        if (!c.inventory) id = g_pool.pick(rng);
        if (!id) c.inventory = true;
        c.id = id.value_or("");
        const std::string path = c.inventory ? "/api/v1/vm/VmInfo" : "/api/v1/TaskStatus/" + c.id;
        c.out = buildRequest("GET", path, o.key, "");
        c.busy = true;
        c.sentAt = Clock::now();
        if (!flush(c)) fail(c, std::string("send: ") + std::strerror(errno));
    };
    auto readable = [&](PollConn& c) {
        char buf[16384];
        while (true) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                continue;
            }
            // EAGAIN means the socket is drained, the normal way out of the loop; what remains
            // below it is an end of stream or a real error.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Closed by the server: fine between requests (kept-alive
            // connection timed out), an error while a reply is due.
            if (c.busy && c.in.empty()) {
                fail(c, "connection closed before the reply");
            } else if (c.busy) {
                fail(c, "connection closed inside the reply");
            } else {
                closeConn(c);
            }
            return;
        }
        if (!c.busy) return;
        int status = 0;
        std::string body;
        long used = parseReply(c.in, status, body);
        if (used < 0) return fail(c, "malformed reply");
        // Incomplete: the bytes stay in c.in and the connection stays busy until a later event
        // brings more.
        if (used == 0) return;
        c.in.erase(0, static_cast<size_t>(used));
        c.busy = false;
        ++g_count.pollerRequests;
        ++(c.inventory ? g_count.inventoryRequests : g_count.statusRequests);
        checkEnvelope(c.inventory ? "VmInfo" : "TaskStatus/" + c.id, status, body);
        // Counted from the reply, not from the send, so a slower server receives fewer requests:
        // with 200 ms and a 50 ms reply, a connection sends about every 250 ms.
        c.due = Clock::now() + std::chrono::milliseconds(o.intervalMs);
    };

    std::vector<epoll_event> events(1024);
    while (!g_stop) {
        const auto now = Clock::now();
        // Caps the wait at 50 ms, so that g_stop is noticed even when no connection is due and no
        // event arrives.
        auto next = now + 50ms;
        for (size_t i = 0; i < conns.size(); ++i) {
            auto& c = conns[i];
            if (c.busy) continue;
            if (c.due <= now) {
                start(c, i);
            } else {
                next = std::min(next, c.due);
            }
        }
        // Recomputed against the clock because the starts above took time; a due time already past
        // gives 0, since a negative timeout would make epoll_wait block without limit.
        const int wait = static_cast<int>(
            std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait);
        for (int k = 0; k < n; ++k) {
            auto& c = conns[events[k].data.u64];
            if (c.fd < 0) continue;
            // Pending output goes first, then the same event's input is read, as one event can
            // report both.
            if ((events[k].events & EPOLLOUT) && !c.out.empty() && !flush(c)) {
                fail(c, std::string("send: ") + std::strerror(errno));
                continue;
            }
            // Hang-ups and errors go through readable() as well: its recv yields any remaining
            // data and then the end or error, which it reports according to whether a reply was
            // due.
            if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(c);
        }
    }
    // Replies still due when the run ends are neither counted nor errors.
    for (auto& c : conns) closeConn(c);
    ::close(ep);
}

// ------------------------------------------------------------------- health

void healthLoop(const Options& o, std::vector<double>& latenciesMs) {
    Conn conn(o.port);
    const std::string req = buildRequest("GET", "/api/v1/GetNodeStatus", o.key, "");
    while (!g_stop) {
        const auto t = Clock::now();
        int status = 0;
        std::string body, why;
        if (!conn.exchange(req, status, body, why)) {
            g_errors.add("health: " + why);
        } else if (checkEnvelope("health", status, body)) {
            // The time includes checking the JSON and, after a reconnect, the connect itself.
            // Failed exchanges and bad envelopes leave no sample.
            latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        // Measured from the start of the request, so the rate does not drift with latency. After a
        // 25 ms reply at a 10 ms interval the next request goes out at once, and missed ticks are
        // not made up.
        std::this_thread::sleep_until(t + std::chrono::milliseconds(o.healthIntervalMs));
    }
}

// Takes its own copy to sort, leaving the caller's samples in order.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank, rounded by the added 0.5: 11 samples at p = 99 give 0.99 * 10 + 0.5 = 10.4,
    // index 10, the largest; at p = 50 they give 5.5, index 5, the middle one.
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool parseArgs(int argc, char** argv, Options& o) {
    std::map<std::string, std::string> a;
    // Arguments are taken as name and value pairs; a repeated name keeps its last value. An odd
    // count means a name without a value and is refused below.
    for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
    if ((argc - 1) % 2 != 0) return false;
    // stod throws on text that is not a number, which main turns into the usage message. The cast
    // to the field's type cuts fractions: "2.9" becomes 2 for an int.
    auto num = [&](const char* k, auto& v) {
        if (auto it = a.find(k); it != a.end())
            v = static_cast<std::remove_reference_t<decltype(v)>>(std::stod(it->second));
    };
    num("--port", o.port);
    num("--pollers", o.pollers);
    num("--interval-ms", o.intervalMs);
    num("--inventory-share", o.inventoryShare);
    num("--writers", o.writers);
    num("--task-timeout", o.taskTimeout);
    num("--max-seconds", o.maxSeconds);
    num("--health-interval-ms", o.healthIntervalMs);
    if (auto it = a.find("--key"); it != a.end()) o.key = it->second;
    if (auto it = a.find("--jobs"); it != a.end()) o.jobsFile = it->second;
    // Zero pollers are allowed and switch that load off, but at least one writer is needed, since
    // without one no job would run.
    return o.port > 0 && !o.key.empty() && !o.jobsFile.empty() && o.pollers >= 0 && o.writers > 0 &&
           o.intervalMs >= 0 && o.healthIntervalMs > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        if (!parseArgs(argc, argv, o)) throw std::invalid_argument("arguments");
    } catch (const std::exception&) {
        std::fprintf(stderr, "usage: load_driver --port P --key K --jobs FILE [options] (see the source)\n");
        return 2;
    }
    // Read before t0, so that loading the file does not count towards the run time or
    // --max-seconds.
    const auto jobs = readJobs(o.jobsFile);

    const auto t0 = Clock::now();
    // Only the health thread appends to this; main reads it after the join, so it needs no lock.
    std::vector<double> health;
    std::thread healthThread([&] { healthLoop(o, health); });
    std::thread pollers([&] { pollerLoop(o); });
    std::thread watchdog([&] {
        while (!g_stop && Clock::now() - t0 < std::chrono::seconds(o.maxSeconds)) std::this_thread::sleep_for(100ms);
        // If g_stop is already set here, the phases ended by themselves and the run was not cut
        // off.
        if (!g_stop) g_errors.add("run cut off at --max-seconds");
        g_stop = true;
    });
    std::vector<std::pair<int, double>> phaseSeconds;
    // Runs on the main thread and returns when the last phase has joined its writers; the
    // background load goes on until then.
    runPhases(o, jobs, phaseSeconds);
    g_stop = true;
    pollers.join();
    healthThread.join();
    watchdog.join();
    // Taken after the joins, so it includes the short time the threads need to notice g_stop;
    // poller_rps is divided by this figure.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    std::printf("run_seconds=%.1f\n", secs);
    for (const auto& [phase, s] : phaseSeconds) std::printf("phase_%d_seconds=%.1f\n", phase, s);
    std::printf("jobs=%ld\n", g_count.jobs.load());
    std::printf("tasks_succeeded=%ld\ntasks_failed=%ld\ntasks_stuck=%ld\n", g_count.tasksSucceeded.load(),
                g_count.tasksFailed.load(), g_count.tasksStuck.load());
    std::printf("poller_requests=%ld\ntask_status_requests=%ld\ninventory_requests=%ld\n",
                g_count.pollerRequests.load(), g_count.statusRequests.load(), g_count.inventoryRequests.load());
    std::printf("poller_rps=%.0f\n", static_cast<double>(g_count.pollerRequests.load()) / secs);
    std::printf("health_samples=%zu\n", health.size());
    std::printf("health_p50_ms=%.3f\nhealth_p99_ms=%.3f\nhealth_max_ms=%.3f\n", percentile(health, 50),
                percentile(health, 99), percentile(health, 100));
    std::printf("errors=%ld\n", g_errors.count());
    return 0;
}
