#pragma once
// The API-key guard's state: the credential cache, its loader, the binder
// that records the first valid caller's address in the credential file, and
// the watcher that reloads the file when it changes.
//
// Locks: the cache has a reader-writer lock; every read of the file by the
// loader or the binder, and every rewrite, holds a separate file mutex,
// always taken before the cache lock. So the cache changes only together
// with what the file held at that moment, and a reload can never carry an
// older file's address over a binding that was just written.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "utils/auth/file_watcher.h"

namespace vantrel::auth {

// What a guard decided about one request. The guard logs its refusals; the
// router turns them into the HTTP reply.
struct GuardOutcome {
    enum class Kind {
        Pass,          // the request goes on to its handler
        NoKey,         // no "X-API-Key" header, or an empty one
        WrongKey,      // the key is not the digest of the secret
        WrongAddress,  // a valid key from another address than the bound one
        BindFailed,    // the first valid caller's address could not be bound
    };

    Kind kind = Kind::Pass;
    std::string boundAddress;  // WrongAddress: the address the agent is bound to
    Error bindError;           // BindFailed: why binding failed

    bool passed() const { return kind == Kind::Pass; }

    static GuardOutcome Pass() { return {}; }
    static GuardOutcome Refused(Kind kind) { return GuardOutcome{kind, {}, {}}; }
    static GuardOutcome WrongAddressFor(std::string bound) {
        return GuardOutcome{Kind::WrongAddress, std::move(bound), {}};
    }
    static GuardOutcome BindFailedWith(Error cause) { return GuardOutcome{Kind::BindFailed, {}, std::move(cause)}; }
};

class AuthManager {
public:
    explicit AuthManager(std::string credential_file);
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // Reads and parses the file and replaces the cached key digest and bound
    // address together. Without a readable file with a non-empty secret the
    // cache is unchanged: the previous key and binding stay in force.
    Status loadConfig();

    // Binds the agent to `ip`. The decision is taken from the file as it is
    // now, not from the cache, which a pending reload may have left behind:
    // an address already in the file is kept (success if it is `ip`,
    // "节点已被其他 IP (<address>) 抢先绑定" otherwise); without one, the
    // file's ip line is rewritten (see RewriteIpLine, WriteFile).
    // On success the cache holds `ip`; on failure it is unchanged.
    Status bindIP(const std::string& ip);

    // Starts the watcher thread (see FileWatcher), which reloads the file on
    // every change, including when its directory is replaced. Errors carry
    // the start-up texts ("无法创建文件监听器: ...", "无法监听目录 ...").
    Status StartWatcher();
    void StopWatcher();

    // The full guard: key, then address (binding on first use). Logs the
    // refusals of a wrong key, a failed binding and a wrong address.
    GuardOutcome CheckFull(const std::string* api_key, const std::string& caller_ip);
    // The key-only guard: Pass, NoKey or WrongKey (logged).
    GuardOutcome CheckKeyOnly(const std::string* api_key, const std::string& caller_ip);

    // Whether an address is bound (a full check then never writes the file).
    bool IsBound() const;
    // The bound address; empty while none is.
    std::string BoundAddress() const;

    const std::string& credentialFile() const { return file_; }
    std::string boundAddressForTesting() const;

private:
    struct Cache {
        std::string bound_ip;
        std::string expected_key;
    };
    Cache snapshot() const;
    struct KeyCheck {
        bool keyOk = false;
        bool unbound = false;
        bool sameAddress = false;
        std::string bound;  // the bound address, when a refusal must name it
    };
    KeyCheck checkKey(const std::string& api_key, const std::string& caller_ip) const;
    void setBoundAddress(const std::string& ip);
    void reloadAfterChange();

    const std::string file_;
    mutable std::shared_mutex cache_mutex_;
    Cache cache_;
    std::mutex file_mutex_;
    FileWatcher watcher_;
};

// Loads the credential file and starts its watcher; logs the loaded notice.
// The error text is the start-up failure line to print before exiting.
Result<std::unique_ptr<AuthManager>> InitAuthManager(const std::string& credential_file);

}  // namespace vantrel::auth
