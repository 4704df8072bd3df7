#pragma once
// Start-up and shutdown notices to the service manager (systemd's notify
// protocol). Without NOTIFY_SOCKET in the environment, as when the agent is
// started by hand or by a test, each call does nothing.

namespace vantrel::systemd_notify {

// Start-up has finished and the API port is open.
void Ready();

// A shutdown signal arrived; the agent is stopping.
void Stopping();

}  // namespace vantrel::systemd_notify
