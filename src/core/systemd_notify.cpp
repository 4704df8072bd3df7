#include "core/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "core/log.h"

namespace vantrel::systemd_notify {
namespace {

// The environment is kept (unset_environment 0): the later notice goes to
// the same socket.
void send(const char* state) {
    const int rc = sd_notify(0, state);
    if (rc < 0) log::Printf("⚠️ 无法通知 systemd ({}): {}", state, std::strerror(-rc));
}

}  // namespace

void Ready() { send("READY=1"); }

void Stopping() { send("STOPPING=1"); }

}  // namespace vantrel::systemd_notify
