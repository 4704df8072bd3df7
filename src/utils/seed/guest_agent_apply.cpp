#include "utils/seed/guest_agent_apply.h"

#include <libvirt/libvirt-qemu.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"
#include "utils/seed/cloud_init.h"

namespace vantrel::seed {

namespace {

// Run by /bin/bash -c inside the guest; the script arrives on standard
// input. mktemp -d makes a new directory of mode 0700 under a name no one
// could know in advance; the script runs with standard input closed, so no
// command of it can read what follows.
constexpr const char* kRunFromStdin =
    "d=$(mktemp -d) || exit 1\n"
    "cat > \"$d/set_network.sh\" && bash \"$d/set_network.sh\" < /dev/null\n"
    "rc=$?\n"
    "rm -rf \"$d\"\n"
    "exit $rc\n";

}  // namespace

std::string BuildHotApplyCommand(const std::string& scriptBase64) {
    nlohmann::ordered_json req = {
        {"execute", "guest-exec"},
        {"arguments",
         {{"path", "/bin/bash"},
          {"arg", {"-c", kRunFromStdin}},
          {"input-data", scriptBase64},
          {"capture-output", true}}},
    };
    return req.dump();
}

Status HotApplyScriptViaQGA(virDomainPtr domain, const std::string& scriptBase64) {
    constexpr const char* kPrefix = "QGA 执行命令失败(请检查虚拟机内是否运行了 qemu-guest-agent): ";
    // The guest agent decodes input-data as Base64: anything else would be
    // refused by it with a less telling message.
    if (!IsBase64Text(scriptBase64)) return Fail(std::string(kPrefix) + "网络脚本不是有效的 Base64 文本");
    char* reply = virDomainQemuAgentCommand(domain, BuildHotApplyCommand(scriptBase64).c_str(),
                                            VIR_DOMAIN_QEMU_AGENT_COMMAND_DEFAULT, 0);
    if (!reply) return Fail(libvirt::LastError().wrap(kPrefix));
    libvirt::TakeText(reply);
    return {};
}

bool GuestSeesMacs(virDomainPtr domain, const std::vector<std::string>& macs) {
    constexpr int kAnswerSeconds = 3;
    char* reply = virDomainQemuAgentCommand(domain, R"({"execute":"guest-network-get-interfaces"})", kAnswerSeconds, 0);
    if (!reply) return false;
    auto j = nlohmann::json::parse(libvirt::TakeText(reply), nullptr, false);
    if (!j.is_object() || !j.contains("return") || !j["return"].is_array()) return false;
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::vector<std::string> seen;
    for (const auto& i : j["return"])
        if (i.is_object() && i.contains("hardware-address") && i["hardware-address"].is_string())
            seen.push_back(lower(i["hardware-address"].get<std::string>()));
    for (const auto& m : macs)
        if (std::find(seen.begin(), seen.end(), lower(m)) == seen.end()) return false;
    return true;
}

}  // namespace vantrel::seed
