/*
 * Turns the security group routes into calls on the manager, which is set after construction and
 * may be null. Each handler therefore tests the pointer before anything else and refuses the
 * request when there is none. The group id from the query and the direction of a rule are parsed
 * here, and the manager's result becomes the reply.
 */
#include <charconv>

#include "handler/network_handler.h"
#include "model/secgroup_requests.h"
#include "service/sg_manager.h"

namespace vantrel::handler {

namespace {

Outcome fromStatus(const Status& st) {
    if (!st) return Fail(st.error());
    return Done();
}

const char* const kNotLoaded = "eBPF 未加载";

// A decimal unsigned 32-bit number and nothing else.
std::optional<uint32_t> parseU32(const std::string& text) {
    uint32_t v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
    // "4294967295" is accepted, "4294967296" gives a range error, and "12a" is read as 12 but
    // stops before the end, so it is refused too. A sign or a leading blank also fails, since
    // from_chars takes neither for an unsigned type.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

// The binding admits only the texts the parser takes.
Result<service::RuleInput> ruleOf(const model::SecGroupRuleReq& r) {
    auto direction = model::ParseSgDirection(r.Direction);
    if (!direction) return Fail(direction.error());
    // The values are matched to RuleInput's members by position, so their order here must follow
    // the declaration.
    return service::RuleInput{r.SGID,    *direction, r.Protocol, r.SrcIP,   r.DstIP,
                              r.SrcPort, r.DstPort,  r.Action,   r.Priority};
}

}  // namespace

Outcome NetworkHandler::ListSecurityGroupsHandler(const Request&) {
    if (sgMgr_ == nullptr) return Fail(kNotLoaded);
    auto list = sgMgr_->GetAllSecurityGroupStatus();
    if (!list) return Fail(list.error());
    // An array from the start, so that a host without groups answers [] and not null.
    model::Json info = model::Json::array();
    for (const auto& s : *list) {
        info.push_back({{"id", s.id},
                        {"name", s.name},
                        {"description", s.description},
                        {"is_mounted", s.is_mounted},
                        {"attached_vms", s.attached_vms}});
    }
    return model::Json{{"info", info}};
}

Outcome NetworkHandler::AddSecGroup(model::CreateSecGroupRequest req) {
    if (sgMgr_ == nullptr) return Fail(kNotLoaded);
    return fromStatus(sgMgr_->CreateSecurityGroup(req.SGID, req.Name, req.Description));
}

Outcome NetworkHandler::DeleteSecGroup(const Request& req) {
    if (sgMgr_ == nullptr) return Fail(kNotLoaded);
    const std::string text = req.Query("sgid");
    auto id = parseU32(text);
    // The refused text is quoted back, so a missing sgid shows as an empty pair of quotes.
    if (!id) return Fail("参数 sgid 无效: \"" + text + "\" 不是 32 位无符号十进制整数");
    return fromStatus(sgMgr_->DeleteSecurityGroup(*id));
}

Outcome NetworkHandler::AttachSecGroup(model::ConfigSecGroupReq req) {
    if (sgMgr_ == nullptr) return Fail(kNotLoaded);
    return fromStatus(sgMgr_->AttachPrefixToSG(req.SGID, req.VmPrefix));
}

Outcome NetworkHandler::DetachSecGroup(model::ConfigSecGroupReq req) {
    if (sgMgr_ == nullptr) return Fail(kNotLoaded);
    return fromStatus(sgMgr_->DetachPrefixFromSG(req.SGID, req.VmPrefix));
}

Outcome NetworkHandler::AddSecGroupRule(model::SecGroupRuleReq req) {
    if (sgMgr_ == nullptr) return Fail(kNotLoaded);
    auto rule = ruleOf(req);
    if (!rule) return Fail(rule.error());
    return fromStatus(sgMgr_->AddRule(*rule));
}

Outcome NetworkHandler::RemoveSecGroupRule(model::SecGroupRuleReq req) {
    if (sgMgr_ == nullptr) return Fail(kNotLoaded);
    // Removal has no rule id to go by: the manager gets the same full RuleInput as for adding.
    auto rule = ruleOf(req);
    if (!rule) return Fail(rule.error());
    return fromStatus(sgMgr_->RemoveRule(*rule));
}

}  // namespace vantrel::handler
