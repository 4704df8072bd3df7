/*
 * Queues points as line protocol and sends them to one bucket from a background thread. Write and
 * WriteBatch convert outside the lock, then append to queue_; run takes lines off the front and
 * passes them to sendBatch, which retries without blocking the callers. queuedSeq_ and doneSeq_
 * are running counts whose difference is the lines queued or in flight, and Flush waits on them.
 * mutex_ guards the queue, counters and flags, and is released while a request is under way.
 */
#include "utils/influx/batch_writer.h"

#include "core/log.h"
#include "utils/influx/client.h"

namespace vantrel::influx {

BatchWriter::BatchWriter(std::shared_ptr<Client> client, std::string org, std::string bucket, WriterOptions options)
    : client_(std::move(client)), org_(std::move(org)), bucket_(std::move(bucket)), options_(options) {
    // A batch size of 0 would let run wake forever and take nothing. A queue smaller than a batch
    // would push lines out before the size trigger is reached.
    if (options_.batchSize == 0) options_.batchSize = 1;
    if (options_.maxQueued < options_.batchSize) options_.maxQueued = options_.batchSize;
    // Started last, because run reads the corrected options at once.
    thread_ = std::thread([this] { run(); });
}

BatchWriter::~BatchWriter() { Close(); }

Status BatchWriter::Write(const Point& p) {
    auto line = ToLineProtocol(p);
    if (!line) return Fail(line.error());
    std::lock_guard lock(mutex_);
    if (closed_) return Fail("InfluxDB 写入器已关闭", ErrorKind::Unavailable);
    if (queue_.size() >= options_.maxQueued) {
        queue_.pop_front();
        // A pushed-out line counts as done; otherwise a Flush waiting for it would not reach its
        // target.
        ++doneSeq_;
        // Logs when the count stands at 0 or 10000, not for the drops between.
        if (stats_.dropped++ % 10000 == 0)
            log::Printf("⚠️ InfluxDB [{}] 写入队列已满，丢弃最早的数据点", bucket_);
    }
    queue_.push_back(std::move(*line));
    ++queuedSeq_;
    if (queue_.size() >= options_.batchSize) wake_.notify_one();
    return {};
}

Status BatchWriter::WriteBatch(const std::vector<Point>& points) {
    std::vector<std::string> lines;
    lines.reserve(points.size());
    Status first;
    for (const auto& p : points) {
        auto line = ToLineProtocol(p);
        if (line)
            lines.push_back(std::move(*line));
        else if (first)
            first = Fail(line.error());
    }
    std::lock_guard lock(mutex_);
    if (closed_) return Fail("InfluxDB 写入器已关闭", ErrorKind::Unavailable);
    for (auto& line : lines) {
        if (queue_.size() >= options_.maxQueued) {
            queue_.pop_front();
            ++doneSeq_;
            if (stats_.dropped++ % 10000 == 0)
                log::Printf("⚠️ InfluxDB [{}] 写入队列已满，丢弃最早的数据点", bucket_);
        }
        queue_.push_back(std::move(line));
        ++queuedSeq_;
    }
    // Lets a partial batch go out without waiting for the timer.
    flushTarget_ = std::max(flushTarget_, queuedSeq_);
    wake_.notify_one();
    return first;
}

void BatchWriter::Flush() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return;
    // Lines queued after this point do not prolong the wait.
    const uint64_t target = queuedSeq_;
    flushTarget_ = std::max(flushTarget_, target);
    wake_.notify_one();
    idle_.wait(lock, [&] { return doneSeq_ >= target || !thread_.joinable(); });
}

void BatchWriter::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopping_ = true;
        flushTarget_ = queuedSeq_;
    }
    wake_.notify_one();
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock, so a second Close finds nothing to join. The join itself runs
        // unlocked, because run needs the mutex to drain the queue.
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    idle_.notify_all();
}

BatchWriter::Stats BatchWriter::GetStats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void BatchWriter::run() {
    std::unique_lock lock(mutex_);
    auto due = std::chrono::steady_clock::now() + options_.flushInterval;
    while (true) {
        wake_.wait_until(lock, due, [&] {
            return stopping_ || queue_.size() >= options_.batchSize || (flushTarget_ > doneSeq_ && !queue_.empty());
        });
        const bool timerFired = std::chrono::steady_clock::now() >= due;
        if (queue_.empty()) {
            // Stopping ends the loop only once the queue is empty, so Close still sends what is
            // left.
            if (stopping_) break;
            due = std::chrono::steady_clock::now() + options_.flushInterval;
            continue;
        }
        if (!(stopping_ || timerFired || queue_.size() >= options_.batchSize || flushTarget_ > doneSeq_)) continue;
        const size_t n = std::min(queue_.size(), options_.batchSize);
        std::string body;
        for (size_t i = 0; i < n; ++i) {
            body += queue_.front();
            body += '\n';
            queue_.pop_front();
        }
        lock.unlock();
        // The writer thread lives as long as the agent: a batch that throws
        // is dropped and logged, the thread goes on.
        try {
            sendBatch(std::move(body), n);
        } catch (const std::exception& ex) {
            log::Printf("❌ 写入 InfluxDB [{}] 时发生异常，丢弃 {} 个数据点: {}", bucket_, n, ex.what());
        }
        lock.lock();
        // Advanced after the attempt, even if it threw, so Flush also waits for lines in flight.
        doneSeq_ += n;
        idle_.notify_all();
        // With 12000 lines and a batch size of 5000, two batches follow each other directly; the
        // last 2000 get a fresh interval unless a flush or stop asks for them.
        if (queue_.size() < options_.batchSize) due = std::chrono::steady_clock::now() + options_.flushInterval;
    }
    idle_.notify_all();
}

void BatchWriter::sendBatch(std::string body, size_t lines) {
    auto delay = options_.retryDelay;
    for (int attempt = 0;; ++attempt) {
        Status st = client_->WriteLines(org_, bucket_, body);
        {
            std::lock_guard lock(mutex_);
            ++stats_.requests;
            if (st) stats_.written += lines;
        }
        if (st) return;
        // The server refusing the data itself will not change its mind.
        const bool passing = st.error().kind() == ErrorKind::Unavailable || st.error().kind() == ErrorKind::Timeout;
        // With retries at 3 there are up to four requests, with waits of 500 ms, 1 s and 2 s by
        // default.
        if (!passing || attempt >= options_.retries) {
            log::Printf("❌ 写入 InfluxDB [{}] 失败，丢弃 {} 个数据点: {}", bucket_, lines, st.error().text());
            std::lock_guard lock(mutex_);
            stats_.dropped += lines;
            return;
        }
        std::unique_lock lock(mutex_);
        // A stop cuts the waiting short, not the attempts.
        wake_.wait_for(lock, delay, [&] { return stopping_; });
        delay *= 2;
    }
}

}  // namespace vantrel::influx
