#pragma once
// Rescue mode in a domain document, edited with the XML library.
//
// A guest is in rescue mode when its definition has a disk with target vdz
// (boot order 1), vda carries boot order 2 and the os section has no "hd"
// boot entry. Entering adds exactly these three changes and leaving takes
// exactly them away, so that a definition that went in and out is the one
// it was; everything else in the document (the console password among it)
// is kept as it is.

#include <string>

#include "core/error.h"
#include "model/disk_requests.h"

namespace vantrel::vmxml {

inline constexpr const char* kRescueTarget = "vdz";

// What the rescue operations check in a document before they act.
struct RescueView {
    bool hasDisk = false;      // any disk element (CD-ROMs included)
    bool hasVda = false;       // a disk with target vda
    bool inRescue = false;     // a disk with target vdz
    std::string vdzSource;     // its file, or its RBD image name
    bool vdzCeph = false;      // an RBD network disk
    bool osBootOnlyHd = false; // the os boot list is "hd" entries only (at least one)
    bool deviceBoot = false;   // some device carries its own boot order
};
Result<RescueView> ReadRescueView(const std::string& document);

// The document with the rescue disk element `rescueDisk` (target vdz; a
// boot order 1 is added) inserted after the first disk element, a boot
// order 2 on vda (when there is a vda) and the os-level "hd" boot entries
// removed. Failure: the parser's description.
Result<std::string> AddRescueDisk(const std::string& document, const std::string& rescueDisk);

// The document without its vdz disk and without vda's boot order, with an
// os boot entry "hd" appended when none is there.
Result<std::string> RemoveRescueDisk(const std::string& document);

// Whether vdz of `view` is the rescue disk `disk` (same kind; the same
// path or image name).
bool IsRescueDisk(const RescueView& view, const model::BaseDisk& disk);

}  // namespace vantrel::vmxml
