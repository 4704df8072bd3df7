#pragma once
// A user's password inside a running guest, set through the guest agent by
// libvirt (virDomainSetUserPassword): the password travels in the agent's
// own request, never through a shell, a program's arguments or guest-exec.

#include <chrono>
#include <string>

#include "core/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

// Sets `user`'s password to `password` (plain text, no flags). The guest's
// agent is first given `answerWithin` to answer (the hypervisor otherwise
// waits on a stopped agent for ever); a time-out is an error like any other.
// The error is the hypervisor's text, with the password (and its Base64
// form, in which the agent receives it) cut out should it ever appear there.
Status SetGuestUserPassword(virDomainPtr dom, const std::string& user, const std::string& password,
                            std::chrono::seconds answerWithin);

}  // namespace vantrel::libvirt
