#pragma once
// Handlers of the image store routes under "/node".

#include "handler/http_types.h"
#include "model/image_requests.h"
#include "service/image_service.h"

namespace vantrel::handler {

class ImageHandler {
public:
    explicit ImageHandler(service::ImageService& images) : images_(images) {}

    // POST /node/ImageDownload (DownloadImageReq): {"taskid": id}.
    Outcome TriggerDownload(model::DownloadImageReq req);
    // DELETE /node/ImageDelete (DeleteImageReq): {}. The programs it runs
    // end when the request does.
    Outcome DeleteImage(model::DeleteImageReq body, const Request& req);
    // GET /node/ImageStatus?image_name=&save_dir=&type=: {} when present.
    // The programs it runs end when the request does.
    Outcome CheckImageStatus(const Request& req);

private:
    service::ImageService& images_;
};

}  // namespace vantrel::handler
