/*
 * Encodes bytes as Base64 text through OpenSSL's block encoder.
 */
#include "utils/text/base64.h"

#include <openssl/evp.h>

namespace vantrel::text {

std::string Base64Encode(std::string_view data) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes:
    // 4 input bytes need 9, and the resize below cuts that to 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace vantrel::text
