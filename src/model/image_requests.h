#pragma once
// Requests of the image store routes under "/node".

#include <string>

#include "core/bind.h"

namespace vantrel::model {

inline constexpr const char* kImageLocal = "Local";
inline constexpr const char* kImageCeph = "Ceph";

// Body of POST /node/ImageDownload: the image's file name on the image
// server (also its local name), the directory (Local) or pool (Ceph) it
// goes to, the image server (an http(s) URL prefix or a bare host), the
// storage type and, optionally, the SHA-256 digest the downloaded file must
// have (64 hexadecimal characters).
struct DownloadImageReq {
    std::string ImageName;
    std::string SaveDir;
    std::string TargetIP;
    std::string Type;
    std::string Sha256 = {};  // empty: not checked

    static const bind::Record<DownloadImageReq>& binding() {
        static const bind::Record<DownloadImageReq> r{
            bind::Field("image_name", &DownloadImageReq::ImageName, bind::Required()),
            bind::Field("save_dir", &DownloadImageReq::SaveDir, bind::Required()),
            bind::Field("target", &DownloadImageReq::TargetIP, bind::Required()),
            bind::Field("type", &DownloadImageReq::Type, bind::Required()),
            bind::Field("sha256", &DownloadImageReq::Sha256),
        };
        return r;
    }
};

// Body of DELETE /node/ImageDelete.
struct DeleteImageReq {
    std::string ImageName;
    std::string SaveDir;
    std::string Type;

    static const bind::Record<DeleteImageReq>& binding() {
        static const bind::Record<DeleteImageReq> r{
            bind::Field("image_name", &DeleteImageReq::ImageName, bind::Required()),
            bind::Field("save_dir", &DeleteImageReq::SaveDir, bind::Required()),
            bind::Field("type", &DeleteImageReq::Type, bind::Required()),
        };
        return r;
    }
};

// Query of GET /node/ImageStatus (image_name, save_dir, type).
struct CheckImageReq {
    std::string ImageName;
    std::string SaveDir;
    std::string Type;

    static const bind::Record<CheckImageReq>& binding() {
        static const bind::Record<CheckImageReq> r{
            bind::Field("image_name", &CheckImageReq::ImageName, bind::Required()),
            bind::Field("save_dir", &CheckImageReq::SaveDir, bind::Required()),
            bind::Field("type", &CheckImageReq::Type, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
