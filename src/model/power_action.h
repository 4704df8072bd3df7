#pragma once
// The power actions a caller may ask of a guest, parsed once from their
// words at the edge.

#include <optional>
#include <string_view>

namespace vantrel::model {

enum class PowerAction {
    Start,       // "start": boot
    Shutdown,    // "shutdown": ACPI request
    Destroy,     // "destroy": immediate power-off
    SoftReboot,  // "softreboot": reboot through the guest agent
    Reset,       // "reset": hard reset
};

// The action a word names (exact, case-sensitive), or nothing.
std::optional<PowerAction> ParsePowerAction(std::string_view word);

// The word of an action, as callers send it and task records show it.
const char* PowerActionWord(PowerAction action);

}  // namespace vantrel::model
