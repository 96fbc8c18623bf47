// Helpers the image store's files share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace oci {

// Refuses "", ".", ".." and names holding "/", "\" or NUL.
base::Error checkImageName(std::string_view name);
// True when path names a directory, links followed; any failure is false.
bool dirExists(const std::string& path);
// Writes data over path in place, mode 0644.
base::Error writeFileWhole(const std::string& path, std::string_view data);

base::Error copyTree(const std::string& srcDir, const std::string& dstDir);
base::Error copyFile(const std::string& srcPath, const std::string& dstPath);

// The process-wide lock of one image directory: whoever builds its temporary
// directory holds it, so two builders never share one.
std::unique_lock<std::mutex> lockImageDir(const std::string& dir);

}  // namespace oci
