/*
 * Sets the agent's response time-out first, since it must be in force when the password request
 * goes out. On failure the message is edited as a copy, while the error's kind and errno are
 * passed on unchanged.
 */
#include "utils/libvirt/guest_password.h"

#include <algorithm>
#include <cstdint>

#include "utils/libvirt/error.h"
#include "utils/text/base64.h"

namespace vantrel::libvirt {
namespace {

void cutOut(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "***");
}

}  // namespace

Status SetGuestUserPassword(virDomainPtr dom, const std::string& user, const std::string& password,
                            std::chrono::seconds answerWithin) {
    // Zero and negative numbers select special waiting modes in libvirt, hence the minimum of 1;
    // the cap of one day keeps the cast within int.
    const auto seconds = static_cast<int>(std::clamp<int64_t>(answerWithin.count(), 1, 24 * 3600));
    if (virDomainAgentSetResponseTimeout(dom, seconds, 0) != 0) return Fail(LastError());
    if (virDomainSetUserPassword(dom, user.c_str(), password.c_str(), 0) == 0) return {};
    const Error e = LastError();
    std::string text = e.text();
    cutOut(text, password);
    cutOut(text, text::Base64Encode(password));
    return Fail(Error(std::move(text), e.kind(), e.sysErrno()));
}

}  // namespace vantrel::libvirt
