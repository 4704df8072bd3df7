/*
 * Collects a request from the callbacks Beast makes while it reads bytes: first the request line,
 * then each header field, then the body in pieces. The target is split and percent-decoded on the
 * spot, and all of it gathers in one request object. Findings such as a bad target or a content
 * encoding are only flagged, so parsing goes on and the owner chooses the reply; too many fields
 * stop the parse with an error.
 */
#include "router/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace vantrel::router {

namespace http = boost::beast::http;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// "a%2Fb" becomes "a/b". On failure `out` holds the part decoded so far and must not be used.
bool DecodePercent(std::string_view in, bool plusIsSpace, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 refuses it.
            if (i + 2 >= in.size()) return false;
            const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Beast enforces these two limits itself; only the field count is checked here.
RequestParser::RequestParser(const RequestLimits& limits) : maxFields_(limits.headerFields) {
    header_limit(limits.headerBytes);
    body_limit(limits.bodyBytes);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
    version_ = version;
    request_.method.assign(method.data(), method.size());
    const std::string_view t(target.data(), target.size());
    const size_t q = t.find('?');
    if (!DecodePercent(t.substr(0, q), false, request_.path)) badTarget_ = true;
    if (q == std::string_view::npos) return;
    // The query: name=value pairs joined by "&", each part percent-decoded.
    std::string_view query = t.substr(q + 1);
    std::string name, value;
    // Pairs are split before decoding, so an escaped separator stays data: "q=a%26b" gives the
    // value "a&b". Empty pairs, as in "a=1&&b=2", are skipped, and a name without "=" gets an
    // empty value.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        if (!DecodePercent(pair.substr(0, eq), true, name) ||
            !DecodePercent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, value)) {
            badTarget_ = true;
            return;
        }
        request_.query.emplace(name, value);
    }
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
    if (++fields_ > maxFields_) {
        // Reuses Beast's own error, so too many fields look like too many header bytes to the
        // caller. With a limit of 100, the 101st field fails and is not stored.
        ec = http::error::header_limit;
        return;
    }
    if (name == http::field::content_encoding) encoded_ = true;
    if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) expectContinue_ = true;
    // The first of repeated fields counts, as the handlers read one value.
    request_.headers.Add(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    // The length was checked against the body limit before this is called.
    if (length) request_.body.reserve(static_cast<size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
    request_.body.append(body.data(), body.size());
    // Returning the full size tells Beast that every byte was consumed.
    return body.size();
}

// Chunk framing is already removed, so pieces are appended just like a plain body.
std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    request_.body.append(body.data(), body.size());
    return body.size();
}

}  // namespace vantrel::router
