/*
 * Runs the websockify proxy as a child process and keeps the tokens that lead a browser to a
 * guest's VNC port. Start writes the token file, spawns the child and gives it a watcher thread;
 * the record of the proxy is cleared by Stop, or by watch when the child exits on its own.
 * GenerateToken and the periodic clean-up change the token map and rewrite the file from it.
 * Watcher threads are joined only with the mutex released, because watch needs it to finish.
 */
#include "utils/console/websockify_manager.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "core/file_write.h"
#include "core/log.h"

namespace vantrel::console {

namespace {

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// 16 bytes of the kernel's cryptographic source as 32 hexadecimal digits.
Result<std::string> newToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it has.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno(errno, "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (unsigned char b : bytes) {
        // The high half of the byte comes first: 0x3f becomes "3f".
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xf]);
    }
    return text;
}

std::string localTime(SystemTime t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

// A token shorter than 8 characters appears whole, followed by the dots.
std::string TokenPrefix(const std::string& token) { return token.substr(0, 8) + "..."; }

// Shared by the manager's record and the watcher thread, so the child object outlives Stop's reset
// while the watcher is still waiting on it.
struct WebsockifyManager::Proxy {
    ChildProcess child;
};

WebsockifyManager::WebsockifyManager(WebsockifyOptions options) : options_(std::move(options)) {
    // The task calls back into this object, so the destructor has to stop it before the members
    // go.
    cleanup_ = std::make_unique<PeriodicTask>(options_.cleanupPeriod, [this] { cleanupExpiredTokens(); });
}

WebsockifyManager::~WebsockifyManager() {
    if (cleanup_) cleanup_->Stop();
    [[maybe_unused]] auto st = Stop();
    // Stop returns early when the proxy has already died on its own, leaving its watcher unjoined.
    // Destroying a joinable std::thread terminates the process, so it is collected here.
    std::thread old;
    {
        std::lock_guard lock(mu_);
        old = std::move(watcher_);
    }
    if (old.joinable()) old.join();
    cleanup_.reset();
}

std::string WebsockifyManager::fileContentLocked() const {
    std::string text;
    // One line per token, in the form the TokenFile plugin reads: token "ab12" for port 5901 gives
    // "ab12: localhost:5901" with the default host.
    for (const auto& [token, info] : tokens_) text += fmt::format("{}: {}:{}\n", token, options_.vncHost, info.VncPort);
    return text;
}

// Called with mu_ held.
Status WebsockifyManager::writeTokensToFile() {
    return WriteFile(options_.tokenFile, fileContentLocked(), WriteOptions{.mode = 0600});
}

Status WebsockifyManager::Start() {
    // A watcher of a proxy that died on its own is done with the lock once
    // the record is empty: join it before a new one starts.
    std::thread old;
    {
        std::lock_guard lock(mu_);
        if (proxy_) {
            log::Write("⚠️ websockify 已经在运行");
            return {};
        }
        old = std::move(watcher_);
    }
    if (old.joinable()) old.join();

    std::lock_guard lock(mu_);
    // Checked again because the lock was free during the join, and another thread may have started
    // a proxy meanwhile.
    if (proxy_) {
        log::Write("⚠️ websockify 已经在运行");
        return {};
    }
    if (auto st = writeTokensToFile(); !st) return Fail(st.error().wrap("初始化 token 文件失败: "));
    if (!fileExists(options_.cert)) return Failf("SSL 证书文件不存在: {} (WSS 模式必需)", options_.cert);
    if (!fileExists(options_.key)) return Failf("SSL 密钥文件不存在: {} (WSS 模式必需)", options_.key);
    if (options_.listenHost.empty()) return Fail("未配置控制台监听地址", ErrorKind::Invalid);
    const std::vector<std::string> argv{options_.program,
                                        "--cert",
                                        options_.cert,
                                        "--key",
                                        options_.key,
                                        "--token-plugin",
                                        "TokenFile",
                                        "--token-source",
                                        options_.tokenFile,
                                        fmt::format("{}:{}", options_.listenHost, options_.port)};
    auto child = ChildProcess::Spawn(argv, options_.outputFile);
    if (!child) return Fail(child.error().wrap("启动 websockify 失败: "));
    auto proxy = std::make_shared<Proxy>();
    proxy->child = std::move(*child);
    proxy_ = proxy;
    // The watcher gets its own reference to this proxy. The lock is still held here, so even a
    // child that exits at once is cleared only after Start has finished recording it.
    watcher_ = std::thread([this, proxy] { watch(proxy); });
    log::Printf("✅ websockify 已启动 (WSS 模式，端口: {}, token 文件: {})", options_.port, options_.tokenFile);
    return {};
}

void WebsockifyManager::watch(std::shared_ptr<Proxy> proxy) {
    // Waits without the lock, so the other methods stay usable while the proxy runs.
    auto exit = proxy->child.Wait(std::chrono::milliseconds(-1));
    std::lock_guard lock(mu_);
    // A proxy that Stop ended was already taken off the record.
    if (proxy_ != proxy) return;
    if (exit && !exit->ok()) log::Printf("⚠️ websockify 进程异常退出: {}", exit->text());
    // The thread cannot join itself, so its handle stays in watcher_ for the next Start or the
    // destructor.
    proxy_.reset();
}

Status WebsockifyManager::Stop() {
    std::thread old;
    {
        std::lock_guard lock(mu_);
        if (!proxy_) {
            log::Write("ℹ️ websockify 未运行");
            return {};
        }
        if (auto st = proxy_->child.Kill(); !st) return Fail(st.error().wrap("停止 websockify 失败: "));
        // Cleared before the lock is released, so the watcher sees a record that is not its own
        // and does not log the kill as an abnormal exit.
        proxy_.reset();
        old = std::move(watcher_);
        log::Write("✅ websockify 已停止");
    }
    // The watcher reaps the proxy and finds the record no longer its own.
    if (old.joinable()) old.join();
    return {};
}

bool WebsockifyManager::Running() const {
    std::lock_guard lock(mu_);
    return proxy_ != nullptr;
}

pid_t WebsockifyManager::ProxyPid() const {
    std::lock_guard lock(mu_);
    return proxy_ ? proxy_->child.Pid() : -1;
}

// Holds the lock from the count to the file write, so two callers cannot both take the last free
// place of a port.
Result<TokenGrant> WebsockifyManager::GenerateToken(const std::string& vmName, int vncPort) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::system_clock::now();
    size_t live = 0;
    auto oldest = tokens_.end();
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
        // Expired tokens still waiting for clean-up do not count towards the port's limit.
        if (it->second.VncPort != vncPort || it->second.ExpiresAt <= now) continue;
        ++live;
        // Each token gets the same lifetime, so the earliest expiry marks the one issued first, as
        // long as the system clock is not set back.
        if (oldest == tokens_.end() || it->second.ExpiresAt < oldest->second.ExpiresAt) oldest = it;
    }
    // With maxPerPort 3 and three live tokens, the oldest goes, live drops to 2, and the final log
    // line shows 3/3. The end() check covers a limit of 0 with no live token to remove.
    if (live >= options_.maxPerPort && oldest != tokens_.end()) {
        log::Printf("⚠️ VNC 端口 {} 的 token 数量已达上限 ({}/{})，自动撤销最旧的 token: {}", vncPort, live,
                    options_.maxPerPort, TokenPrefix(oldest->first));
        tokens_.erase(oldest);
        --live;
    }
    auto token = newToken();
    if (!token) return Fail(token.error().wrap("生成随机 token 失败: "));
    const auto expires = now + options_.lifetime;
    tokens_[*token] = TokenInfo{vmName, vncPort, expires};
    if (auto st = writeTokensToFile(); !st) {
        // A token the file does not hold would be useless to the caller, so it leaves the map too.
        tokens_.erase(*token);
        return Fail(st.error());
    }
    log::Printf("✅ 已生成临时 token: {} -> {} (VNC: {}, 有效期: {}分钟, 过期时间: {}, 当前端口活跃 token: {}/{})",
                TokenPrefix(*token), vmName, vncPort,
                std::chrono::duration_cast<std::chrono::minutes>(options_.lifetime).count(), localTime(expires),
                live + 1, options_.maxPerPort);
    return TokenGrant{*token, expires};
}

void WebsockifyManager::cleanupExpiredTokens() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::system_clock::now();
    bool removed = false;
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        // Strictly earlier than now: a token expiring at this very instant stays until the next
        // pass, though GenerateToken already treats it as expired.
        if (it->second.ExpiresAt < now) {
            log::Printf("🗑️ 已清理过期 token: {}", TokenPrefix(it->first));
            // erase returns the next element, as the erased iterator is no longer valid.
            it = tokens_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // The file is rewritten once per pass, and only if the map changed.
    if (removed)
        if (auto st = writeTokensToFile(); !st) log::Printf("⚠️ 更新 token 文件失败: {}", st.error().text());
}

size_t WebsockifyManager::TokenCount() const {
    std::lock_guard lock(mu_);
    return tokens_.size();
}

}  // namespace vantrel::console
