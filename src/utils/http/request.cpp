/*
 * Builds requests with their method, body and content type set, and supplies a body sink for a
 * file descriptor and two error texts.
 */
#include "utils/http/request.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vantrel::http {

Request Request::Get(std::string path) {
    Request r;
    r.path = std::move(path);
    return r;
}

// Leaves repeatable at its default of true, so a caller whose POST must not be sent twice has to
// clear it.
Request Request::Post(std::string path, std::string body, std::string contentType) {
    Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

Request Request::Json(std::string method, std::string path, const nlohmann::json& body) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.contentType = "application/json";
    return r;
}

// The descriptor is captured by value and must stay open as long as the sink is in use.
std::function<Status(std::string_view)> FdSink(int fd) {
    return [fd](std::string_view piece) -> Status {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                // An interrupted write took nothing, so the same bytes are tried again.
                if (errno == EINTR) continue;
                return Fail(std::string("写入文件失败: ") + std::system_category().message(errno));
            }
            piece.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    };
}

std::string BodyTooLong(uint64_t maxBytes) { return fmt::format("应答内容超过 {} 字节上限", maxBytes); }

std::string Stalled(std::chrono::milliseconds stall) {
    return fmt::format("传输停滞: {} 毫秒内未收发任何数据", stall.count());
}

}  // namespace vantrel::http
