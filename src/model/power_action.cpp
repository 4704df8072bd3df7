/*
 * Translates power actions to their words and back by scanning one table, so both directions
 * agree; an action without a row could be neither parsed nor named.
 */
#include "model/power_action.h"

#include <array>
#include <utility>

namespace vantrel::model {

namespace {
constexpr std::array<std::pair<PowerAction, const char*>, 5> kWords = {{
    {PowerAction::Start, "start"},
    {PowerAction::Shutdown, "shutdown"},
    {PowerAction::Destroy, "destroy"},
    {PowerAction::SoftReboot, "softreboot"},
    {PowerAction::Reset, "reset"},
}};
}  // namespace

std::optional<PowerAction> ParsePowerAction(std::string_view word) {
    for (const auto& [action, text] : kWords)
        if (word == text) return action;
    return std::nullopt;
}

const char* PowerActionWord(PowerAction action) {
    for (const auto& [a, text] : kWords)
        if (a == action) return text;
    // Reached only for a value with no row in kWords.
    return "";
}

}  // namespace vantrel::model
