/*
 * Maps the guard's outcome to the reply that refuses the request, or to nullopt when it passes.
 * Only a failed binding adds its cause to a fixed text.
 */
#include "router/guard_reply.h"

#include <nlohmann/json.hpp>

namespace vantrel::router {

namespace {

handler::Reply refusal(int status, const std::string& text) {
    nlohmann::ordered_json j;
    j["code"] = status;
    j["error"] = text;
    // The replace handler substitutes invalid UTF-8, which a bind error's text might contain; the
    // default strict handler would throw instead.
    return handler::Reply{status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

std::optional<handler::Reply> GuardRefusal(const auth::GuardOutcome& outcome) {
    using Kind = auth::GuardOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Pass:
            return std::nullopt;
        case Kind::NoKey:
            return refusal(401, "未提供 API 密钥");
        case Kind::WrongKey:
            return refusal(403, "无效的 API 密钥");
        case Kind::WrongAddress:
            return refusal(403, "非法的来源 IP，访问拒绝");
        case Kind::BindFailed:
            return refusal(500, "自动绑定IP失败: " + outcome.bindError.text());
    }
    // Not reached (every kind is answered above); refused like a failure
    // inside the router.
    return handler::Reply{500, "", "text/plain"};
}

}  // namespace vantrel::router
