#pragma once
// Owners of libcurl's C handles.
//
// CurlEasy holds one easy handle together with the connection it keeps
// alive between transfers; CurlHeaders holds a header list; CurlUrl a parsed
// URL. All are move-only and free their handle when they go. NewCurlEasy initialises
// libcurl for the process on first use.

#include <memory>
#include <string>

#include <curl/curl.h>

#include "core/error.h"

namespace vantrel::http {

struct CurlEasyFree {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlHeadersFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

class CurlHeaders {
public:
    // false when libcurl could not copy the line (out of memory).
    bool Append(const std::string& line);
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlHeadersFree> list_;
};

struct CurlUrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// A new easy handle; fails only when libcurl cannot be initialised or is
// out of memory.
Result<CurlEasy> NewCurlEasy();

}  // namespace vantrel::http
