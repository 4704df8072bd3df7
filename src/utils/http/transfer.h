#pragma once
// One exchange on one easy handle: sets the handle up from scratch for the
// request (the connection the handle keeps alive survives the reset and is
// used when the server left it open), runs it, and turns the outcome into a
// Reply or an Error. The client's pool hands the handles out.

#include <curl/curl.h>

#include "utils/http/request.h"

namespace vantrel::http {

struct Transfer {
    std::string url;
    const Request* request = nullptr;
    const Headers* commonHeaders = nullptr;
    Timeouts timeouts;                   // already narrowed to the request's deadline
    const BodyReader* reader = nullptr;  // null: the body is collected
    uint64_t maxCollected = 0;           // bound of a collected 2xx body (0: none)
};

Result<Reply> RunTransfer(CURL* handle, const Transfer& t);

}  // namespace vantrel::http
