#pragma once
// Device fragments of the disk hot-plug operations. Every value is written
// through the XML library (escaped for its place); values holding
// characters XML cannot carry are refused.

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::vmxml {

// A qcow2 file as virtio disk `dev`.
Result<std::string> GenerateLocalDiskXml(const std::string& path, const std::string& dev);

// The network-disk element of an RBD image for device `dev`: user admin,
// the key from the libvirt secret `secretUuid`, one host per monitor entry
// ("host" gets port 6789, "host:port" its port, an entry with more than one
// colon is skipped), raw, no cache, native I/O, discard unmap.
Result<std::string> GenerateCephDiskXml(const std::string& secretUuid, const std::string& rbdName,
                                        const std::vector<std::string>& monitors, const std::string& dev);

// The detach fragments: a disk by its target, an RBD disk by image and target.
Result<std::string> LocalDetachXml(const std::string& dev);
Result<std::string> CephDetachXml(const std::string& rbdName, const std::string& dev);

}  // namespace vantrel::vmxml
