/*
 * Decodes UTF-8 strictly and tests the result against XML's character set. IsXmlText drives the
 * other two functions, with NextCodePoint moving the shared index forward on success only.
 */
#include "utils/text/utf8.h"

namespace vantrel::text {

std::optional<uint32_t> NextCodePoint(std::string_view s, size_t& i) {
    if (i >= s.size()) return std::nullopt;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80)
        cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0)
        cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0)
        cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0)
        cp = c & 0x07, n = 4;
    else
        return std::nullopt;
    // Checked before the loop so that no continuation byte is read past the end of the view.
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses forms longer than needed: bytes C0 AF decode to 0x2F, which is below 0x80 and
    // belongs in one byte.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return std::nullopt;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    i += n;
    return cp;
}

bool IsXmlChar(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool IsXmlText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto cp = NextCodePoint(s, i);
        // Must return at once on a decoding failure: the index has not moved, so going on would
        // loop forever.
        if (!cp || !IsXmlChar(*cp)) return false;
    }
    return true;
}

}  // namespace vantrel::text
