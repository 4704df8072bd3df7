#pragma once
// What the image store derives from a request's values: the download URL,
// the local and RBD names, the speed text; and the checks that keep every
// value a plain value where a program or a URL takes it.

#include <string>

#include "core/error.h"

namespace vantrel::image {

// A file name of the image server that is also the local file name: not
// empty, not "." or "..", no "/", "\", NUL or control characters, no
// leading "-" (qemu-img, rbd and cp would read it as an option).
Status CheckImageName(const std::string& name);

// A Ceph pool or image name as qemu ("rbd:pool/image:conf=...") and rbd take
// it: not empty, none of ":", "@", "/", "\", blanks or control characters,
// no leading "-". `what` names the value in the error text.
Status CheckCephName(const std::string& name, const std::string& what);

// The image server: an absolute http(s) URL, or a bare host (a DNS name or
// IPv4 address of letters, digits, "." and "-", or an IPv6 address in
// brackets).
Status CheckTarget(const std::string& target);

// The digest a download must have, as aria2's "checksum" option takes it:
// "sha-256=<64 lowercase hexadecimal characters>". Upper-case digits are
// taken; anything but 64 hexadecimal characters is refused.
Result<std::string> Sha256Checksum(const std::string& digest);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9
// "-" "." "_" "~").
std::string PercentEncode(const std::string& text);

// The download URL: `target` unchanged when it begins with "http", else
// "http://<target>:<port>"; a "/" unless it already ends with one; then the
// percent-encoded image name.
std::string BuildImageUrl(const std::string& target, const std::string& imageName, int port = 4432);

// The name of the RBD image: the image name up to its last "." (the whole
// name when it has none), in the pool: "<pool>/<stem>".
std::string RbdImageName(const std::string& pool, const std::string& imageName);

// The name without its extension (the part before the last ".").
std::string ImageStem(const std::string& imageName);

// aria2's speed in bytes per second as text with two decimals and a unit
// of B, KB, MB or GB: "1536" gives "1.50 KB/s"; text that is no number
// counts as 0.
std::string formatBytes(const std::string& bytesPerSecond);

}  // namespace vantrel::image
