#include "utils/http/curl_handle.h"

#include <mutex>

namespace vantrel::http {

bool CurlHeaders::Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (!grown) return false;
    // curl_slist_append returns the head of the list, which only changes
    // when the list was empty.
    if (!list_) list_.reset(grown);
    return true;
}

Result<CurlEasy> NewCurlEasy() {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return Fail(std::string("初始化 HTTP 客户端失败: ") + curl_easy_strerror(init));
    CurlEasy h(curl_easy_init());
    if (!h) return Fail("初始化 HTTP 客户端失败: curl_easy_init");
    return h;
}

}  // namespace vantrel::http
