#pragma once
// Whole-file replacement for small configuration files that other processes
// (and our own watcher) read at any moment.

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::auth {

// Replaces the contents of `path` with `text` so that no reader and no crash
// ever sees half a file: the text goes into a temporary file beside it
// (TemporaryNameFor), created exclusively and never through a symbolic link,
// which is written, flushed to disk and renamed over `path`; then the
// directory is flushed so that the rename itself survives a crash.
//
// The file keeps its mode and, where the process may set it, its owner; a
// new file is readable and writable by its owner only. A leftover entry at
// the temporary name (a crashed earlier write, or a planted link) is removed,
// not followed. On any failure `path` is untouched, the temporary file is
// gone and no descriptor stays open.
Status ReplaceFileContents(const std::string& path, std::string_view text);

// The temporary name ReplaceFileContents writes through: "<path>.tmp".
std::string TemporaryNameFor(const std::string& path);

}  // namespace vantrel::auth
