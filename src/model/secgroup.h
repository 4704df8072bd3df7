#pragma once
// Security groups: the direction of a rule and the listing's reply element.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel::model {

// The direction of a rule, from the guest's point of view: In is traffic
// delivered to the guest, Out is traffic the guest sends.
enum class SgDirection { In, Out };

// The texts a request may give for a direction (the binding's one-of set).
const std::vector<std::string>& SgDirectionTexts();

// The one parser of a direction, for requests and stored records alike:
// "IN" and "in" are In, "OUT" and "out" are Out; anything else is refused
// with "安全组规则方向无效: \"<text>\"，必须是 IN 或 OUT".
Result<SgDirection> ParseSgDirection(std::string_view text);

// "IN" or "OUT": the stored form.
std::string_view SgDirectionText(SgDirection direction);

// One group of the listing.
struct SecurityGroupStatus {
    uint32_t id = 0;
    std::string name;
    std::string description;
    bool is_mounted = false;                // at least one prefix is bound
    std::vector<std::string> attached_vms;  // the bound prefixes
};

}  // namespace vantrel::model
