#pragma once
// Finding one disk of a guest by the name a request gives.
//
// Only "disk" devices count (never the seed CD-ROM or other media), and a
// disk matches when the request names its whole source (file path,
// RBD image name or block device) or the whole last element of it:
// "data1" never picks "data10", "/image/kvm/a" never picks a file inside
// that directory. Two matching disks are refused, naming both.

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::vmxml {

struct DiskDevice {
    enum class Source { File, Network, Block };
    Source kind = Source::File;
    std::string source;    // file path, RBD image name (network) or device path
    std::string protocol;  // network disks: "rbd", ...
    std::string target;    // device name inside the guest (vda, ...)
};

// Every "disk" device with a source and a target, in document order.
// Failure: the parser's description of the fault.
Result<std::vector<DiskDevice>> ListDiskDevices(const std::string& domainXml);

// The one disk the name selects. None: "在虚拟机中未找到名为 %s 的挂载磁盘"
// (kind NotFound); two or more: "磁盘名 %s 匹配到多块磁盘: %s (%s), %s (%s)"
// (kind Conflict); a document that does not parse: "解析 XML 失败: %v".
Result<DiskDevice> FindDiskByName(const std::string& domainXml, const std::string& name);

// The disk whose network source is exactly `rbdName` (a partial name never
// matches). None: NotFound with an empty text for the caller to fill in.
Result<DiskDevice> FindNetworkDisk(const std::string& domainXml, const std::string& rbdName);

// Whether `target` is still a disk of the document (parse failures: false).
bool HasDiskTarget(const std::string& domainXml, const std::string& target);

}  // namespace vantrel::vmxml
