#pragma once
// Reading UTF-8 text one code point at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::text {

// The code point that starts at byte `i` of `s`, advancing `i` past it; or
// nothing (and `i` unchanged) when the bytes there are not UTF-8: a bad lead
// or continuation byte, a sequence cut short, an overlong form, a surrogate
// or a value above U+10FFFF.
std::optional<uint32_t> NextCodePoint(std::string_view s, size_t& i);

// True for the code points XML 1.0 allows in a document (its Char
// production); the others have no representation there, not even as
// character references.
bool IsXmlChar(uint32_t cp);

// True when `s` is UTF-8 made of XML 1.0 characters only.
bool IsXmlText(std::string_view s);

}  // namespace vantrel::text
