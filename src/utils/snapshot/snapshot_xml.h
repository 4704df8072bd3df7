#pragma once
// What the snapshot operations read from libvirt's documents: the guest's
// disks (the domain document) and one snapshot's description.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <libvirt/libvirt.h>

#include "core/error.h"

namespace vantrel::snapshot {

// One disk device of a guest ("disk" devices only, in document order).
struct VMDisk {
    std::string Type;        // "file", "network", ...
    std::string TargetDev;   // vda, vdb, ...
    std::string SourcePath;  // file disks: the active file
    std::string SourceDir;   // file disks: its directory
    std::string CephPool;    // rbd disks named "pool/image": the pool
    std::string CephImage;   // ... and the image
};

// The disks of a domain document. A document that does not parse is an
// error with the parser's text.
Result<std::vector<VMDisk>> ParseSnapshotDisks(const std::string& domainXml);

// The disks of the guest's current document.
Result<std::vector<VMDisk>> parseVMDisks(virDomainPtr dom);

// One snapshot as its description tells it.
struct SnapshotXML {
    std::string name;
    std::string state;
    int64_t creationTime = 0;
    std::string parent;  // empty for the first
    // Target device -> the file that was the disk's active file when the
    // snapshot was taken (its state file): the disk sources of the domain
    // document embedded in the description.
    std::map<std::string, std::string> stateFiles;
    // The target devices of every disk the embedded domain has (files,
    // images and others).
    std::vector<std::string> diskTargets;
    // The memory image of a snapshot taken of a running guest (empty for a
    // disk-only one).
    std::string memoryFile;
};

Result<SnapshotXML> ParseSnapshotXml(const std::string& xml);

}  // namespace vantrel::snapshot
