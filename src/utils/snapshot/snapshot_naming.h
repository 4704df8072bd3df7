#pragma once
// The file naming of snapshots, shared by creation, deletion, chain repair
// and rollback.
//
// A local disk's raw name is its file's base name without the extension
// (from the last "."); its stem is the raw name up to the first "@"; its
// physical snapshot name the text after the first "@" (up to a second "@").
// Taking snapshot S makes "<dir>/<stem>@S.qcow2" the disk's active file; a
// running guest's memory goes to "<dir>/<guest up to @>@S.mem" beside its
// first local disk; a Ceph disk gets the RBD snapshot "pool/image@S".

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vantrel::snapshot {

// "snap-<seconds since the epoch>".
std::string SnapshotNameAt(int64_t epochSeconds);

std::string DiskRawName(const std::string& path);
std::string DiskStem(const std::string& path);
std::string PhysicalSnapshotName(const std::string& path);

// "<dir of path>/<stem>@<snap>.qcow2".
std::string OverlayPath(const std::string& diskPath, const std::string& snap);
// "<dir>/<guest up to its first @>@<snap>.mem".
std::string MemoryImagePath(const std::string& dir, const std::string& guest, const std::string& snap);
// "pool/image@snap".
std::string RbdSnapName(const std::string& pool, const std::string& image, const std::string& snap);

// A value inside virsh's comma-separated option lists (--diskspec,
// --memspec): every "," doubled.
std::string EscapeOptionValue(const std::string& value);

// Guest and snapshot names of requests become parts of file names and
// program arguments: refused when empty or holding "/", a NUL byte, or a
// leading "-" or ".". `what` names the value in the error text.
Status CheckSnapshotRequestName(const std::string& value, const std::string& what);

}  // namespace vantrel::snapshot
