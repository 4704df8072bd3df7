#pragma once
// libvirt errors as our Error values, and libvirt's own error printing
// routed into the agent's log.

#include "core/error.h"

namespace vantrel::libvirt {

// The calling thread's last libvirt error: its message as text, its cause as
// kind (a missing domain is NotFound, a broken connection Unavailable).
Error LastError();

// Replaces libvirt's default printing of every error on standard error with
// one line in the agent's log. Idempotent.
void InstallErrorHandler();

}  // namespace vantrel::libvirt
