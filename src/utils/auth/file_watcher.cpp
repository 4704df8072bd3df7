#include "utils/auth/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include "core/log.h"

namespace vantrel::auth {
namespace fs = std::filesystem;

namespace {

// The directory: the file created, written in full, or renamed in; and the
// directory itself deleted or renamed away.
constexpr uint32_t kDirMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The parent: an entry created or renamed in (the directory coming back),
// and the parent itself deleted or renamed away.
constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A watch no longer covers the path it was added for.
constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr int kRetryMs = 1000;

// Absolute and lexically normal, without a trailing separator.
fs::path normalDirectory(fs::path dir) {
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    fs::path p = (ec ? dir : abs).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

}  // namespace

FileWatcher::FileWatcher(std::string file, std::function<void()> on_change)
    : file_(fs::path(file).lexically_normal()), on_change_(std::move(on_change)) {
    name_ = file_.filename().string();
    const fs::path dir = normalDirectory(file_.parent_path());
    dir_ = dir.string();
    if (dir.has_relative_path()) {
        parent_ = dir.parent_path().string();
        dir_name_ = dir.filename().string();
    }
}

FileWatcher::~FileWatcher() { Stop(); }

Status FileWatcher::Start() {
    if (thread_.joinable()) return {};
    inotify_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_) return Failf("无法创建文件监听器: {}", std::strerror(errno));
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) {
        const int e = errno;
        inotify_.reset();
        return Failf("无法创建文件监听器: {}", std::strerror(e));
    }
    dir_wd_ = ::inotify_add_watch(inotify_.get(), dir_.c_str(), kDirMask);
    if (dir_wd_ < 0) {
        const int e = errno;
        Stop();
        return Failf("无法监听目录 {}: {}", dir_, std::strerror(e));
    }
    // Without the parent's watch the loop falls back to retrying.
    if (!parent_.empty()) parent_wd_ = ::inotify_add_watch(inotify_.get(), parent_.c_str(), kParentMask);
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
        Stop();
        return Failf("无法创建文件监听器: {}", e.what());
    }
    return {};
}

void FileWatcher::Stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    inotify_.reset();
    stop_.reset();
    dir_wd_ = parent_wd_ = -1;
}

void FileWatcher::drop(int& wd) {
    // A watch on a renamed directory follows it to its new place; one on a
    // deleted directory is already gone (and removing it again is harmless).
    if (wd >= 0) ::inotify_rm_watch(inotify_.get(), wd);
    wd = -1;
}

bool FileWatcher::rearm() {
    if (!parent_.empty()) {
        const int wd = ::inotify_add_watch(inotify_.get(), parent_.c_str(), kParentMask);
        if (wd >= 0 && wd != parent_wd_) {
            drop(parent_wd_);
            parent_wd_ = wd;
        }
    }
    // Adding a watch on the same directory again returns the same
    // descriptor: only a different one means a different directory.
    const int wd = ::inotify_add_watch(inotify_.get(), dir_.c_str(), kDirMask);
    if (wd < 0 || wd == dir_wd_) return false;
    drop(dir_wd_);
    dir_wd_ = wd;
    log::Printf("已重新监听目录 {}", dir_);
    return true;
}

void FileWatcher::loop() {
    alignas(inotify_event) char buf[8192];
    while (true) {
        const bool disarmed = dir_wd_ < 0 || (!parent_.empty() && parent_wd_ < 0);
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, disarmed ? kRetryMs : -1) < 0) {
            if (errno != EINTR) log::Printf("文件监听器异常: {}", std::strerror(errno));
            continue;
        }
        if (fds[1].revents) return;

        bool changed = false;
        bool rearm_now = disarmed;
        ssize_t len = 0;
        if (fds[0].revents & POLLIN) {
            len = ::read(inotify_.get(), buf, sizeof buf);
            if (len < 0 && errno != EAGAIN && errno != EINTR) log::Printf("文件监听器异常: {}", std::strerror(errno));
        }
        for (const char* p = buf; p < buf + len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: look at everything again.
                log::Printf("文件监听器异常: {}", "事件队列溢出");
                changed = rearm_now = true;
            } else if (ev->wd == dir_wd_) {
                if (ev->mask & kGone) {
                    log::Printf(
                        "⚠️ 监听的目录 {} 已被删除或移走，将在其重新出现后继续监听", dir_);
                    drop(dir_wd_);
                    rearm_now = true;
                } else if (name == name_) {
                    changed = true;
                }
            } else if (ev->wd == parent_wd_) {
                if (ev->mask & kGone) {
                    drop(parent_wd_);
                    rearm_now = true;
                } else if (name == dir_name_) {
                    rearm_now = true;
                }
            }
        }
        // A directory that came back is read again if the file is there; if
        // not, its creation is reported by the new watch.
        std::error_code ec;
        if (rearm_now && rearm() && fs::exists(file_, ec)) changed = true;
        if (!changed) continue;
        try {
            on_change_();
        } catch (const std::exception& e) {
            log::Printf("文件监听器异常: {}", e.what());
        }
    }
}

}  // namespace vantrel::auth
