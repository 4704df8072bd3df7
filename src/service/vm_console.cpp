// Console tokens: the guest's VNC port and a token of the console proxy.

#include "service/vm_service.h"
#include "utils/console/vnc_port.h"

namespace vantrel::service {

Result<model::VncTokenResponse> VmService::GenerateVncToken(const std::string& name) {
    if (!console_) return Fail("生成 token 失败: 未配置控制台代理");
    // Without the address browsers reach the proxy at, the console URL
    // would lead nowhere: no token is issued.
    if (console_->Options().consoleAddress.empty())
        return Fail("生成 token 失败: 未配置控制台访问地址 (console.address)");
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error().wrap("获取 libvirt 连接失败: "));
    auto port = console::GetVmVncPort(*conn, name);
    if (!port) return Fail(port.error());
    auto grant = console_->GenerateToken(name, *port);
    if (!grant) return Fail(grant.error().wrap("生成 token 失败: "));
    const auto& o = console_->Options();
    model::VncTokenResponse r;
    r.VmName = name;
    r.Token = grant->token;
    r.WebsocketPort = o.port;
    r.WebsocketUrl = fmt::format("wss://{}:{}/?token={}", o.consoleAddress, o.port, grant->token);
    r.ExpiresAt = grant->expiresAt;
    r.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(o.lifetime).count();
    return r;
}

}  // namespace vantrel::service
