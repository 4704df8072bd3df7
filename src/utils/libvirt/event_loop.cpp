#include "utils/libvirt/event_loop.h"

#include <libvirt/libvirt.h>

#include <mutex>

#include "core/log.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {
namespace {

// libvirt's own process state: its initialisation, the error handler and
// the event implementation can each be installed only once.
bool initialiseProcess() {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        virInitialize();
        InstallErrorHandler();
        registered = virEventRegisterDefaultImpl() == 0;
        if (!registered) log::Printf("⚠️ libvirt 事件循环注册失败: {}", LastError().text());
    });
    return registered;
}

void noop(int, void*) {}

}  // namespace

EventLoop::EventLoop() {
    if (!initialiseProcess()) return;
    thread_ = std::thread([this] {
        while (!stopping_.load()) virEventRunDefaultImpl();
    });
}

EventLoop::~EventLoop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    // A timer due at once wakes the loop; it fires on every round until it
    // is removed, so the thread sees the flag even if another loop's thread
    // took the first round.
    const int timer = virEventAddTimeout(0, noop, nullptr, nullptr);
    thread_.join();
    if (timer >= 0) virEventRemoveTimeout(timer);
}

}  // namespace vantrel::libvirt
