#pragma once
// Removal of a deleted guest's own directory.
//
// A directory is only removed when it is the guest's: its path (as given and
// as it really resolves) contains the guest name, and it really lies
// strictly inside a storage root. Even then it stays when it is "/", a
// protected directory (the guest root, directories of shared files) or a
// directory above one, or when it still holds a file that must survive
// (another guest's disk or backing file, shared media the guest had
// inserted).
// Removal never follows a symbolic link and never descends into another
// file system: a link inside the tree is removed as a link, and a link in
// place of the directory itself is removed without touching its target.

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::disk {

struct GuestDirPolicy {
    std::vector<std::string> protectedDirs;  // never removed, nor any directory above one
    std::vector<std::string> keptFiles;      // a directory holding one of these stays
    std::vector<std::string> roots;          // only directories strictly inside one of these go
};

enum class GuestDirOutcome {
    Removed,    // removed with everything in it (or already gone)
    NotOwned,   // its path does not contain the guest name
    Protected,  // "/", a protected directory or one above a protected directory
    Outside,    // not strictly inside a storage root; `detail` is where it really is
    Kept,       // holds a file that must survive; `detail` names it
    Failed,     // removal failed part-way; `detail` holds the error
};

struct GuestDirResult {
    GuestDirOutcome outcome = GuestDirOutcome::Failed;
    std::string detail;
};

// True when `dir` (made absolute and normalised) is "/", equal to one of
// `protectedDirs` or above one of them, compared both as written and with
// symbolic links resolved.
bool IsProtectedDirectory(const std::string& dir, const std::vector<std::string>& protectedDirs);

// Removes `dir` with everything in it under the rules above.
GuestDirResult RemoveGuestDirectory(const std::string& dir, const std::string& guest, const GuestDirPolicy& policy);

// The non-empty elements of a ":"-separated list of directories.
std::vector<std::string> SplitPathList(const std::string& list);

}  // namespace vantrel::disk
