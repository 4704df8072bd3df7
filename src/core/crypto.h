#pragma once
// Small cryptographic helpers over OpenSSL.

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::crypto {

// Lowercase hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

// Equal length and equal bytes, in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// A random version-4 UUID in canonical lowercase text, drawn from the
// operating system's cryptographic source.
Result<std::string> NewUuidV4();

}  // namespace vantrel::crypto
