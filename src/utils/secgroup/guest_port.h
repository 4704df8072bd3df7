#pragma once
// Which host links the security-group filter may guard.
//
// A binding names a prefix of interface names, and a prefix can match links
// that are not guest NICs at all ("e" matches the host's eth0). The filter
// drops by default and its attach replaces the link's clsact discipline, so
// it is only ever put on the host-side port of a guest NIC: a tap device (the
// tun driver in Ethernet mode, as QEMU's NICs are) or a link named as the
// guest switch names guest NICs, "<guest>-<dpid>.<index>" with a guest name
// that holds "kvm" and the guest's number (kvm12-2.0).

#include <string_view>

#include "utils/secgroup/rtnetlink.h"

namespace vantrel::secgroup {

// Whether `name` has the form of a guest NIC name.
bool IsGuestNicName(std::string_view name);

// Whether the filter may guard `link`: a tap device, or a link named as a
// guest NIC. A layer-3 tun device (no Ethernet header) never qualifies.
bool IsGuestPort(const Link& link);

}  // namespace vantrel::secgroup
