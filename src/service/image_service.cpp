/*
 * Fetches disk images through an aria2 daemon, stores them as local files or Ceph RBD images, and
 * later deletes them or reports whether they exist. A download request is checked in the calling
 * thread and then becomes an executor task that waits for a worker permit. The task has aria2
 * write a hidden temporary file, copies its progress into the task record while polling, inspects
 * the finished file, and then renames it into place or converts it into the pool. Deleting and
 * checking run directly within the call, with an optional operation context that can end them
 * early. Shutdown stops running tasks through a shared stop source and waits until they have let
 * go of the service.
 */
#include "service/image_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/file_write.h"
#include "core/log.h"
#include "core/process.h"
#include "core/process_text.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/guest_file_use.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/rbd_tool.h"
#include "utils/image/image_names.h"

namespace vantrel::service {
namespace {

using nlohmann::json;

// Phases saved in the task record. A local download stays at the first one to its end, since the
// other two are set on the Ceph path alone.
constexpr const char* kPhaseDownloading = "downloading";
constexpr const char* kPhaseImporting = "importing_to_ceph";
constexpr const char* kPhaseSuccess = "success";

// Runs the aria2 call's "GID ... is not found" text: the daemon no longer
// knows the download (it was restarted, or the result purged).
bool gidUnknown(const std::string& text) {
    // aria2RPC passes on the daemon's message as bare text, so the text is what there is to test.
    // Both fragments must match: a mere connection failure has to stay distinguishable, because
    // pollDownload retries that but gives up on an unknown GID.
    return text.find("GID") != std::string::npos && text.find("is not found") != std::string::npos;
}

// "/data" and "/data/" both give "/data/a.img" for "a.img". An empty directory would give "/a.img"
// in the root, which is why checkNames refuses an empty save directory for local images.
std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The hidden file aria2 writes a task's download into, beside the target.
std::string tempName(const std::string& imageName, const std::string& taskId) {
    // For image "a.qcow2" and task "7" this gives ".a.qcow2.7.part". The task ID keeps two
    // downloads of the same image from sharing a file.
    return "." + imageName + "." + taskId + ".part";
}

// aria2 sends its numbers as decimal strings. Empty text, trailing characters ("12x") and values
// too large for the type all give 0, which the callers treat as an unknown length.
uint64_t toCount(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0) return 0;
    return v;
}

// Since other types are refused here, code that runs after this check may treat "not local" as
// Ceph, as DeleteImage and CheckImageExist do.
Status checkType(const std::string& type) {
    if (type != model::kImageLocal && type != model::kImageCeph) return Failf("未知的存储类型: {}", type);
    return {};
}

// The names of a request, checked: a plain file name, and for Ceph a pool
// and an image stem that qemu and rbd take as plain names.
Status checkNames(const std::string& imageName, const std::string& saveDir, const std::string& type) {
    // The type goes first because it decides what saveDir means: a pool name for Ceph, a directory
    // otherwise.
    if (auto st = checkType(type); !st) return st;
    if (auto st = image::CheckImageName(imageName); !st) return st;
    if (type == model::kImageCeph) {
        if (auto st = image::CheckCephName(saveDir, "存储池名称"); !st) return st;
        if (auto st = image::CheckCephName(image::ImageStem(imageName), "Ceph镜像名称"); !st) return st;
    } else if (saveDir.empty()) {
        return Fail("存储目录不能为空");
    }
    return {};
}

// The combined output of a run as it goes into an error text: white space
// around it trimmed, its last 2000 bytes at most.
std::string outputText(const ProcessResult& r) {
    constexpr size_t kLimit = 2000;
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::string all = r.combined();
    const auto first = all.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    // Cannot miss: a non-space character was found above, so the search from the end finds one
    // too. The view points into `all`, so it has to be copied before returning.
    std::string_view text(all.data() + first, all.find_last_not_of(kSpace) - first + 1);
    if (text.size() <= kLimit) return std::string(text);
    // Keeps the tail, where a tool's final error usually stands. The cut may fall inside a UTF-8
    // character, so leading continuation bytes (10xxxxxx) are dropped as well. Of 2500 bytes the
    // first 500 go, and "..." marks the cut.
    text.remove_prefix(text.size() - kLimit);
    while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
    return "..." + std::string(text);
}

// A program run of the image store: under the disk tools' time-out and the
// operation's deadline, killed with its process group when the operation
// ends. `out` gets the combined output; the error is the run's own
// ("exit status 2", a time-out, or the operation's end).
Status runTool(const disk::DiskTools& tools, ProcessOptions opts, const OpContext* ctx, std::string* out) {
    const auto& p = tools.Programs();
    // Whatever limits the caller put into opts are overwritten here; argv and the other settings
    // are kept.
    opts.timeout = p.timeout;
    opts.outputLimit = p.outputLimit;
    if (ctx) {
        // The shorter limit wins: with a 60 s tool time-out and 20 s left for the operation, the
        // program gets 20 s.
        opts.timeout = std::min<std::chrono::milliseconds>(opts.timeout, ctx->Remaining());
        opts.stop = ctx->Stop();
    }
    auto r = RunProcess(opts);
    if (!r) return Fail(r.error());
    // Filled before the exit status is looked at, so that callers can quote the output of a failed
    // run. If RunProcess itself returns an error, `out` is left as it was.
    if (out) *out = outputText(*r);
    if (!r->ok()) {
        // A run cut short by the operation reports the operation's own reason. If the tool's
        // time-out struck first, the context has not ended and the process error below is used
        // instead.
        if (ctx && (r->cancelled || r->timedOut))
            if (auto ended = ctx->Ended()) return Fail(*ended);
        return Fail(ProcessErrorText(*r, p.timeout));
    }
    return {};
}

Status runTool(const disk::DiskTools& tools, const std::string& program, std::vector<std::string> args,
               const OpContext* ctx, std::string* out) {
    ProcessOptions opts;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    return runTool(tools, std::move(opts), ctx, out);
}

// rbd with the configured cluster options, as runTool runs programs.
Status runRbd(const disk::DiskTools& tools, const std::vector<std::string>& args, const OpContext* ctx,
              std::string* out) {
    return runTool(tools, disk::RbdProcess(tools, args, ctx), ctx, out);
}

// aria2's message, or for the errors it reports without one, what its
// code means (a checksum mismatch says nothing but "32").
std::string aria2ErrorText(const Aria2Status& st) {
    if (!st.ErrorMessage.empty()) return st.ErrorMessage;
    if (st.ErrorCode == "32") return "下载文件的校验和与请求的 sha256 不符 (aria2 错误码 32)";
    return "aria2 错误码 " + (st.ErrorCode.empty() ? std::string("未知") : st.ErrorCode);
}

// What rbd says about an image that is not there.
bool rbdImageMissing(const std::string& output) {
    // A failed "rbd info" can mean a missing image or an unreachable cluster, and the text tells
    // them apart. Output that matches neither phrase must stay an error, because reading it as
    // "missing" would let an import go ahead.
    return output.find("No such file or directory") != std::string::npos ||
           output.find("error opening image") != std::string::npos;
}

// Refuses an image that would make qemu read another host file: a backing
// file, an external data file, or a VMDK extent elsewhere.
Status checkSelfContained(const json& info, const std::string& file) {
    // The mere presence of a key is enough to refuse the image; its value just goes into the
    // message.
    for (const char* key : {"backing-filename", "full-backing-filename"})
        if (info.contains(key)) return Failf("镜像 {} 引用了后备文件 {}，拒绝使用", file, info[key].dump());
    const json* data = nullptr;
    // `data` stays null for formats that report no details of their own, and then there is nothing
    // further to check.
    if (auto fs = info.find("format-specific"); fs != info.end() && fs->is_object())
        if (auto d = fs->find("data"); d != fs->end() && d->is_object()) data = &*d;
    if (data) {
        if (data->contains("data-file")) return Failf("镜像 {} 引用了外部数据文件，拒绝使用", file);
        // An extent list may name the image itself, as a single-file VMDK does, so each name is
        // compared with the file name qemu-img reported. For "/d/a.vmdk" an extent "/d/a.vmdk"
        // passes and "/d/b.vmdk" is refused.
        if (auto ex = data->find("extents"); ex != data->end() && ex->is_array())
            for (const auto& e : *ex)
                if (e.is_object() && e.contains("filename") && e["filename"] != info.value("filename", json()))
                    return Failf("镜像 {} 引用了其他文件 {}，拒绝使用", file, e["filename"].dump());
    }
    return {};
}

}  // namespace

// aria2_ and workers_ are built from options_, not from the moved-from parameter, so options_ must
// be declared before them in the class. Connecting may take at most 5 s: an aria2Timeout of 30 s
// gives 5 s to connect and 30 s for the exchange, one of 2 s gives 2 s for both. Zero slots become
// one, since a semaphore without permits would let no download start. Replies are capped at 1 MiB.
ImageService::ImageService(GeneralService& general, const disk::DiskTools& disks, ImageOptions options)
    : general_(general),
      disks_(disks),
      options_(std::move(options)),
      aria2_(options_.aria2Url,
             http::ClientOptions{.timeouts = {.connect = std::min(options_.aria2Timeout,
                                                                  std::chrono::milliseconds(std::chrono::seconds(5))),
                                              .exchange = options_.aria2Timeout},
                                 .idleConnections = 2,
                                 .headers = {},
                                 .maxReplyBytes = 1 << 20}),
      workers_(options_.slots == 0 ? 1 : options_.slots) {}

// The order matters. The stop request reaches each running task through its stop callback, the
// notify wakes sleepers, and the final wait lasts until the holds captured by the task lambdas are
// gone, because those lambdas still use `this`.
ImageService::~ImageService() {
    stopping_.request_stop();
    {
        // Taking the mutex, though nothing is changed under it, ensures that a thread about to
        // sleep is either already waiting or will still see the stop; otherwise the notify could
        // fall between its check and its wait.
        std::lock_guard lock(sleepMutex_);
    }
    sleepCv_.notify_all();
    scope_.Wait();
}

// ---- aria2 ----

Result<json> ImageService::aria2RPC(const std::string& method, json params) {
    json all = json::array();
    // aria2 expects the secret as the first parameter, so the method's own parameters follow it:
    // [gid] is sent as ["token:...", gid]. `params` must therefore be an array.
    all.push_back("token:" + options_.aria2Secret);
    for (auto& p : params) all.push_back(std::move(p));
    json body{{"jsonrpc", "2.0"}, {"id", "agent"}, {"method", method}, {"params", std::move(all)}};
    auto req = http::Request::Json("POST", "", body);
    // Adding a download twice would fetch it twice: never resent.
    req.repeatable = method != "aria2.addUri";
    auto reply = aria2_.Send(req);
    if (!reply) return Failf("调用 aria2 {} 失败: {}", method, reply.error().text());
    // Parsed without exceptions: a reply that is not JSON, such as a proxy's error page, comes
    // back as discarded and is reported with its HTTP status.
    auto j = json::parse(reply->body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Failf("调用 aria2 {} 失败: 无法解析的回复 (HTTP {})", method, reply->status);
    // The daemon's own message is returned without a prefix, and gidUnknown later searches that
    // text. An "error" member that is null counts as no error.
    if (auto err = j.find("error"); err != j.end() && !err->is_null()) {
        if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
            return Fail((*err)["message"].get<std::string>());
        return Fail(err->dump());
    }
    auto result = j.find("result");
    if (result == j.end()) return Failf("调用 aria2 {} 失败: 回复中没有 result", method);
    return *result;
}

// aria2 takes a list of addresses for one file, hence the one-element array around the URL. The
// returned GID is the handle for every later call about this download. With overwriting and
// renaming both off, an existing file of that name ends the download with an error instead of
// producing a second name.
Result<std::string> ImageService::callAria2AddUri(const std::string& url, const std::string& dir,
                                                  const std::string& out, const std::string& checksum) {
    // A server answering with a torrent or a metalink must not make aria2
    // fetch whatever that names (other hosts, other files, peer-to-peer).
    json options{{"dir", dir},
                 {"out", out},
                 {"allow-overwrite", "false"},
                 {"auto-file-renaming", "false"},
                 {"follow-torrent", "false"},
                 {"follow-metalink", "false"}};
    // aria2 then verifies the file itself before reporting it complete; a mismatch arrives as
    // error code 32, which aria2ErrorText puts into words.
    if (!checksum.empty()) options["checksum"] = checksum;
    auto r = aria2RPC("aria2.addUri", json::array({json::array({url}), options}));
    if (!r) return Fail(r.error());
    if (!r->is_string()) return Fail("aria2 返回的 GID 不是字符串");
    return r->get<std::string>();
}

// Asks for the listed keys only, which keeps the reply small. A field that is absent or not a
// string becomes an empty string, so a missing length ends up as 0 in toCount and a missing path
// fails in checkFinished.
Result<Aria2Status> ImageService::callAria2TellStatus(const std::string& gid) {
    auto r = aria2RPC("aria2.tellStatus",
                      json::array({gid, json::array({"gid", "status", "totalLength", "completedLength", "downloadSpeed",
                                                     "errorMessage", "errorCode", "files"})}));
    if (!r) return Fail(r.error());
    if (!r->is_object()) return Fail("aria2 返回的状态不是对象");
    auto text = [&](const char* key) {
        auto it = r->find(key);
        return it != r->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Filled by position, so the order must follow the members of Aria2Status. The last one, the
    // path, is set below if there is one.
    Aria2Status st{text("gid"),           text("status"),       text("totalLength"),
                   text("completedLength"), text("downloadSpeed"), text("errorMessage"),
                   text("errorCode"),       {}};
    if (auto files = r->find("files"); files != r->end() && files->is_array() && !files->empty()) {
        // A plain download from one address has a single file, so the first entry is the one
        // wanted.
        const auto& f = (*files)[0];
        if (f.is_object() && f.contains("path") && f["path"].is_string()) st.Path = f["path"].get<std::string>();
    }
    return st;
}

// ---- downloads ----

Result<std::string> ImageService::DownloadImageAsync(const model::DownloadImageReq& req) {
    // Refusing a bad request here gives the caller the error at once, before a task record exists.
    if (auto st = checkNames(req.ImageName, req.SaveDir, req.Type); !st) return Fail(st.error());
    if (auto st = image::CheckTarget(req.TargetIP); !st) return Fail(st.error());
    if (!req.Sha256.empty())
        if (auto sum = image::Sha256Checksum(req.Sha256); !sum) return Fail(sum.error());
    // An image already there is refused now: aria2 would only save the
    // download under another name and call it complete.
    if (req.Type == model::kImageLocal) {
        // Checks the place early but reserves nothing; the routine checks it again, and the final
        // rename still refuses to replace a file.
        auto where = disks_.Roots().NewFile(joinPath(req.SaveDir, req.ImageName), "镜像文件路径");
        if (!where) return Fail(where.error());
    } else {
        const std::string rbdName = image::RbdImageName(req.SaveDir, req.ImageName);
        if (auto st = disk::CheckCephPool(disks_, rbdName); !st) return Fail(st.error());
        // Without a context this query is bounded by the disk tools' time-out alone.
        auto exists = cephImageExists(rbdName, nullptr);
        if (!exists) return Fail(exists.error());
        if (*exists) return Failf("Ceph镜像已存在: {}", rbdName);
    }

    // The executor slot is reserved before the record is saved, so a refused reservation leaves no
    // pending task behind that would never run.
    auto ticket = general_.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::ImageTaskInfo task(*id, model::kTaskPending, general_.Now());
    task.Percentage = 0;
    task.DownloadSpeed = "0 B/s";
    // Saved before submission, so the ID returned to the caller can already be looked up and the
    // worker's later updates are not overwritten by the pending state.
    general_.SaveTask(task.TaskID, task);
    log::Printf("镜像下载任务已受理, TaskID: {}", task.TaskID);

    auto onThrow = general_.FailOnThrow(task, "镜像下载时发生内部错误: ");
    // The lambda owns copies of the task and the request, since the caller's request may be gone
    // when it runs. The captured hold makes the destructor wait for it, and the permit limits how
    // many downloads run at once.
    general_.Executor().SubmitGated(
        std::move(*ticket), workers_,
        [this, task, req, hold = scope_.Hold()](FifoSemaphore::Permit permit) mutable {
            // Reached only with a permit in hand, so a task waiting for its turn stays pending.
            task.Status = model::kTaskRunning;
            general_.SaveTask(task.TaskID, task);

            // The task's own end: its deadline, its cancel handle, and the
            // service going away.
            std::stop_source cancel;
            // Copies of a stop_source share one state, so service shutdown and the registered
            // cancel handle both end the same context.
            std::stop_callback onStopping(stopping_.get_token(), [&cancel] { cancel.request_stop(); });
            cancels_.Add(task.TaskID, [cancel]() mutable { cancel.request_stop(); });
            // The deadline starts here; time spent queueing for a permit does not count against
            // it.
            OpContext ctx(cancel.get_token(), OpContext::Clock::now() + options_.deadline);

            Status st;
            // An exception becomes an ordinary failure, so the code below still stores the final
            // state, removes the cancel handle and releases the permit.
            try {
                st = executeDownloadRoutine(ctx, task, req);
            } catch (const std::exception& ex) {
                st = Failf("镜像下载时发生内部错误: {}", ex.what());
            }
            if (!st) {
                log::Printf("任务 [{}] 失败: {}", task.TaskID, st.error().text());
                task.Status = model::kTaskFailed;
                task.ErrorMsg = st.error().text();
            } else {
                log::Printf("任务 [{}] 下载成功！", task.TaskID);
                task.Status = model::kTaskSuccess;
                task.Percentage = 100;
            }
            task.DownloadSpeed = "0 B/s";
            // The final state is stored before the permit is released, so this record is settled
            // by the time the permit lets another download in.
            general_.SaveTask(task.TaskID, task);
            cancels_.Remove(task.TaskID);
            permit.Release();
        },
        std::move(onThrow));
    return *id;
}

// Does the work of one task. Once aria2 has accepted the download, each failure path goes through
// abandonDownload, with the GID while the daemon may still be writing and with an empty one after
// that.
Status ImageService::executeDownloadRoutine(const OpContext& ctx, model::ImageTaskInfo& task,
                                            const model::DownloadImageReq& req) {
    const bool ceph = req.Type == model::kImageCeph;
    // For Ceph, SaveDir is a pool name and not a path, so the file is first staged locally.
    const std::string dir = ceph ? options_.stagingDir : req.SaveDir;
    if (ceph) {
        if (auto st = prepareStagingDir(); !st) return Fail(st.error().wrap("创建存储目录失败: "));
    } else {
        // Through the roots again: the directory may have changed since
        // the request was accepted.
        auto where = disks_.Roots().NewFile(joinPath(dir, req.ImageName), "镜像文件路径");
        if (!where) return Fail(where.error());
        // Comes after the path check, so a refused path leaves no new directories behind.
        if (auto st = MakeDirs(dir, 0755); !st) return Fail(st.error().wrap("创建存储目录失败: "));
    }

    // A local download keeps its temporary file in the target's directory, which lets the rename
    // below move it without copying.
    const std::string out = tempName(req.ImageName, task.TaskID);
    const std::string temp = joinPath(dir, out);
    const std::string url = image::BuildImageUrl(req.TargetIP, req.ImageName, options_.serverPort);
    std::string checksum;
    if (!req.Sha256.empty()) {
        auto sum = image::Sha256Checksum(req.Sha256);
        if (!sum) return Fail(sum.error());
        checksum = *sum;
    }
    auto gid = callAria2AddUri(url, dir, out, checksum);
    if (!gid) return Fail(gid.error().wrap("触发Aria2失败: "));

    task.Phase = kPhaseDownloading;
    general_.SaveTask(task.TaskID, task);

    if (auto st = pollDownload(ctx, task, *gid); !st) {
        abandonDownload(*gid, temp);
        return st;
    }
    // Complete: aria2 is done with the file.
    auto st = callAria2TellStatus(*gid);
    Status finished = st ? checkFinished(ctx, *st, temp, ceph) : Fail(st.error().wrap("读取下载结果失败: "));
    // Must follow the status query: once the result is purged, aria2 no longer knows the GID. Its
    // own outcome is ignored, as a leftover result does not affect the image.
    aria2RPC("aria2.removeDownloadResult", json::array({*gid}));
    if (!finished) {
        abandonDownload({}, temp);
        return finished;
    }

    if (!ceph) {
        const std::string target = joinPath(req.SaveDir, req.ImageName);
        // RENAME_NOREPLACE makes the check and the move one atomic step, so a file that appeared
        // under the target name during the download is kept and this task fails with EEXIST.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            // Saved first, because the calls made by the clean-up can change errno.
            int err = errno;
            abandonDownload({}, temp);
            if (err == EEXIST) return Failf("镜像文件已存在: {}", target);
            return FailErrno(err, "保存镜像文件 {} 失败", target);
        }
        return {};
    }

    const std::string rbdName = image::RbdImageName(req.SaveDir, req.ImageName);
    log::Printf("任务 [{}] 下载完毕，开始导入 Ceph 池: [{}]", task.TaskID, req.SaveDir);
    task.Phase = kPhaseImporting;
    general_.SaveTask(task.TaskID, task);
    // On success the import removes the staged file itself; on failure it leaves it, and the
    // clean-up here takes it away.
    if (auto imp = handleCephImport(ctx, temp, rbdName); !imp) {
        abandonDownload({}, temp);
        return Fail(imp.error().wrap("Ceph导入失败: "));
    }
    task.Phase = kPhaseSuccess;
    general_.SaveTask(task.TaskID, task);
    return {};
}

// Returns success only when aria2 reports "complete". States such as "waiting" or "paused" just
// keep the loop going until the context ends, and a cancel, a deadline and a shutdown all give the
// same final message.
Status ImageService::pollDownload(const OpContext& ctx, model::ImageTaskInfo& task, const std::string& gid) {
    while (!ctx.Ended()) {
        // Waits before asking, so the first status is read one interval after the start. The
        // context is tested again afterwards to avoid a needless call once the wait was cut short.
        waitPoll(ctx);
        if (ctx.Ended()) break;
        auto st = callAria2TellStatus(gid);
        if (!st) {
            // aria2 forgot the download (restarted): it will never end.
            if (gidUnknown(st.error().text())) return Failf("任务被底层移除: {}", st.error().text());
            continue;  // a single failed poll is skipped
        }
        const uint64_t total = toCount(st->TotalLength);
        const uint64_t done = toCount(st->CompletedLength);
        // The total is 0 while the length is unknown, and the test avoids dividing by it. With 300
        // of 1200 bytes done the result is 25.
        task.Percentage = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0;
        task.DownloadSpeed = image::formatBytes(st->DownloadSpeed);
        general_.SaveTask(task.TaskID, task);

        if (st->Status == "removed") return Fail("任务被底层移除");
        if (st->Status == "error") return Failf("底层错误: {}", aria2ErrorText(*st));
        if (st->Status == "complete") return {};
    }
    return Fail("下载任务已超时或主动取消");
}

// Proves that the file about to be used is the one aria2 finished. Device and inode are compared,
// not path text, so a directory reached through a link still matches. The temporary name itself is
// read with lstat: a symbolic link there has its own inode and is refused.
Status ImageService::checkFinished(const OpContext& ctx, const Aria2Status& st, const std::string& temp, bool ceph) {
    struct stat reported {}, mine {};
    if (st.Path.empty() || ::stat(st.Path.c_str(), &reported) != 0 || ::lstat(temp.c_str(), &mine) != 0 ||
        reported.st_dev != mine.st_dev || reported.st_ino != mine.st_ino)
        return Failf("下载结果校验失败: aria2 报告的文件 {} 不是 {}", st.Path, temp);
    if (!S_ISREG(mine.st_mode)) return Failf("下载结果校验失败: {} 不是普通文件", temp);
    const uint64_t total = toCount(st.TotalLength);
    // The declared, the completed and the on-disk length must all agree. A total of 1000 with a
    // file of 900 bytes fails, and so does a total of 0, which also stands for a length that could
    // not be read.
    if (total == 0 || toCount(st.CompletedLength) != total || static_cast<uint64_t>(mine.st_size) != total)
        return Failf("下载结果校验失败: 文件长度 {} 与服务器声明的 {} 不符", mine.st_size, st.TotalLength);

    // What the image makes qemu open besides itself. A Ceph import takes
    // qcow2 images only (a raw file fails here, before the cluster).
    std::vector<std::string> args{"info", "--output=json"};
    // Naming the format stops qemu-img from guessing it from the content. For local images the
    // guess is wanted, as several formats are accepted.
    if (ceph) args.insert(args.end(), {"-f", "qcow2"});
    args.push_back(temp);
    std::string output;
    if (auto r = runTool(disks_, disks_.Programs().qemuImg, args, &ctx, &output); !r)
        return Failf("读取镜像信息失败: {}, 输出: {}", r.error().text(), output);
    auto info = json::parse(output, nullptr, false);
    if (info.is_discarded() || !info.is_object()) return Fail("读取镜像信息失败: qemu-img 输出无法解析");
    return checkSelfContained(info, temp);
}

// Takes no context because it must also run after the operation has ended. An empty GID means
// aria2 is already finished with the file, so only the files are removed.
void ImageService::abandonDownload(const std::string& gid, const std::string& temp) {
    if (!gid.empty()) {
        aria2RPC("aria2.forceRemove", json::array({gid}));
        // aria2 stops the download asynchronously: wait until it no longer
        // reports it active, so that nothing writes the file after it goes.
        for (int i = 0; i < 50; ++i) {
            // Up to 50 rounds with 100 ms pauses, so about 5 s plus the time of the calls. An
            // unknown GID counts as stopped, while other call errors are retried; after the last
            // round the clean-up goes on regardless.
            auto st = callAria2TellStatus(gid);
            if (!st) {
                if (gidUnknown(st.error().text())) break;
            } else if (st->Status != "active" && st->Status != "waiting" && st->Status != "paused") {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        aria2RPC("aria2.removeDownloadResult", json::array({gid}));
    }
    // aria2 keeps its control file beside the download as "<name>.aria2". Either file may not
    // exist, so ENOENT is not logged.
    for (const std::string& f : {temp, temp + ".aria2"})
        if (::unlink(f.c_str()) != 0 && errno != ENOENT)
            log::Printf("清理临时文件失败: {}: {}", f, std::strerror(errno));
}

// The predicate is always false, so a spurious wake-up does not cut the wait short: it ends by
// time or by the context's stop token. With 0.5 s left and a 2 s interval it lasts 0.5 s.
void ImageService::waitPoll(const OpContext& ctx) {
    auto wait = std::min<std::chrono::milliseconds>(options_.pollInterval, ctx.Remaining());
    std::unique_lock lock(sleepMutex_);
    sleepCv_.wait_for(lock, ctx.Stop(), wait, [] { return false; });
}

Status ImageService::prepareStagingDir() {
    if (auto st = MakeDirs(options_.stagingDir, 0755); !st) return st;
    struct stat s {};
    // lstat does not follow links, so a symbolic link in place of the directory fails the S_ISDIR
    // test below. Mode 0755 passes, 0775 does not.
    if (::lstat(options_.stagingDir.c_str(), &s) != 0) return FailErrno(errno, "stat {}", options_.stagingDir);
    // The staging directory may lie in a world-writable place: only a real
    // directory of our own that nobody else can write into is used.
    if (!S_ISDIR(s.st_mode) || s.st_uid != ::geteuid() || (s.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Failf("暂存目录 {} 不是本用户独占的目录", options_.stagingDir);
    return {};
}

// ---- Ceph ----

Result<bool> ImageService::cephImageExists(const std::string& rbdName, const OpContext* ctx) {
    std::string output;
    auto r = runRbd(disks_, {"info", rbdName}, ctx, &output);
    if (r) return true;
    // Has three outcomes: present, absent, or an error. "Absent" is not concluded once the
    // operation has ended, because the output of an interrupted run proves nothing.
    if (!(ctx && ctx->Ended()) && rbdImageMissing(output)) return false;
    return Failf("检查 Ceph 镜像状态异常: {}, 输出: {}", r.error().text(), output);
}

// Converts the staged file into a new image, then creates and protects snapshot "v1", the mark by
// which deleteCephImage recognises an imported image. removeMine may be called only after the
// existence check has passed, since it deletes whatever bears the name.
Status ImageService::handleCephImport(const OpContext& ctx, const std::string& staged, const std::string& rbdName) {
    if (auto st = disk::CheckCephPool(disks_, rbdName); !st) return st;
    auto target = disk::QemuRbdName(disks_.Ceph(), rbdName);
    if (!target) return Fail(target.error());
    // Never over an image that exists, and never removing one on failure
    // that this import did not make.
    auto exists = cephImageExists(rbdName, &ctx);
    if (!exists) return Fail(exists.error());
    if (*exists) return Failf("Ceph镜像已存在: {}", rbdName);

    // The order is forced by rbd: a protected snapshot cannot be purged, and an image with
    // snapshots cannot be removed. The first two results are ignored, because there may be no
    // snapshot yet.
    auto removeMine = [&] {
        // Clean-up runs even when the operation ended (no context).
        disk::RunRbd(disks_, {"snap", "unprotect", rbdName + "@v1"});
        disk::RunRbd(disks_, {"snap", "purge", rbdName});
        if (auto r = disk::RunRbd(disks_, {"rm", rbdName}); !r) {
            // "rm" also fails when the convert never created the image. A second look keeps that
            // case quiet and logs only if the image is still there or its state is unknown.
            auto again = cephImageExists(rbdName, nullptr);
            if (!again || *again) log::Printf("清理导入失败的 Ceph 镜像 {} 失败: {}", rbdName, r.error().text());
        }
    };

    std::string output;
    // The source format is fixed to qcow2, the same one checkFinished inspected the file as, so
    // both runs read it alike.
    if (auto st = runTool(disks_, disks_.Programs().qemuImg, {"convert", "-p", "-f", "qcow2", "-O", "raw", staged, *target},
                          &ctx, &output);
        !st) {
        // The image did not exist before the convert: whatever is there now
        // is its partial result.
        removeMine();
        return Failf("转换并导入失败: {}, 输出: {}", st.error().text(), output);
    }
    if (auto r = runRbd(disks_, {"snap", "create", rbdName + "@v1"}, &ctx, &output); !r) {
        removeMine();
        return Failf("创建快照失败: {}, 输出: {}", r.error().text(), output);
    }
    if (auto r = runRbd(disks_, {"snap", "protect", rbdName + "@v1"}, &ctx, &output); !r) {
        removeMine();
        return Failf("保护快照失败: {}, 输出: {}", r.error().text(), output);
    }
    // The image is complete and protected by now, so a staged file that cannot be removed is
    // logged and does not fail the task.
    if (::unlink(staged.c_str()) != 0)
        log::Printf("清理临时文件失败 (不影响任务成功): {}", ErrnoText(errno));
    return {};
}

// ---- delete and check ----

Status ImageService::DeleteImage(const model::DeleteImageReq& req, const OpContext* ctx) {
    if (auto st = checkNames(req.ImageName, req.SaveDir, req.Type); !st) return st;
    if (req.Type == model::kImageLocal) return deleteLocalImage(req);
    return deleteCephImage(req, ctx);
}

Status ImageService::deleteLocalImage(const model::DeleteImageReq& req) {
    const std::string path = joinPath(req.SaveDir, req.ImageName);
    auto where = disks_.Roots().Resolve(path, "镜像文件路径");
    if (!where) return Fail(where.error());
    if (!where->exists) return Failf("本地文件不存在: {}", path);
    if (S_ISDIR(where->mode)) return Fail("目标是一个目录，拒绝删除");
    // A file a guest uses as its disk or below it stays.
    auto use = disk::GuestFileUse::Collect(disks_);
    // If the files in use by guests cannot be determined, the deletion is refused; unknown use is
    // treated like use.
    if (!use) return Fail(use.error().wrap("删除本地文件失败: "));
    if (auto r = disk::CheckRemovable(disks_.Roots(), *use, path, "镜像文件 " + path); !r)
        return Fail(r.error().wrap("删除本地文件失败: "));
    if (::unlink(path.c_str()) != 0) return FailErrno(errno, "删除本地文件失败: remove {}", path);
    log::Printf("本地镜像已删除: {}", path);
    return {};
}

// Runs all its checks before changing anything, then unprotects, purges and removes in the order
// rbd demands. With a null context it cannot be ended between the steps.
Status ImageService::deleteCephImage(const model::DeleteImageReq& req, const OpContext* ctx) {
    const std::string rbdName = image::RbdImageName(req.SaveDir, req.ImageName);
    if (auto st = disk::CheckCephPool(disks_, rbdName); !st) return st;
    // A request that ended stops between the steps too.
    auto ended = [&]() -> std::optional<Error> {
        if (!ctx) return std::nullopt;
        if (auto e = ctx->Ended()) return Error(fmt::format("删除 Ceph 镜像 {} 已中止: {}", rbdName, e->text()));
        return std::nullopt;
    };
    // Checked before any snapshot is touched: only an image this store
    // imported (its one protected "v1", nothing else), that no guest here
    // names, no clone needs and nobody has open or locked.
    auto exists = cephImageExists(rbdName, ctx);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Failf("Ceph镜像不存在: {}", rbdName);
    auto snaps = disk::ListRbdSnapshots(disks_, rbdName);
    if (!snaps) return Failf("读取Ceph镜像 {} 的快照失败: {}", rbdName, snaps.error().text());
    std::string names;
    // Lists what was found for the refusal message, for example "v1, daily, old (trash)".
    for (const auto& snap : *snaps) names += (names.empty() ? "" : ", ") + snap.name + (snap.trash ? " (trash)" : "");
    if (snaps->size() != 1 || snaps->front().name != "v1" || snaps->front().trash)
        return Failf("Ceph镜像 {} 不是镜像仓库导入的镜像 (快照: [{}])，拒绝删除", rbdName, names);
    if (auto st = disk::CheckNotGuestDisk(disks_, rbdName, true, {}, "删除"); !st) return st;
    if (auto st = disk::CheckNoClones(disks_, rbdName, "删除"); !st)
        return Failf("清理Ceph快照失败 (可能仍有虚拟机在使用): {}", st.error().text());
    if (auto st = disk::CheckImageIdle(disks_, rbdName, "删除"); !st) return st;
    // The last stop before the image is changed.
    if (auto e = ended()) return Fail(*e);

    std::string output;
    log::Printf("开始删除 Ceph 镜像: {}", rbdName);
    if (snaps->front().isProtected) {
        log::Printf("解除快照保护: {}@v1", rbdName);
        // The result is dropped on purpose: if the snapshot is still protected, the purge below
        // fails and reports it.
        runRbd(disks_, {"snap", "unprotect", rbdName + "@v1"}, ctx, nullptr);
        if (auto e = ended()) return Fail(*e);
    }
    log::Printf("清理快照: {}", rbdName);
    if (auto r = runRbd(disks_, {"snap", "purge", "--no-progress", rbdName}, ctx, &output); !r)
        return Failf("清理Ceph快照失败 (可能仍有虚拟机在使用): {}, 输出: {}", r.error().text(), output);
    if (auto e = ended()) return Fail(*e);
    log::Printf("删除镜像卷: {}", rbdName);
    if (auto r = runRbd(disks_, {"rm", "--no-progress", rbdName}, ctx, &output); !r)
        return Failf("删除Ceph镜像卷失败: {}, 输出: {}", r.error().text(), output);
    log::Printf("Ceph 镜像已删除: {}", rbdName);
    return {};
}

// Success means the image exists; its absence comes back as an error, like a failed check, and the
// text tells the two apart.
Status ImageService::CheckImageExist(const model::CheckImageReq& req, const OpContext* ctx) {
    if (auto st = checkNames(req.ImageName, req.SaveDir, req.Type); !st) return st;
    if (req.Type == model::kImageLocal) return checkLocalImageExist(req);
    return checkCephImageExist(req, ctx);
}

Status ImageService::checkLocalImageExist(const model::CheckImageReq& req) {
    const std::string path = joinPath(req.SaveDir, req.ImageName);
    log::Printf("检查本地镜像: {}", path);
    auto where = disks_.Roots().Resolve(path, "镜像文件路径");
    if (!where) return Fail(where.error());
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) {
        int err = errno;
        // Only ENOENT means the file is absent. Other failures, such as a denied directory, are
        // reported as an unreadable state.
        if (err == ENOENT) return Failf("文件不存在: stat {}: {}", path, ErrnoText(err));
        return Failf("读取本地文件状态失败: stat {}: {}", path, ErrnoText(err));
    }
    if (S_ISDIR(s.st_mode)) return Failf("目标 [{}] 是一个目录，而非镜像文件", path);
    log::Printf("本地镜像存在: {} ({} 字节)", path, s.st_size);
    return {};
}

// Makes the same decision as cephImageExists, but runs the query itself so that rbd's own output
// can go into the "missing" message.
Status ImageService::checkCephImageExist(const model::CheckImageReq& req, const OpContext* ctx) {
    const std::string rbdName = image::RbdImageName(req.SaveDir, req.ImageName);
    std::string output;
    auto r = runRbd(disks_, {"info", rbdName}, ctx, &output);
    if (r) return {};
    if (!(ctx && ctx->Ended()) && rbdImageMissing(output)) return Failf("镜像文件不存在：[{}]", output);
    return Failf("检查 Ceph 镜像状态异常: {}, 输出: {}", r.error().text(), output);
}

}  // namespace vantrel::service
