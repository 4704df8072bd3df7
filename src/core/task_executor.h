#pragma once
// The one owner of the agent's background work.
//
// Every background task (a creation, a deletion, a disk batch, a power
// batch, ...) runs on this executor's workers. It is bounded twice: at most
// `workers` jobs run at once, and at most `queue` jobs are accepted and not
// yet running (queued, or waiting for a slot of a FifoSemaphore gate).
// Beyond that, Reserve refuses with an error the caller turns into a reply;
// nothing is ever queued without bound and no thread is started per request.
//
// Workers are started when work arrives and none is idle, up to the bound,
// and leave after staying idle a while, so an idle agent holds no worker.
//
// A job never takes the process down: whatever it throws is caught and
// handed to its `failed` callback (which ends its task FAILED with the text),
// then logged.
//
// Gated jobs wait for a semaphore slot without a thread: the job is queued on
// the semaphore and becomes runnable when its permit is granted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fifo_semaphore.h"

namespace vantrel {

class TaskExecutor {
public:
    struct Options {
        size_t workers = 64;                                            // jobs running at once
        size_t queue = 4096;                                            // jobs accepted and not yet running
        std::chrono::milliseconds idleExit = std::chrono::seconds(30);  // an idle worker leaves after this
    };

    struct Job {
        std::function<void()> run;
        // Called with the exception's text when `run` throws.
        std::function<void(std::string_view)> failed;
    };

    // One accepted place: Reserve proves there is room before the caller
    // registers anything, Submit then cannot fail. A ticket dropped unused
    // gives its place back.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { reset(); }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class TaskExecutor;
        explicit Ticket(TaskExecutor* owner) : owner_(owner) {}
        void reset();
        TaskExecutor* owner_ = nullptr;
    };

    TaskExecutor() : TaskExecutor(Options{}) {}
    explicit TaskExecutor(Options options);
    // Refuses new work, lets every accepted job run to its end (gated jobs
    // included, as their permits come), then joins the workers.
    ~TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // A place for one job, or the busy error ("后台任务队列已满 ...") when the
    // queue is full, or an error when the executor is closed or no worker
    // can be started.
    Result<Ticket> Reserve();
    // Runs `job` on a worker as soon as one is free.
    void Submit(Ticket ticket, Job job);
    // Runs `job` once `gate` grants a slot; `job.run` gets the permit (the
    // gated function below) and may hold it as long as it needs. Returns the
    // gate's ticket, for FifoSemaphore::Cancel; a cancelled job never runs
    // and its place is given back.
    uint64_t SubmitGated(Ticket ticket, FifoSemaphore& gate, std::function<void(FifoSemaphore::Permit)> run,
                         std::function<void(std::string_view)> failed);
    // Reserve + Submit.
    Status TrySubmit(Job job);

    // Refuses every later Reserve (shutdown); accepted jobs still run.
    void Close();

    // Snapshot counters, for logs and tests.
    size_t Running() const;
    size_t Pending() const;  // accepted, not yet running
    size_t Workers() const;

private:
    void enqueueReady(Job job);
    bool ensureWorkerLocked(std::unique_lock<std::mutex>& lock);
    void work();
    static void runGuarded(Job& job);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Job> ready_;
    size_t pending_ = 0;  // reserved + gated + ready
    size_t running_ = 0;
    size_t workers_ = 0;
    size_t idle_ = 0;
    bool closed_ = false;
    bool stopping_ = false;
};

// A count of the jobs one owner has in flight, so that the owner can wait
// for them before it goes away. Hold() returns a token to capture in the
// job: the count drops when the token dies, whether the job ran or was
// dropped unrun.
class TaskScope {
public:
    TaskScope() = default;
    ~TaskScope() { Wait(); }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    std::shared_ptr<void> Hold();
    void Wait();
    size_t InFlight() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    size_t count_ = 0;
};

}  // namespace vantrel
