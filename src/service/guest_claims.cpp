/*
 * Represents a claim as an entry in a shared map plus one reference-counted object that erases the
 * entry when its last copy goes. Taking, releasing and querying all lock the same mutex.
 */
#include "service/guest_claims.h"

#include <fmt/format.h>

namespace vantrel::service {

struct GuestClaims::Claim::Held {
    std::shared_ptr<GuestClaims::State> state;
    std::string guest;
    ~Held() {
        // This lock ends before the members are destroyed, so the mutex is unlocked before the
        // state that contains it can be freed.
        std::lock_guard lock(state->mutex);
        state->holders.erase(guest);
    }
};

const std::string& GuestClaims::Claim::Guest() const {
    // Static, so that an empty claim also has a string to return by reference.
    static const std::string none;
    return held_ ? held_->guest : none;
}

Result<GuestClaims::Claim> GuestClaims::Take(const std::string& guest, const std::string& what) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->holders.find(guest);
    if (it != state_->holders.end())
        return Fail(fmt::format("虚拟机 {} 正在执行其他操作 ({})，请稍后重试", guest, it->second), ErrorKind::Conflict);
    state_->holders.emplace(guest, what);
    Claim c;
    c.held_ = std::make_shared<Claim::Held>();
    c.held_->state = state_;
    c.held_->guest = guest;
    return c;
}

bool GuestClaims::IsClaimed(const std::string& guest) const {
    std::lock_guard lock(state_->mutex);
    return state_->holders.contains(guest);
}

}  // namespace vantrel::service
