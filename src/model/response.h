#pragma once
// The reply envelope of every handler: {"code", "msg", "data"} in that order.

#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::model {

using Json = nlohmann::ordered_json;

// {"code":200,"msg":"success","data":<data>} — `data` is an object.
std::string SuccessBody(const Json& data = Json::object());
// {"code":400,"msg":"error","data":"<text>"}
std::string ErrorBody(const std::string& text);

}  // namespace vantrel::model
