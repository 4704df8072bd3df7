#include "model/response.h"

namespace vantrel::model {

namespace {
std::string envelope(int code, const char* msg, const Json& data) {
    Json j = Json::object();
    j["code"] = code;
    j["msg"] = msg;
    j["data"] = data;
    // Replacement keeps a reply valid JSON even if a text carries bytes that
    // are not UTF-8 (an external tool's output, say).
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string SuccessBody(const Json& data) { return envelope(200, "success", data); }
std::string ErrorBody(const std::string& text) { return envelope(400, "error", Json(text)); }

}  // namespace vantrel::model
