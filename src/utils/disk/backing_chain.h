#pragma once
// Backing chains of qcow2 images, as qemu-img reads them (DiskTools).

#include <string>
#include <vector>

#include "core/error.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

// The files of `image`'s chain, the image itself first, from one
// `qemu-img info -U --output=json --backing-chain` run (-U: the image may be
// in use by a running guest). Failures: "读取 <image> 的后备链失败: <cause>".
Result<std::vector<std::string>> ReadBackingChain(const DiskTools& tools, const std::string& image);

// The backing file `image` itself names, as qemu-img resolves it ("" when
// none), from one `qemu-img info -U --output=json` run that opens only this
// image: a chain whose lower files are missing is still read one level at a
// time. Failures: "读取 <image> 的后备链失败: <cause>".
Result<std::string> ReadBackingFile(const DiskTools& tools, const std::string& image);

// Whether a regular file starts like an image format that can name a
// backing file (qcow2, QED, VMDK); raw disks and ISO media cannot, and
// reading them needs no qemu-img run. A file that cannot be read counts as
// one that can (the stricter answer).
bool MayNameBackingFile(const std::string& path);

// Checks the chain below a source image one level at a time, before
// qemu-img or a guest ever opens it: each backing file named must pass
// the tools' `Roots().SourceFile` (inside a root, a regular file, no link), so that a
// template cannot lead a copy or a guest to a host file, a device or a
// network block device. Chains deeper than 64 files, or looping, are
// refused. A source that does not exist at all is left to the program that
// would read it, which fails on it with its own words. `what` names the
// source in the error texts.
Status CheckSourceChain(const DiskTools& tools, const std::string& source, const std::string& what);

}  // namespace vantrel::disk
