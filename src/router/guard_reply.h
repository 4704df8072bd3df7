#pragma once
// The guards' own replies: a refused request gets HTTP 401, 403 or 500 with
// the body {"code": <status>, "error": "<text>"} (not the reply envelope).

#include <optional>

#include "handler/http_types.h"
#include "utils/auth/auth_manager.h"

namespace vantrel::router {

// Nothing for a request that passes; otherwise the refusal:
//   no key          401 "未提供 API 密钥"
//   wrong key       403 "无效的 API 密钥"
//   wrong address   403 "非法的来源 IP，访问拒绝"
//   binding failed  500 "自动绑定IP失败: <cause>"
std::optional<handler::Reply> GuardRefusal(const auth::GuardOutcome& outcome);

}  // namespace vantrel::router
