#pragma once
// Request records of the core routes.

#include <optional>

#include "core/bind.h"

namespace vantrel::model {

// Body of the log switch: {"mute": bool}, absent meaning false.
struct SetLogReq {
    std::optional<bool> mute;

    static const bind::Record<SetLogReq>& binding() {
        static const bind::Record<SetLogReq> r{bind::Field("mute", &SetLogReq::mute)};
        return r;
    }
};

}  // namespace vantrel::model
