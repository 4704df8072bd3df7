#pragma once
// WebsockifyManager: the console proxy (websockify, a WebSocket-to-TCP
// proxy run as the agent's child in WSS mode) and the short-lived tokens it
// resolves through the token file.
//
// The token file is a secret: whoever reads a token reaches that console.
// It is written 0600, always whole and atomically (websockify re-reads it
// on every connection), and rewritten by Start, so tokens of an earlier run
// die with it. Tokens come from the operating system's cryptographic
// source; logs show only their first 8 characters, and websockify's own
// output (which names full tokens) goes to a private file or nowhere.
//
// One lock guards the proxy record, the token map and every file rewrite,
// so the file always reflects one consistent map.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/child_process.h"
#include "core/error.h"
#include "core/periodic_task.h"
#include "core/timefmt.h"

namespace vantrel::console {

struct WebsockifyOptions {
    std::string program = "websockify";
    std::string cert = "/etc/websockify/ssl/websockify.crt";
    std::string key = "/etc/websockify/ssl/websockify.key";
    std::string tokenFile = "/etc/websockify-tokens.txt";
    std::string consoleAddress;  // the host address browsers reach the proxy at (console URLs)
    std::string listenHost;      // address the proxy listens on
    int port = 6443;
    std::string vncHost = "localhost";  // where the proxy finds the guests' VNC ports
    std::string outputFile;             // websockify's output (0600); empty: discarded
    std::chrono::seconds lifetime{1800};
    std::chrono::milliseconds cleanupPeriod{60000};
    size_t maxPerPort = 3;
};

struct TokenInfo {
    std::string VmName;
    int VncPort = 0;
    SystemTime ExpiresAt{};
};

// A token handed out, with its expiry.
struct TokenGrant {
    std::string token;
    SystemTime expiresAt{};
};

// The first 8 characters and "...": how logs show a token.
std::string TokenPrefix(const std::string& token);

class WebsockifyManager {
public:
    // Starts the clean-up of expired tokens (every cleanupPeriod); the proxy
    // is started by Start.
    explicit WebsockifyManager(WebsockifyOptions options);
    // Stops the proxy and the clean-up.
    ~WebsockifyManager();
    WebsockifyManager(const WebsockifyManager&) = delete;
    WebsockifyManager& operator=(const WebsockifyManager&) = delete;

    const WebsockifyOptions& Options() const { return options_; }

    // Rewrites the token file, checks the certificate and key, starts the
    // proxy and its exit watcher. Already running: success. Failures:
    // "初始化 token 文件失败: %v", "SSL 证书文件不存在: %s (WSS 模式必需)",
    // "SSL 密钥文件不存在: %s (WSS 模式必需)", "未配置控制台监听地址",
    // "启动 websockify 失败: %v". Call it from a thread that lives as long
    // as the proxy should (the main thread): the proxy dies with it.
    Status Start();
    // Kills the proxy (SIGKILL) and waits for its watcher. Failure:
    // "停止 websockify 失败: %v" (the record stays).
    Status Stop();
    bool Running() const;
    // The proxy's pid, or -1.
    pid_t ProxyPid() const;

    // A new token for the console on `vncPort`; the oldest live token of
    // that port goes when it already has maxPerPort. Failures:
    // "生成随机 token 失败: %v", the file rewrite's error (the new token is
    // then dropped again).
    Result<TokenGrant> GenerateToken(const std::string& vmName, int vncPort);

    // One clean-up pass: expired tokens leave the map and the file.
    void cleanupExpiredTokens();

    // Tokens in the map (for tests and logs).
    size_t TokenCount() const;

private:
    struct Proxy;
    std::string fileContentLocked() const;
    Status writeTokensToFile();
    void watch(std::shared_ptr<Proxy> proxy);

    const WebsockifyOptions options_;
    mutable std::mutex mu_;
    std::shared_ptr<Proxy> proxy_;
    std::thread watcher_;
    std::map<std::string, TokenInfo> tokens_;
    std::unique_ptr<PeriodicTask> cleanup_;  // last: stops first
};

}  // namespace vantrel::console
