#pragma once
// Writing files the agent owns: whole-file replacement that no reader and no
// crash ever sees half done, and the directories they live in.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

struct WriteOptions {
    mode_t mode = 0600;  // mode of the file written (exactly this, whatever the umask)
    // An existing file keeps its own mode and, where the process may set it,
    // its owner (a configuration file an operator may have adjusted).
    bool keepExisting = false;
    // False: written in place, keeping the file's inode, for a file another
    // process holds open and reads again (a running guest's seed image).
    // Still never through a symbolic link.
    bool atomic = true;
    // False: an existing entry at the path is never replaced; the write
    // fails with EEXIST instead (a file another party may have made).
    bool replace = true;
};

// Replaces the contents of `path` with `data`. Atomically (the default): the data goes into a
// temporary file beside it (TemporaryNameFor), created exclusively and never
// through a symbolic link, which is written, flushed to disk and renamed over
// `path`; then the directory is flushed so that the rename itself survives a
// crash. A leftover entry at the temporary name (a crashed earlier write, or
// a planted link) is removed, not followed. The final name is never opened,
// so a symbolic link there is replaced, not written through. On any failure
// `path` is untouched, the temporary file is gone and no descriptor stays
// open. Error texts: "open|write|chmod|rename|fsync <path>: <cause>", with
// the errno kept.
// In place (atomic false): the file is opened without following a link,
// truncated, written, set to the mode and flushed.
Status WriteFile(const std::string& path, std::string_view data, WriteOptions options = {});

// The temporary name WriteFile writes through: "<path>.tmp".
std::string TemporaryNameFor(const std::string& path);

// mkdir -p: creates every missing directory of `dir` with exactly `mode`
// (whatever the umask); existing ones are left as they are. A component that
// exists and is not a directory is an error. Error text:
// "mkdir <path>: <cause>" (or "chmod ..."), with the errno kept.
Status MakeDirs(const std::string& dir, mode_t mode = 0755);

}  // namespace vantrel
