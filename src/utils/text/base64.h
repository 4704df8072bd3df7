#pragma once
// Standard Base64 (RFC 4648, with padding, no line breaks).

#include <string>
#include <string_view>

namespace vantrel::text {

std::string Base64Encode(std::string_view data);

}  // namespace vantrel::text
