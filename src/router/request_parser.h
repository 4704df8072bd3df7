#pragma once
// Parses one HTTP/1.1 request into a handler::Request as its bytes arrive,
// enforcing the front's limits while it does, never after the fact.
//
// Built on Beast's parser (framing, chunked decoding, field syntax and
// Content-Length arithmetic are its work); this class only keeps what the
// handlers need and adds the limits Beast has no notion of: a count of
// header fields, and a body limit that holds for every framing.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "handler/http_types.h"

namespace vantrel::router {

struct RequestLimits {
    uint32_t headerBytes = 16 * 1024;  // request line and header fields together
    size_t headerFields = 100;
    uint64_t bodyBytes = 8 * 1024 * 1024;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(const RequestLimits& limits);

    // What has been parsed; the body only once is_done().
    handler::Request& request() { return request_; }
    // The request carried a Content-Encoding (refused with 415).
    bool encoded() const { return encoded_; }
    // The client waits for "100 Continue" before it sends the body.
    bool expectsContinue() const { return expectContinue_; }
    // The target could not be decoded (a bad percent escape).
    bool badTarget() const { return badTarget_; }
    // 11 for HTTP/1.1, 10 for HTTP/1.0.
    int httpVersion() const { return version_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    const size_t maxFields_;
    size_t fields_ = 0;
    handler::Request request_;
    bool encoded_ = false;
    bool expectContinue_ = false;
    bool badTarget_ = false;
    int version_ = 11;
};

// Percent-decodes a path or query component ("+" is a space only in a
// query). False on a malformed escape.
bool DecodePercent(std::string_view in, bool plusIsSpace, std::string& out);

}  // namespace vantrel::router
