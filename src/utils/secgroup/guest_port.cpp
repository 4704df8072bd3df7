/*
 * Decides from a link's driver kind or, for other kinds, from its name whether it is the host side
 * of a guest NIC.
 */
#include "utils/secgroup/guest_port.h"

namespace vantrel::secgroup {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of decimal digits and nothing else.
bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// The guest number follows "kvm" somewhere in a guest's name.
bool holdsKvmId(std::string_view guest) {
    // Each occurrence is tried, so kvmkvm7 passes on the second one although a letter follows the
    // first.
    for (size_t pos = guest.find("kvm"); pos != std::string_view::npos; pos = guest.find("kvm", pos + 1))
        if (pos + 3 < guest.size() && isDigit(guest[pos + 3])) return true;
    return false;
}

}  // namespace

bool IsGuestNicName(std::string_view name) {
    // The last dash splits, so the guest name may hold dashes itself: my-kvm12-2.0 gives my-kvm12
    // and 2.0.
    const size_t dash = name.rfind('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view guest = name.substr(0, dash);
    const std::string_view numbers = name.substr(dash + 1);
    const size_t dot = numbers.find('.');
    if (dot == std::string_view::npos) return false;
    return holdsKvmId(guest) && allDigits(numbers.substr(0, dot)) && allDigits(numbers.substr(dot + 1));
}

bool IsGuestPort(const Link& link) {
    // For a tun link the mode decides alone; a matching name does not help.
    if (link.kind == "tun") return link.tap;
    return IsGuestNicName(link.name);
}

}  // namespace vantrel::secgroup
