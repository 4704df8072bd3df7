#include <charconv>

#include "handler/network_handler.h"
#include "model/secgroup_requests.h"
#include "service/sg_manager.h"

namespace vantrel::handler {

namespace {

Reply fromStatus(const Status& st) { return st ? Ok() : Bad(st.error().text()); }

// A decimal unsigned 32-bit number and nothing else.
std::optional<uint32_t> parseU32(const std::string& text) {
    uint32_t v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

// The binding admits only the texts the parser takes.
Result<service::RuleSpec> ruleOf(const model::SecGroupRuleReq& r) {
    auto direction = model::ParseSgDirection(r.Direction);
    if (!direction) return Fail(direction.error());
    return service::RuleSpec{r.SGID,    *direction, r.Protocol, r.SrcIP,   r.DstIP,
                             r.SrcPort, r.DstPort,  r.Action,   r.Priority};
}

}  // namespace

Reply NetworkHandler::ListSecurityGroupsHandler(const Request&) {
    if (sgMgr_ == nullptr) return Bad("eBPF 未加载");
    auto list = sgMgr_->GetAllSecurityGroupStatus();
    if (!list) return Bad(list.error().text());
    model::Json info = model::Json::array();
    for (const auto& s : *list) {
        info.push_back({{"id", s.id},
                        {"name", s.name},
                        {"description", s.description},
                        {"is_mounted", s.is_mounted},
                        {"attached_vms", s.attached_vms}});
    }
    return Ok({{"info", info}});
}

Reply NetworkHandler::AddSecGroup(const Request& req) {
    if (sgMgr_ == nullptr) return Bad("eBPF 未加载");
    Reply reply;
    auto body = BindBody<model::CreateSecGroupRequest>(req, reply);
    if (!body) return reply;
    return fromStatus(sgMgr_->CreateSecurityGroup(body->SGID, body->Name, body->Description));
}

Reply NetworkHandler::DeleteSecGroup(const Request& req) {
    if (sgMgr_ == nullptr) return Bad("eBPF 未加载");
    const std::string text = req.Query("sgid");
    auto id = parseU32(text);
    if (!id) return Bad("参数 sgid 无效: \"" + text + "\" 不是 32 位无符号十进制整数");
    return fromStatus(sgMgr_->DeleteSecurityGroup(*id));
}

Reply NetworkHandler::AttachSecGroup(const Request& req) {
    if (sgMgr_ == nullptr) return Bad("eBPF 未加载");
    Reply reply;
    auto body = BindBody<model::ConfigSecGroupReq>(req, reply);
    if (!body) return reply;
    return fromStatus(sgMgr_->AttachPrefixToSG(body->SGID, body->VmPrefix));
}

Reply NetworkHandler::DetachSecGroup(const Request& req) {
    if (sgMgr_ == nullptr) return Bad("eBPF 未加载");
    Reply reply;
    auto body = BindBody<model::ConfigSecGroupReq>(req, reply);
    if (!body) return reply;
    return fromStatus(sgMgr_->DetachPrefixFromSG(body->SGID, body->VmPrefix));
}

Reply NetworkHandler::AddSecGroupRule(const Request& req) {
    if (sgMgr_ == nullptr) return Bad("eBPF 未加载");
    Reply reply;
    auto body = BindBody<model::SecGroupRuleReq>(req, reply);
    if (!body) return reply;
    auto rule = ruleOf(*body);
    if (!rule) return Bad(rule.error().text());
    return fromStatus(sgMgr_->AddRule(*rule));
}

Reply NetworkHandler::RemoveSecGroupRule(const Request& req) {
    if (sgMgr_ == nullptr) return Bad("eBPF 未加载");
    Reply reply;
    auto body = BindBody<model::SecGroupRuleReq>(req, reply);
    if (!body) return reply;
    auto rule = ruleOf(*body);
    if (!rule) return Bad(rule.error().text());
    return fromStatus(sgMgr_->RemoveRule(*rule));
}

}  // namespace vantrel::handler
