// The node credential file: parsing never fails or crashes on any text, the
// values it reads are trimmed single-line texts, and binding an address
// (RewriteIpLine) makes exactly that address the one the next reload reads,
// leaves the secret as it was, and is idempotent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/auth/credential_file.h"

using namespace vantrel;

namespace {

bool trimmedLine(const std::string& s) {
    if (s.find('\n') != std::string::npos) return false;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    return s.empty() || (!space(s.front()) && !space(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto before = auth::ParseCredentials(text);
    if (before.secret) FUZZ_CHECK(trimmedLine(*before.secret), *before.secret);
    FUZZ_CHECK(trimmedLine(before.ip), before.ip);
    (void)auth::IsUnbound(before.ip);

    for (const char* ip : {"127.0.0.2", "::1"}) {
        const std::string rewritten = auth::RewriteIpLine(text, ip);
        const auto after = auth::ParseCredentials(rewritten);
        FUZZ_CHECK(after.ip == ip, "bound " + std::string(ip) + " but a reload reads '" + after.ip + "'");
        FUZZ_CHECK(after.secret == before.secret, "the secret changed");
        FUZZ_CHECK(auth::RewriteIpLine(rewritten, ip) == rewritten, "rewriting twice differs");
    }
    return 0;
}
