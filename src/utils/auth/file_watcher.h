#pragma once
// Watches one file for changes through its directory, and keeps watching
// when the directory itself is removed, renamed away or replaced.

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/unique_fd.h"

namespace vantrel::auth {

// An inotify watch on the file's directory reports the file being created,
// written (on close after writing, so that a half-written file is not
// reported) or renamed into place. A second watch on the directory's parent
// notices the directory coming back after it was removed or renamed away;
// the directory watch is then added again and `on_change` runs, because the
// file may have changed meanwhile. While a watch cannot be added (the
// directory or its parent is missing) the loop retries every second.
//
// `on_change` runs on the watcher's thread, one call at a time.
class FileWatcher {
public:
    FileWatcher(std::string file, std::function<void()> on_change);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Starts the thread. Errors carry the start-up texts
    // ("无法创建文件监听器: ...", "无法监听目录 <dir>: ..."). Starting a
    // running watcher does nothing.
    Status Start();
    // Stops and joins the thread; the watcher can be started again.
    void Stop();

private:
    void loop();
    // Adds the watches on the parent and the directory again; true when the
    // directory watch now covers a different directory than before.
    bool rearm();
    void drop(int& wd);

    std::filesystem::path file_;
    std::string name_;      // the file's name in its directory
    std::string dir_;       // the directory, as watched
    std::string parent_;    // the directory's parent; empty for "/"
    std::string dir_name_;  // the directory's name in its parent
    std::function<void()> on_change_;

    UniqueFd inotify_;
    UniqueFd stop_;
    int dir_wd_ = -1;
    int parent_wd_ = -1;
    std::thread thread_;
};

}  // namespace vantrel::auth
