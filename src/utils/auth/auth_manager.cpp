#include "utils/auth/auth_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "utils/auth/credential_file.h"

namespace vantrel::auth {
namespace fs = std::filesystem;

namespace {

std::string refusal(int status, const std::string& text) {
    nlohmann::ordered_json j;
    j["code"] = status;
    j["error"] = text;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failf("open {}: {}", path, std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
    return ss.str();
}

// Replaces the file through a temporary file in the same directory and a
// rename, so that neither a crash nor the watcher ever sees half a file.
// The file keeps its mode; a new one is readable by its owner only.
Status writeFileAtomically(const std::string& path, const std::string& text) {
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return Failf("write {}: {}", path, std::strerror(e));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Failf("write {}: {}", path, std::strerror(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Failf("rename {}: {}", path, std::strerror(e));
    }
    return {};
}

}  // namespace

AuthManager::AuthManager(std::string credential_file) : file_(std::move(credential_file)) {}

AuthManager::~AuthManager() { StopWatcher(); }

AuthManager::Cache AuthManager::snapshot() const {
    std::shared_lock lock(cache_mutex_);
    return cache_;
}

std::string AuthManager::boundAddressForTesting() const { return snapshot().bound_ip; }

bool AuthManager::IsBound() const {
    std::shared_lock lock(cache_mutex_);
    return !IsUnbound(cache_.bound_ip);
}

Status AuthManager::loadConfig() {
    auto text = readFile(file_);
    if (!text) return tl::unexpected(text.error());
    Credentials c = ParseCredentials(*text);
    if (!c.secret || c.secret->empty()) return Fail("配置文件中缺少 secret 字段");
    std::string digest = crypto::Sha256Hex(*c.secret);
    std::unique_lock lock(cache_mutex_);
    cache_.bound_ip = c.ip;
    cache_.expected_key = std::move(digest);
    return {};
}

Status AuthManager::bindIP(const std::string& ip) {
    std::lock_guard file_lock(file_mutex_);
    const std::string bound = snapshot().bound_ip;
    if (!IsUnbound(bound)) {
        if (bound == ip) return {};
        return Failf("节点已被其他 IP ({}) 抢先绑定", bound);
    }
    auto text = readFile(file_);
    if (!text) return tl::unexpected(text.error());
    if (auto st = writeFileAtomically(file_, RewriteIpLine(*text, ip)); !st) return st;
    {
        std::unique_lock lock(cache_mutex_);
        cache_.bound_ip = ip;
    }
    log::Printf("节点 IP 处于 null 状态，已自动绑定至发起请求的来源 IP: {}", ip);
    return {};
}

std::optional<GuardDecision> AuthManager::checkKey(const std::string* api_key, const std::string& caller_ip,
                                                   Cache& cache) {
    if (api_key == nullptr || api_key->empty())
        return GuardDecision{false, 401, refusal(401, "未提供 API 密钥")};
    cache = snapshot();
    if (!crypto::ConstantTimeEquals(*api_key, cache.expected_key)) {
        log::Printf("安全组件拦截：密钥比对失败。来源IP: {}", caller_ip);
        return GuardDecision{false, 403, refusal(403, "无效的 API 密钥")};
    }
    return std::nullopt;
}

GuardDecision AuthManager::CheckKeyOnly(const std::string* api_key, const std::string& caller_ip) {
    Cache cache;
    if (auto refused = checkKey(api_key, caller_ip, cache)) return *refused;
    return GuardDecision{true, 0, {}};
}

GuardDecision AuthManager::CheckFull(const std::string* api_key, const std::string& caller_ip) {
    Cache cache;
    if (auto refused = checkKey(api_key, caller_ip, cache)) return *refused;
    std::string bound = cache.bound_ip;
    if (IsUnbound(bound)) {
        if (auto st = bindIP(caller_ip); !st) {
            log::Printf("自动绑定 IP 失败: {}", st.error().text());
            return GuardDecision{false, 500, refusal(500, "自动绑定IP失败: " + st.error().text())};
        }
        bound = caller_ip;
    }
    if (caller_ip == bound) return GuardDecision{true, 0, {}};
    log::Printf("安全组件拦截：非法 IP 尝试访问。来源IP: {}, 预期IP: {}", caller_ip, bound);
    return GuardDecision{false, 403, refusal(403, "非法的来源 IP，访问拒绝")};
}

Status AuthManager::StartWatcher() {
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) return Failf("无法创建文件监听器: {}", std::strerror(errno));
    const std::string dir = fs::path(file_).lexically_normal().parent_path().string();
    // Whole writes (close after write), creation and replacement by rename
    // all land here; a bare modify is skipped so that a half-written file is
    // never loaded.
    if (::inotify_add_watch(inotify_fd_, dir.empty() ? "." : dir.c_str(),
                            IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
        int e = errno;
        ::close(inotify_fd_);
        inotify_fd_ = -1;
        return Failf("无法监听目录 {}: {}", dir, std::strerror(e));
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        int e = errno;
        ::close(inotify_fd_);
        inotify_fd_ = -1;
        return Failf("无法创建文件监听器: {}", std::strerror(e));
    }
    watcher_ = std::thread([this] { watchLoop(); });
    return {};
}

void AuthManager::StopWatcher() {
    if (watcher_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
        watcher_.join();
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    inotify_fd_ = stop_fd_ = -1;
}

void AuthManager::watchLoop() {
    const fs::path target = fs::path(file_).lexically_normal();
    const std::string name = target.filename().string();
    alignas(inotify_event) char buf[8192];
    while (true) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            log::Printf("文件监听器异常: {}", std::strerror(errno));
            continue;
        }
        if (fds[1].revents) return;
        ssize_t len = ::read(inotify_fd_, buf, sizeof buf);
        if (len <= 0) {
            if (len < 0 && errno != EAGAIN && errno != EINTR) log::Printf("文件监听器异常: {}", std::strerror(errno));
            continue;
        }
        bool changed = false;
        for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->mask & IN_Q_OVERFLOW) {
                log::Printf("文件监听器异常: {}", "事件队列溢出");
                changed = true;  // events were lost: reload to be safe
            } else if (ev->len > 0 && name == ev->name) {
                changed = true;
            }
            p += sizeof(inotify_event) + ev->len;
        }
        if (!changed) continue;
        log::Write("检测到 Node_info 文件发生变化，正在热重载内存配置...");
        if (auto st = loadConfig(); !st) log::Printf("热重载失败: {}", st.error().text());
        else log::Write("热重载成功！");
    }
}

Result<std::unique_ptr<AuthManager>> InitAuthManager(const std::string& credential_file) {
    auto mgr = std::make_unique<AuthManager>(credential_file);
    if (auto st = mgr->loadConfig(); !st)
        return Failf("启动失败: 无法加载鉴权文件 {}: {}", credential_file, st.error().text());
    log::Write("鉴权配置已成功加载到内存。");
    if (auto st = mgr->StartWatcher(); !st) return tl::unexpected(st.error());
    return mgr;
}

}  // namespace vantrel::auth
