/*
 * Lookups handlers use on a request: an absent header gives nullptr, an absent path or query value
 * an empty string.
 */
#include "handler/http_types.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/core/string.hpp>

namespace vantrel::handler {

void Headers::Add(std::string name, std::string value) {
    if (Find(name) != nullptr) return;
    fields_.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into fields_, so a later Add may invalidate it.
const std::string* Headers::Find(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (boost::beast::iequals(n, boost::beast::string_view(name.data(), name.size()))) return &v;
    return nullptr;
}

std::string Request::Param(const std::string& name) const {
    auto it = pathParams.find(name);
    return it == pathParams.end() ? std::string() : it->second;
}

// A blank value looks the same as an absent one here; HasQuery tells them apart.
std::string Request::Query(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

}  // namespace vantrel::handler
