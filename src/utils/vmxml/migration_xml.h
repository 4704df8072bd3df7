#pragma once
// The domain document of a guest moving to a peer host, read and edited
// with the XML library.

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::vmxml {

// One disk element of a domain document.
struct GuestDiskSource {
    std::string device;  // "disk", "cdrom", ...
    std::string type;    // "file", "block", "network", ...
    std::string source;  // file or device path; the image name of a network disk
    std::string target;  // vda, ...
};

// Every disk element of `document` (CD-ROMs included), in document order.
// Failure: the parser's description.
Result<std::vector<GuestDiskSource>> ReadGuestDisks(const std::string& document);

// The document for the peer: every VNC graphics element with port "-1" and
// autoport "yes" (the peer chooses a free console port), and each file or
// block disk whose source is a key of `peerPaths` pointing at its value
// instead. Backing-chain elements are left alone. A key that matches no
// disk is an error ("XML 中找不到磁盘 <path>").
Result<std::string> RewriteForPeer(const std::string& document, const std::map<std::string, std::string>& peerPaths);

}  // namespace vantrel::vmxml
