#include "handler/http_types.h"

#include <algorithm>
#include <cctype>

namespace vantrel::handler {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
    if (Find(name) != nullptr) return;
    fields_.emplace_back(std::move(name), std::move(value));
}

const std::string* Headers::Find(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (sameName(n, name)) return &v;
    return nullptr;
}

std::string Request::Param(const std::string& name) const {
    auto it = pathParams.find(name);
    return it == pathParams.end() ? std::string() : it->second;
}

std::string Request::Query(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

}  // namespace vantrel::handler
