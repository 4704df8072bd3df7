#pragma once
// The configured Ceph cluster as the agent's Ceph clients see it: the rbd
// program with the cluster options in front, QEMU's "rbd:" names, and the
// checks made before an image is replaced or removed.

#include <string>
#include <vector>

#include "core/error.h"
#include "core/op_context.h"
#include "core/process.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

// Runs rbd (DiskTools) with "--conf", "--id" and "--keyring" from the
// configured CephClient (each only when set) before `args`, under the disk
// tools' time-out and output limit. Returns rbd's standard output. A run that could not start
// or did not succeed is an error carrying the process error and rbd's own
// message: "exit status 2: rbd: error opening image x: (2) No such file or directory".
Result<std::string> RunRbd(const DiskTools& tools, const std::vector<std::string>& args);
// The same, ended early (killed) when `ctx` ends: its deadline bounds the
// time-out and its stop request kills the run.
Result<std::string> RunRbd(const DiskTools& tools, const std::vector<std::string>& args, const OpContext* ctx);

// The run RunRbd makes, for a caller that wants the whole result (exit
// status and combined output) rather than RunRbd's error text.
ProcessOptions RbdProcess(const DiskTools& tools, const std::vector<std::string>& args, const OpContext* ctx);

// The pool of an image specification ("pool/image", "pool/namespace/image",
// or "image", which rbd looks up in the pool "rbd"); any "@snapshot" is not
// part of it.
std::string RbdPoolOf(const std::string& rbdName);

// Refuses an image outside the configured pools (any pool when none are
// configured): "拒绝操作 Ceph 镜像 <pool/image>: 存储池 <pool> 不在允许的存储池 [<pools>] 之内".
Status CheckCephPool(const DiskTools& tools, const std::string& rbdName);

// Refuses to remove or replace an image that is in use: one that has
// watchers (`rbd status`: a client, such as a guest on any host, has it
// open) or locks (`rbd lock ls`). `action` names what was refused ("删除",
// "覆盖"). When either cannot be read the image is not shown to be free and
// the answer is a refusal too.
Status CheckImageIdle(const DiskTools& tools, const std::string& rbdName, const std::string& action);

// One snapshot of an image, as `rbd snap ls --all` lists it (the trash
// namespace included: a snapshot removed while a clone still needs it waits
// there).
struct RbdSnapshot {
    std::string name;
    bool isProtected = false;
    bool trash = false;
};
Result<std::vector<RbdSnapshot>> ListRbdSnapshots(const DiskTools& tools, const std::string& rbdName);

// The clones of any snapshot of the image, those in the trash included
// (`rbd children --all`), as "pool/image" each.
Result<std::vector<std::string>> ListRbdClones(const DiskTools& tools, const std::string& rbdName);

// Refuses to remove an image, or to touch its snapshots, while a clone
// needs one of them: "拒绝<action> Ceph 镜像 <image>: 它是克隆 <clones> 的父镜像".
// When the clones cannot be read the answer is a refusal too.
Status CheckNoClones(const DiskTools& tools, const std::string& rbdName, const std::string& action);

// QEMU's name of an image of the configured cluster, for qemu-img and the
// like: "rbd:<pool/image>:conf=<file>[:id=<user>][:keyring=<file>]". In that
// string ":" ends a value and "@" starts a snapshot, so a specification or
// setting that holds ":" or "\", or "@" outside the specification's one
// snapshot, is refused rather than misread.
Result<std::string> QemuRbdName(const CephClient& ceph, const std::string& rbdName);

}  // namespace vantrel::disk
