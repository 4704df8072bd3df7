#include "core/task_executor.h"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace vantrel {

namespace {

// A gated job's place while it waits on its semaphore: given back when the
// wait ends without the job running (cancelled, or dropped at exit).
struct GatedPlace {
    std::function<void()> giveBack;
    ~GatedPlace() {
        if (giveBack) giveBack();
    }
};

}  // namespace

void TaskExecutor::Ticket::reset() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->pending_;
    if (owner_->pending_ == 0 && owner_->running_ == 0) owner_->drained_.notify_all();
    owner_ = nullptr;
}

TaskExecutor::TaskExecutor(Options options) : options_(options) {}

TaskExecutor::~TaskExecutor() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    drained_.wait(lock, [this] { return pending_ == 0 && running_ == 0; });
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [this] { return workers_ == 0; });
}

bool TaskExecutor::ensureWorkerLocked(std::unique_lock<std::mutex>&) {
    // Enough idle workers for the ready jobs, or as many as allowed: the
    // queued jobs wait for a worker to come free.
    if (workers_ > 0 && (idle_ >= ready_.size() || workers_ >= std::max<size_t>(options_.workers, 1))) return true;
    try {
        std::thread([this] { work(); }).detach();
        ++workers_;
        return true;
    } catch (const std::system_error& ex) {
        log::Printf("⚠️ 无法启动后台工作线程: {}", ex.what());
        return workers_ > 0;
    }
}

Result<TaskExecutor::Ticket> TaskExecutor::Reserve() {
    std::unique_lock lock(mutex_);
    if (closed_) return Fail("服务正在关闭，不再接受新的后台任务", ErrorKind::Unavailable);
    if (pending_ >= options_.queue) return Fail("后台任务队列已满，请稍后重试", ErrorKind::Unavailable);
    // A worker must exist (or be startable) for the job to ever run: find
    // out now, while the caller can still refuse the request.
    if (workers_ == 0 && !ensureWorkerLocked(lock)) return Fail("无法启动后台任务线程", ErrorKind::Unavailable);
    ++pending_;
    return Ticket(this);
}

void TaskExecutor::Submit(Ticket ticket, Job job) {
    ticket.owner_ = nullptr;  // its place passes to the queued job
    enqueueReady(std::move(job));
}

void TaskExecutor::enqueueReady(Job job) {
    std::unique_lock lock(mutex_);
    ready_.push_back(std::move(job));
    if (!ensureWorkerLocked(lock)) {
        // No worker exists and none can be started: the job cannot run.
        Job lost = std::move(ready_.back());
        ready_.pop_back();
        --pending_;
        if (pending_ == 0 && running_ == 0) drained_.notify_all();
        lock.unlock();
        if (lost.failed) {
            try {
                lost.failed("无法启动后台任务线程");
            } catch (...) {}
        }
        return;
    }
    wake_.notify_one();
}

uint64_t TaskExecutor::SubmitGated(Ticket ticket, FifoSemaphore& gate, std::function<void(FifoSemaphore::Permit)> run,
                                   std::function<void(std::string_view)> failed) {
    ticket.owner_ = nullptr;
    auto place = std::make_shared<GatedPlace>();
    place->giveBack = [this] {
        std::lock_guard lock(mutex_);
        --pending_;
        if (pending_ == 0 && running_ == 0) drained_.notify_all();
    };
    return gate.AcquireAsync(
        [this, place, run = std::move(run), failed = std::move(failed)](FifoSemaphore::Permit permit) mutable {
            place->giveBack = nullptr;  // the place passes to the ready job
            auto held = std::make_shared<FifoSemaphore::Permit>(std::move(permit));
            enqueueReady(Job{[run = std::move(run), held] { run(std::move(*held)); }, std::move(failed)});
        });
}

Status TaskExecutor::TrySubmit(Job job) {
    auto ticket = Reserve();
    if (!ticket) return Fail(ticket.error());
    Submit(std::move(*ticket), std::move(job));
    return {};
}

void TaskExecutor::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void TaskExecutor::runGuarded(Job& job) {
    std::string failure;
    try {
        job.run();
        return;
    } catch (const std::exception& ex) {
        failure = ex.what();
    } catch (...) {
        failure = "未知异常";
    }
    log::Printf("⚠️ 后台任务异常结束: {}", failure);
    if (!job.failed) return;
    try {
        job.failed(failure);
    } catch (...) {
        log::Write("⚠️ 后台任务的失败记录也未能保存");
    }
}

void TaskExecutor::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!ready_.empty()) {
            Job job = std::move(ready_.front());
            ready_.pop_front();
            --pending_;
            ++running_;
            lock.unlock();
            runGuarded(job);
            job = {};  // captured state (permits, scope tokens) goes before the count drops
            lock.lock();
            --running_;
            if (pending_ == 0 && running_ == 0) drained_.notify_all();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woke = wake_.wait_for(lock, options_.idleExit, [this] { return stopping_ || !ready_.empty(); });
        --idle_;
        if (!woke) break;  // idle long enough: leave
    }
    --workers_;
    drained_.notify_all();
}

size_t TaskExecutor::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

size_t TaskExecutor::Pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

size_t TaskExecutor::Workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

std::shared_ptr<void> TaskScope::Hold() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) cv_.notify_all();
    });
}

void TaskScope::Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
}

size_t TaskScope::InFlight() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace vantrel
