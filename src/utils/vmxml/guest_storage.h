#pragma once
// What a guest's domain document says about its storage, as guest deletion
// reads it: every disk element in document order, classified, plus every
// backing file the document names.

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::vmxml {

struct StorageElement {
    enum class Kind {
        SeedIso,     // CD-ROM whose source file is named like a seed image (GuestLayout)
        OtherMedia,  // CD-ROM or floppy with some other file inserted
        LocalDisk,   // device "disk" with a file source
        CephDisk,    // device "disk" (or any) with an RBD network source
        Other,       // no media, block devices, other protocols
    };
    Kind kind = Kind::Other;
    std::string source;  // file path, or the RBD image name (pool/image)
    std::string target;  // the target device (vda, hdd, ...)
};

struct GuestStorage {
    std::vector<StorageElement> elements;   // document order
    std::vector<std::string> backingFiles;  // file sources of <backingStore> chains
};

// Parses a domain document. Failure: the parser's description of the fault.
Result<GuestStorage> ParseGuestStorage(const std::string& domainXml);

}  // namespace vantrel::vmxml
