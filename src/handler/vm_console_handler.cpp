/*
 * Issues the token for a guest's VNC console and refuses a request without a guest name.
 */
#include "handler/vm_handler.h"

namespace vantrel::handler {

Outcome VmHandler::GenerateVncToken(const Request& req) {
    const std::string name = req.Query("vm_name");
    if (name.empty()) return Fail("必须提供 vm_name");
    auto token = vmService_.GenerateVncToken(name);
    if (!token) return Fail(token.error());
    return model::Json{{"info", token->ToJson()}};
}

// Both routes share one implementation, so asking for the VNC info generates a token too.
Outcome VmHandler::GetVmVncInfo(const Request& req) { return GenerateVncToken(req); }

}  // namespace vantrel::handler
