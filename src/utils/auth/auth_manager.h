#pragma once
// The API-key guard's state: the credential cache, its loader, the binder
// that records the first valid caller's address in the credential file, and
// the watcher that reloads the file when it changes.
//
// Locks: the cache has a reader-writer lock; every rewrite of the file holds
// a separate mutex, always taken before the cache lock.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace vantrel::auth {

// Outcome of a guard check: pass, or an HTTP status with its JSON body
// {"code": <status>, "error": "<text>"}.
struct GuardDecision {
    bool pass = false;
    int status = 0;
    std::string body;
};

class AuthManager {
public:
    explicit AuthManager(std::string credential_file);
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // Reads and parses the file and replaces the cached key digest and bound
    // address together. Without a non-empty secret the cache is unchanged.
    Status loadConfig();

    // Binds the agent to `ip` by rewriting the file's ip line (see
    // RewriteIpLine), unless an address is already bound.
    Status bindIP(const std::string& ip);

    // Starts the watcher thread over the file's directory. Errors carry the
    // start-up texts ("无法创建文件监听器: ...", "无法监听目录 ...").
    Status StartWatcher();
    void StopWatcher();

    // The full guard: key, then address (binding on first use).
    GuardDecision CheckFull(const std::string* api_key, const std::string& caller_ip);
    // The key-only guard.
    GuardDecision CheckKeyOnly(const std::string* api_key, const std::string& caller_ip);

    // Whether an address is bound (a full check then never writes the file).
    bool IsBound() const;

    const std::string& credentialFile() const { return file_; }
    std::string boundAddressForTesting() const;

private:
    struct Cache {
        std::string bound_ip;
        std::string expected_key;
    };
    Cache snapshot() const;
    std::optional<GuardDecision> checkKey(const std::string* api_key, const std::string& caller_ip,
                                          Cache& cache);
    void watchLoop();

    const std::string file_;
    mutable std::shared_mutex cache_mutex_;
    Cache cache_;
    std::mutex file_mutex_;

    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    std::thread watcher_;
};

// Loads the credential file and starts its watcher; logs the loaded notice.
// The error text is the start-up failure line to print before exiting.
Result<std::unique_ptr<AuthManager>> InitAuthManager(const std::string& credential_file);

}  // namespace vantrel::auth
