#pragma once
// The thread that runs libvirt's event loop for a hypervisor owner.
//
// Without a running event loop the remote driver only notices a closed
// socket on the next call, so a restarted daemon would cost the first
// caller an error; with it, the liveness check sees the loss as soon as it
// happens. libvirt keeps one event implementation per process: it is
// registered (with libvirt's initialisation and the error handler) the
// first time a loop is made, and every loop runs that one implementation.

#include <atomic>
#include <thread>

namespace vantrel::libvirt {

class EventLoop {
public:
    // Initialises libvirt for the process if that has not happened yet and
    // starts the loop's thread.
    EventLoop();
    // Wakes the loop and joins its thread.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vantrel::libvirt
