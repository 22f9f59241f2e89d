/*
 * Reads an image and brings it to the form that the focus measure takes, and writes a result so
 * that its destination holds either the old file or a complete new one. A command can call
 * CheckWritable before its work, then ReadImage and FocusInput, and WriteImageAtomically at the
 * end. The functions share no state: failures come back as false with one line in `error` that
 * starts with the path.
 */
#include "image_files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace edof_cli {

namespace {

// The directory part of `path` with its trailing slash ("" for a bare name)
// and the name after it.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  // The slash stays with the directory, so that joining the two parts gives the path again, for
  // "/a.png" too.
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/map" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool ReadImage(const std::string& path, cv::Mat* image, std::string* error) {
  // imread gives an empty image without a reason, so stat is asked first for the system's.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *error = path + ": cannot read image (" + std::strerror(errno) + ")";
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *error = path + ": cannot read image (is a directory)";
    return false;
  }
  try {
    *image = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    // A decoder's exception is turned into an empty image, which the next check reports.
    image->release();
  }
  if (image->empty()) {
    *error = path + ": cannot read image (not a PNG, JPEG or TIFF image)";
    return false;
  }
  if (image->depth() != CV_8U && image->depth() != CV_16U) {
    *error = path + ": unsupported image (only 8- and 16-bit images)";
    return false;
  }
  const int channels = image->channels();
  if (channels != 1 && channels != 3 && channels != 4) {
    *error = path + ": unsupported image (" + std::to_string(channels) +
             " channels)";
    return false;
  }
  return true;
}

cv::Mat FocusInput(const cv::Mat& image) {
  cv::Mat eight = image;
  // 65535 is 255 times 257, so the full range maps onto 0 to 255; 1000 becomes 3.89, rounded to 4.
  if (image.depth() == CV_16U) image.convertTo(eight, CV_8U, 1.0 / 257.0);
  cv::Mat bgr;
  switch (eight.channels()) {
    case 1:
      cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR);
      break;
    case 4:
      cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR);
      break;
    default:
      // Three channels need no conversion. An 8-bit image then shares its pixels with the result,
      // so writing to one changes the other.
      bgr = eight;
  }
  return bgr;
}

bool CheckWritable(const std::string& path, std::string* error) {
  const std::string dir = SplitPath(path).first;
  struct stat info;
  // The directory's permission is what counts, since the rename replaces an entry in it.
  if (access(dir.empty() ? "." : dir.c_str(), W_OK) != 0) {
    *error = path + ": cannot write (" + std::strerror(errno) + ")";
    return false;
  }
  // A stat that fails is no error here: the file may not exist yet.
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = path + ": cannot write (is a directory)";
    return false;
  }
  if (!cv::haveImageWriter(path)) {
    const std::string ext = Extension(path);
    *error = path + ": cannot write (no image format for " +
             (ext.empty() ? std::string("a name without extension")
                          : "extension " + ext) +
             ")";
    return false;
  }
  return true;
}

bool WriteImageAtomically(const std::string& path, const cv::Mat& image,
                          std::string* error) {
  const std::string ext = Extension(path);
  const auto [dir, base] = SplitPath(path);
  // The temporary keeps the extension: it decides the format.
  std::string temp = dir + "." + base + ".tmp-XXXXXX" + ext;
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // The suffix length tells mkstemps where the X's end. "out/map.png" gives
  // "out/.map.png.tmp-XXXXXX.png" with a suffix of 4.
  const int fd = mkstemps(name.data(), static_cast<int>(ext.size()));
  if (fd < 0) {
    *error = path + ": cannot write (" + std::strerror(errno) + ")";
    return false;
  }
  // The descriptor only reserved the name; imwrite opens the file again by its path.
  close(fd);
  temp = name.data();
  bool written = false;
  std::string reason = "the format cannot hold this image";
  try {
    written = cv::imwrite(temp, image);
  } catch (const cv::Exception& e) {
    reason = e.err;
  }
  // Both names lie in one directory, so the rename replaces the old file in one step.
  if (written && std::rename(temp.c_str(), path.c_str()) != 0) {
    reason = std::strerror(errno);
    written = false;
  }
  if (!written) {
    std::remove(temp.c_str());
    *error = path + ": cannot write (" + reason + ")";
  }
  return written;
}

}  // namespace edof_cli
