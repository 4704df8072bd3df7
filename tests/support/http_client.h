/*
 * Sends a request on a blocking IPv4 socket, collects bytes until the peer closes, and only then
 * splits them into status, headers and body. A socket that cannot be created, bound or connected,
 * or an answer without a complete header block, gives status 0 instead of an error. The body is
 * returned as it arrived, so chunked framing stays in it.
 */
#pragma once
// A minimal HTTP/1.1 client for tests: one request per connection, from a
// chosen loopback source address, so that tests control the caller address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace vantrel::test {

struct HttpResult {
    int status = 0;  // 0 when the connection failed
    // Names are stored in lower case; when a name repeats, the last value wins.
    std::map<std::string, std::string> headers;
    std::string body;
};

inline HttpResult Http(const std::string& method, int port, const std::string& path,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                       const std::string& source = "127.0.0.1", const std::string& dest = "127.0.0.1") {
    HttpResult out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    // The source port stays 0, so the kernel picks one and only the address is fixed.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return out;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, dest.c_str(), &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return out;
    }
    // The read loop below ends at end of stream and ignores Content-Length, so the server has to
    // be asked to close.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + dest + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
        ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[8192];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t headEnd = raw.find("\r\n\r\n");
    // In "HTTP/1.1 200" the status digits occupy offsets 9 to 11, hence the minimum of 12 bytes.
    if (headEnd == std::string::npos || raw.size() < 12) return out;
    out.status = std::stoi(raw.substr(9, 3));
    size_t pos = raw.find("\r\n") + 2;
    // The last header's line break is the first half of the blank-line marker, so eol equals
    // headEnd there and the loop ends.
    while (pos < headEnd) {
        size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string k = line.substr(0, colon);
            for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            out.headers[k] = v;
        }
        pos = eol + 2;
    }
    out.body = raw.substr(headEnd + 4);
    return out;
}

}  // namespace vantrel::test
