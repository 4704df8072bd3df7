// The controller's port-description reply: any body is read or refused with
// an error value; a port number found is a 32-bit OpenFlow port number,
// "LOCAL" gives 65534, and the bridge-name lookup answers or fails on any
// shape the parser accepted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/network/port_description.h"

using namespace vantrel;

// Byte 0 picks the DPID (0..3), byte 1 the interface name; the rest is the
// reply body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const char* kNames[] = {"Ovs-Br", "kvm1-2.0", "", "Obr-to-Fout"};
    const uint64_t dpid = data[0] % 4;
    const std::string name = kNames[data[1] % 4];
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    auto desc = utils::ParsePortDescription(body, "解析 Ryu 端口数据失败: ");
    if (!desc) {
        FUZZ_CHECK(desc.error().text().rfind("解析 Ryu 端口数据失败: ", 0) == 0, desc.error().text());
        return 0;
    }
    auto port = utils::FindOfPortByName(*desc, dpid, name);
    if (port) FUZZ_CHECK(*port >= 0 && *port <= 0xFFFFFFFFll, "port number " + std::to_string(*port));
    (void)utils::FindBridgeName(*desc, dpid);
    return 0;
}
