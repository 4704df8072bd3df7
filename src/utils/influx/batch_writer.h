#pragma once
// The non-blocking writer of one bucket.
//
// Write queues a point and returns at once; a background thread sends the
// queue in batches of line protocol, when a batch is full or the flush
// interval has passed. A batch the server refuses for a passing reason
// (throttling, a server error, a lost connection) is sent again a few times;
// after that, or when the server refuses the data itself, it is dropped and
// the failure is logged. The queue is bounded: when the server stays away,
// the oldest lines give way to new ones, and that is logged too.
//
// Flush waits until everything queued before it has been sent or given up;
// Close flushes and stops the thread (the destructor closes).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "utils/influx/point.h"

namespace vantrel::influx {

class Client;

struct WriterOptions {
    size_t batchSize = 5000;  // lines per request
    std::chrono::milliseconds flushInterval = std::chrono::seconds(1);
    size_t maxQueued = 200000;                                              // lines held while the server is away
    int retries = 3;                                                        // extra attempts of a batch
    std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500);  // doubled per attempt
};

class BatchWriter {
public:
    BatchWriter(std::shared_ptr<Client> client, std::string org, std::string bucket, WriterOptions options = {});
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Queues the point. A point that cannot be written as line protocol is
    // refused here (the error is returned, nothing is queued); after Close,
    // points are refused too.
    Status Write(const Point& p);
    // Queues the points together and asks for them to be sent at once,
    // without waiting: up to batchSize lines go out in one request. A point
    // that cannot be written is left out and the first such error returned.
    Status WriteBatch(const std::vector<Point>& points);

    void Flush();
    void Close();

    struct Stats {
        uint64_t requests = 0;  // write requests sent (each attempt counts)
        uint64_t written = 0;   // lines the server accepted
        uint64_t dropped = 0;   // lines given up or pushed out of a full queue
    };
    Stats GetStats() const;

private:
    void run();
    void sendBatch(std::string body, size_t lines);

    std::shared_ptr<Client> client_;
    std::string org_, bucket_;
    WriterOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the sender: work or stop
    std::condition_variable idle_;  // flushers: the queue drained
    std::deque<std::string> queue_;
    uint64_t queuedSeq_ = 0;    // lines ever queued
    uint64_t doneSeq_ = 0;      // lines sent, given up or pushed out
    uint64_t flushTarget_ = 0;  // send at once until doneSeq_ reaches it
    bool stopping_ = false;
    bool closed_ = false;
    Stats stats_;
    std::thread thread_;
};

}  // namespace vantrel::influx
