#pragma once
// One operation at a time per guest.
//
// An operation that changes a guest (a snapshot task, a rollback and the
// chain jobs a deletion leaves behind, ...) claims the guest's name when it
// is requested; a second request for a claimed guest is refused at once
// (its caller answers code 400 and starts no task). The claim is released
// when its last holder drops it, so it can be shared with follow-up jobs.

#include <memory>
#include <mutex>
#include <map>
#include <string>

#include "core/error.h"

namespace vantrel::service {

class GuestClaims {
public:
    // Held by the operation; copies share it and the last one releases it.
    class Claim {
    public:
        Claim() = default;
        const std::string& Guest() const;
        explicit operator bool() const { return static_cast<bool>(held_); }

    private:
        friend class GuestClaims;
        struct Held;
        std::shared_ptr<Held> held_;
    };

    GuestClaims() : state_(std::make_shared<State>()) {}

    // Claims `guest`; refused when another operation holds it:
    // "虚拟机 <guest> 正在执行其他操作 (<holder>)，请稍后重试".
    // `what` names this operation to later refusals.
    Result<Claim> Take(const std::string& guest, const std::string& what);

    bool IsClaimed(const std::string& guest) const;

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::string, std::string> holders;  // guest -> what holds it
    };
    // Shared with the claims, so a claim may outlive this object.
    std::shared_ptr<State> state_;
};

}  // namespace vantrel::service
