#pragma once
// ImageService: the image store. Downloads template images through the
// host's aria2 daemon into a local directory, or into the staging directory
// and from there into Ceph as an RBD image with the protected snapshot
// "@v1"; checks whether an image is there; deletes images.
//
// A download never shows a half image: aria2 writes a hidden temporary file
// beside the target (".<name>.<task id>.part"), and only a complete file
// whose length is what the server announced and that names no other host
// file (no backing or data file) is renamed to its name (never over an
// existing one) or imported. A failed download leaves neither that file nor
// aria2's control file; a failed import removes the RBD image it made.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/fifo_semaphore.h"
#include "core/op_context.h"
#include "core/task_executor.h"
#include "model/image_requests.h"
#include "model/task.h"
#include "service/cancel_registry.h"
#include "service/general_service.h"
#include "utils/disk/disk_tools.h"
#include "utils/http/client.h"

namespace vantrel::service {

struct ImageOptions {
    std::string aria2Url = "http://127.0.0.1:6800/jsonrpc";  // aria2's JSON-RPC endpoint
    std::string aria2Secret;                                 // its RPC secret (never logged)
    std::chrono::milliseconds aria2Timeout = std::chrono::seconds(10);  // one RPC call
    int serverPort = 4432;                                   // the image server of a bare host
    std::string stagingDir = "/tmp/image_downloads";         // Ceph downloads before the import
    std::chrono::milliseconds deadline = std::chrono::hours(2);
    std::chrono::milliseconds pollInterval = std::chrono::seconds(2);
    size_t slots = 3;  // downloads at once
};

// The fields read from aria2's status reply, as aria2 sends them (texts),
// and the path of its one file.
struct Aria2Status {
    std::string Gid;
    std::string Status;
    std::string TotalLength;
    std::string CompletedLength;
    std::string DownloadSpeed;
    std::string ErrorMessage;
    std::string ErrorCode;
    std::string Path;
};

class ImageService {
public:
    // `general` and `disks` must outlive the service.
    ImageService(GeneralService& general, const disk::DiskTools& disks, ImageOptions options);
    // Ends the downloads still running (they end FAILED) and waits for them.
    ~ImageService();
    ImageService(const ImageService&) = delete;
    ImageService& operator=(const ImageService&) = delete;

    // Checks the request (names, server, type, a target that already
    // exists), records an ImageTaskInfo PENDING and returns its id; the
    // download runs in the background once one of the slots is free.
    Result<std::string> DownloadImageAsync(const model::DownloadImageReq& req);

    // Deletion and the check run the programs they need under `ctx` (the
    // request's end): when it ends, the program running is killed and
    // nothing further is done.
    Status DeleteImage(const model::DeleteImageReq& req, const OpContext* ctx = nullptr);
    // Success: the image is there.
    Status CheckImageExist(const model::CheckImageReq& req, const OpContext* ctx = nullptr);

    // One JSON-RPC call to aria2: the secret goes first in `params`. aria2's
    // "error" member is the error (its "message" the text), else "result".
    Result<nlohmann::json> aria2RPC(const std::string& method, nlohmann::json params);
    // Adds the download of `url` into `dir` under the file name `out`;
    // returns its GID. aria2 neither renames nor overwrites an existing file,
    // and never follows what it fetched (a torrent or a metalink is saved as
    // it is, never downloaded from). With `checksum` ("sha-256=<hex>"),
    // aria2 checks the finished file against it and fails the download on a
    // mismatch.
    Result<std::string> callAria2AddUri(const std::string& url, const std::string& dir, const std::string& out,
                                        const std::string& checksum = "");
    Result<Aria2Status> callAria2TellStatus(const std::string& gid);

    // Blocks until no download of this service runs or waits.
    void WaitIdle() { scope_.Wait(); }

private:
    Status executeDownloadRoutine(const OpContext& ctx, model::ImageTaskInfo& task,
                                  const model::DownloadImageReq& req);
    // Polls aria2 until the download ends; success once it is complete.
    Status pollDownload(const OpContext& ctx, model::ImageTaskInfo& task, const std::string& gid);
    // Checks the finished temporary file: the one aria2 reports, of the
    // length it announced, naming no other host file.
    Status checkFinished(const OpContext& ctx, const Aria2Status& st, const std::string& temp, bool ceph);
    Status handleCephImport(const OpContext& ctx, const std::string& staged, const std::string& rbdName);
    // Ends an unfinished download in aria2 and waits (briefly) until it no
    // longer writes; then the temporary file and its control file go.
    void abandonDownload(const std::string& gid, const std::string& temp);

    Status deleteLocalImage(const model::DeleteImageReq& req);
    Status deleteCephImage(const model::DeleteImageReq& req, const OpContext* ctx);
    Status checkLocalImageExist(const model::CheckImageReq& req);
    Status checkCephImageExist(const model::CheckImageReq& req, const OpContext* ctx);
    // Whether the RBD image exists (rbd info); an error when rbd fails
    // otherwise.
    Result<bool> cephImageExists(const std::string& rbdName, const OpContext* ctx);
    // The staging directory, made if needed: a real directory of the
    // agent's own user that nobody else may write into.
    Status prepareStagingDir();
    // Sleeps one poll period, or less when the operation ends.
    void waitPoll(const OpContext& ctx);

    GeneralService& general_;
    const disk::DiskTools& disks_;
    ImageOptions options_;
    http::Client aria2_;
    FifoSemaphore workers_;
    CancelRegistry cancels_;
    std::stop_source stopping_;  // every download ends when the service goes
    std::mutex sleepMutex_;
    std::condition_variable_any sleepCv_;
    TaskScope scope_;
};

}  // namespace vantrel::service
