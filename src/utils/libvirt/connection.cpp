#include "utils/libvirt/connection.h"

#include <libvirt/virterror.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {
namespace {

std::mutex g_mutex;
LibvirtOptions g_options{"qemu:///system", ""};
Connection g_conn;

// Without an event loop the remote driver only notices a closed socket on
// the next call, so a restarted daemon would cost the first caller an error;
// with it, the liveness check sees the loss as soon as it happens.
void startEventLoop() {
    if (virEventRegisterDefaultImpl() < 0) {
        log::Printf("⚠️ libvirt 事件循环注册失败: {}", LastError().text());
        return;
    }
    std::thread([] {
        while (true) virEventRunDefaultImpl();
    }).detach();
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string percentEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

bool validHost(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    for (unsigned char c : h)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':')) return false;
    return true;
}

struct PassCreds {
    const std::string* user;
    const std::string* password;
};

int authCallback(virConnectCredentialPtr cred, unsigned int ncred, void* data) {
    auto* creds = static_cast<PassCreds*>(data);
    for (unsigned int i = 0; i < ncred; ++i) {
        const std::string* answer = nullptr;
        if (cred[i].type == VIR_CRED_AUTHNAME)
            answer = creds->user;
        else if (cred[i].type == VIR_CRED_PASSPHRASE)
            answer = creds->password;
        else
            continue;  // host-key prompts and the like stay unanswered
        cred[i].result = strdup(answer->c_str());
        if (!cred[i].result) return -1;
        cred[i].resultlen = static_cast<unsigned int>(answer->size());
    }
    return 0;
}

}  // namespace

void InitLibvirt(const LibvirtOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] {
        virInitialize();
        InstallErrorHandler();
        startEventLoop();
    });
    std::lock_guard lock(g_mutex);
    g_options = options;
    g_conn.reset();
}

Result<Connection> GetLibvirtConn() {
    std::lock_guard lock(g_mutex);
    if (g_conn) {
        if (virConnectIsAlive(g_conn.get()) == 1) return g_conn;
        log::Write("libvirt 连接已失效，准备重连...");
        g_conn.reset();
    }
    log::Write("正在建立新的 libvirt 持久化连接...");
    virConnectPtr p = virConnectOpen(g_options.uri.c_str());
    if (!p) return Fail("无法连接到底层虚拟化服务", ErrorKind::Unavailable);
    g_conn = Connection(p);
    return g_conn;
}

void CloseLibvirtConn() {
    std::lock_guard lock(g_mutex);
    if (!g_conn) return;
    log::Write("正在关闭 libvirt 持久化连接...");
    if (g_conn.close() < 0) log::Printf("关闭 libvirt 连接失败: {}", LastError().text());
}

Result<std::string> PeerUri(const std::string& address, const std::string& user, const std::string& knownHosts) {
    if (!validHost(address)) return Fail("目标机地址无效: " + address, ErrorKind::Invalid);
    if (user.empty()) return Fail("目标机用户名不能为空", ErrorKind::Invalid);
    // An IPv6 literal needs brackets in a URI authority.
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    std::string uri = "qemu+libssh://" + percentEncode(user) + "@" + host + "/system?sshauth=password";
    if (!knownHosts.empty()) uri += "&known_hosts=" + percentEncode(knownHosts);
    return uri;
}

Result<Connection> GetConnWithPass(const std::string& address, const std::string& user, const std::string& password) {
    std::string knownHosts;
    {
        std::lock_guard lock(g_mutex);
        knownHosts = g_options.knownHosts;
    }
    auto uri = PeerUri(address, user, knownHosts);
    if (!uri) return Fail(uri.error().wrap("无法通过密码连接到目标机: "));
    PassCreds creds{&user, &password};
    int types[] = {VIR_CRED_AUTHNAME, VIR_CRED_PASSPHRASE};
    virConnectAuth auth{types, 2, authCallback, &creds};
    virConnectPtr p = virConnectOpenAuth(uri->c_str(), &auth, 0);
    if (!p) return Fail(LastError().wrap("无法通过密码连接到目标机: "));
    return Connection(p);
}

}  // namespace vantrel::libvirt
