/*
 * Decides whether a request may pass by comparing its key and caller address with an in-memory
 * copy of the credential file. Start-up fills that copy before the watcher starts, and the
 * watcher's callback later runs the same load again. Requests normally touch only the cache; a
 * full check that finds no bound address goes on to the file and records the caller there.
 */
#include "utils/auth/auth_manager.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "core/file_write.h"
#include "core/log.h"
#include "utils/auth/credential_file.h"

namespace vantrel::auth {

namespace {

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failf("open {}: {}", path, std::strerror(errno));
    std::stringstream ss;
    // For an empty file this sets the fail bit on ss, not on in, so the result is an empty string
    // and loadConfig then reports the missing secret.
    ss << in.rdbuf();
    if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
    return ss.str();
}

}  // namespace

// The callback captures this, so the object must stay at one address.
AuthManager::AuthManager(std::string credential_file)
    : file_(std::move(credential_file)), watcher_(file_, [this] { reloadAfterChange(); }) {}

// Stops the watcher while the cache and mutexes its callback uses still exist.
AuthManager::~AuthManager() { StopWatcher(); }

AuthManager::Cache AuthManager::snapshot() const {
    std::shared_lock lock(cache_mutex_);
    return cache_;
}

std::string AuthManager::boundAddressForTesting() const { return snapshot().bound_ip; }

// Folds the file's "null" word into an empty string; boundAddressForTesting returns the raw value.
std::string AuthManager::BoundAddress() const {
    std::shared_lock lock(cache_mutex_);
    return IsUnbound(cache_.bound_ip) ? std::string() : cache_.bound_ip;
}

bool AuthManager::IsBound() const {
    std::shared_lock lock(cache_mutex_);
    return !IsUnbound(cache_.bound_ip);
}

Status AuthManager::loadConfig() {
    std::lock_guard file_lock(file_mutex_);
    auto text = readFile(file_);
    if (!text) return tl::unexpected(text.error());
    Credentials c = ParseCredentials(*text);
    if (!c.secret || c.secret->empty()) return Fail("配置文件中缺少 secret 字段");
    // Hashed before the cache lock is taken, so requests wait only for the two assignments below.
    std::string digest = crypto::Sha256Hex(*c.secret);
    std::unique_lock lock(cache_mutex_);
    // A file without an ip line yields an empty address here, so a reload can also unbind the
    // agent.
    cache_.bound_ip = c.ip;
    cache_.expected_key = std::move(digest);
    return {};
}

void AuthManager::setBoundAddress(const std::string& ip) {
    std::unique_lock lock(cache_mutex_);
    cache_.bound_ip = ip;
}

Status AuthManager::bindIP(const std::string& ip) {
    std::lock_guard file_lock(file_mutex_);
    auto text = readFile(file_);
    if (!text) return tl::unexpected(text.error());
    const std::string bound = ParseCredentials(*text).ip;
    // Two first callers A and B may both have seen an unbound cache. The file mutex lets A write
    // first; B then reads A's address here and is refused.
    if (!IsUnbound(bound)) {
        if (bound != ip) return Failf("节点已被其他 IP ({}) 抢先绑定", bound);
        setBoundAddress(ip);
        return {};
    }
    // The file is written before the cache changes, so a failed write leaves the agent unbound in
    // both.
    if (auto st = WriteFile(file_, RewriteIpLine(*text, ip), {.mode = 0600, .keepExisting = true}); !st) return st;
    setBoundAddress(ip);
    log::Printf("节点 IP 处于 null 状态，已自动绑定至发起请求的来源 IP: {}", ip);
    return {};
}

// Runs on every guarded request: the key and the address are compared
// under the shared lock, copying nothing unless a refusal has to name it.
AuthManager::KeyCheck AuthManager::checkKey(const std::string& api_key, const std::string& caller_ip) const {
    KeyCheck out;
    std::shared_lock lock(cache_mutex_);
    // Callers send the SHA-256 hex digest of the secret, not the secret itself. The constant-time
    // comparison keeps the response time from telling how much of a guess matched.
    out.keyOk = crypto::ConstantTimeEquals(api_key, cache_.expected_key);
    out.unbound = IsUnbound(cache_.bound_ip);
    out.sameAddress = cache_.bound_ip == caller_ip;
    if (out.keyOk && !out.unbound && !out.sameAddress) out.bound = cache_.bound_ip;
    return out;
}

GuardOutcome AuthManager::CheckKeyOnly(const std::string* api_key, const std::string& caller_ip) {
    using Kind = GuardOutcome::Kind;
    if (api_key == nullptr || api_key->empty()) return GuardOutcome::Refused(Kind::NoKey);
    if (!checkKey(*api_key, caller_ip).keyOk) {
        log::Printf("安全组件拦截：密钥比对失败。来源IP: {}", caller_ip);
        return GuardOutcome::Refused(Kind::WrongKey);
    }
    return GuardOutcome::Pass();
}

GuardOutcome AuthManager::CheckFull(const std::string* api_key, const std::string& caller_ip) {
    using Kind = GuardOutcome::Kind;
    if (api_key == nullptr || api_key->empty()) return GuardOutcome::Refused(Kind::NoKey);
    const KeyCheck c = checkKey(*api_key, caller_ip);
    if (!c.keyOk) {
        log::Printf("安全组件拦截：密钥比对失败。来源IP: {}", caller_ip);
        return GuardOutcome::Refused(Kind::WrongKey);
    }
    // The unbound test matters because a caller string equal to a cached "null" would otherwise
    // count as a match.
    if (c.sameAddress && !c.unbound) return GuardOutcome::Pass();
    std::string bound = c.bound;
    if (c.unbound) {
        // checkKey has released its shared lock by now; bindIP takes the same mutex exclusively
        // and would deadlock if it were still held.
        if (auto st = bindIP(caller_ip); !st) {
            log::Printf("自动绑定 IP 失败: {}", st.error().text());
            return GuardOutcome::BindFailedWith(st.error());
        }
        bound = caller_ip;
    }
    if (caller_ip == bound) return GuardOutcome::Pass();
    log::Printf("安全组件拦截：非法 IP 尝试访问。来源IP: {}, 预期IP: {}", caller_ip, bound);
    return GuardOutcome::WrongAddressFor(std::move(bound));
}

Status AuthManager::StartWatcher() { return watcher_.Start(); }

void AuthManager::StopWatcher() { watcher_.Stop(); }

void AuthManager::reloadAfterChange() {
    log::Write("检测到 Node_info 文件发生变化，正在热重载内存配置...");
    // After a failed reload requests go on being judged by the previous cache.
    if (auto st = loadConfig(); !st)
        log::Printf("热重载失败: {}", st.error().text());
    else
        log::Write("热重载成功！");
}

Result<std::unique_ptr<AuthManager>> InitAuthManager(const std::string& credential_file) {
    auto mgr = std::make_unique<AuthManager>(credential_file);
    if (auto st = mgr->loadConfig(); !st)
        return Failf("启动失败: 无法加载鉴权文件 {}: {}", credential_file, st.error().text());
    log::Write("鉴权配置已成功加载到内存。");
    if (auto st = mgr->StartWatcher(); !st) return tl::unexpected(st.error());
    // Only the pointer moves, so the this held by the running watcher stays valid.
    return mgr;
}

}  // namespace vantrel::auth
