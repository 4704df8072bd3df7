/*
 * Holds a console token with its websocket address and lifetime and renders them as JSON.
 * ExpiresAt and ExpiresIn are written independently, so whoever fills the record must keep the two
 * in step.
 */
#pragma once
// The answer of the console-token routes.

#include <cstdint>
#include <string>

#include "core/timefmt.h"
#include "model/response.h"

namespace vantrel::model {

struct VncTokenResponse {
    std::string VmName;
    std::string Token;
    int WebsocketPort = 0;
    std::string WebsocketUrl;  // wss://<console address>:<port>/?token=<token>
    SystemTime ExpiresAt{};
    int64_t ExpiresIn = 0;  // seconds

    Json ToJson() const {
        return Json{{"vm_name", VmName},           {"token", Token},
                    {"websocket_port", WebsocketPort}, {"websocket_url", WebsocketUrl},
                    {"expires_at", FormatRfc3339(ExpiresAt)}, {"expires_in", ExpiresIn}};
    }
};

}  // namespace vantrel::model
