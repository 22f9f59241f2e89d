// SPDX-License-Identifier: Apache-2.0
#include "image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "messages.h"
#include "metadata.h"
#include "tiff_reader.h"

namespace edof_cli {

namespace {

// Opens `path` for reading, or says why not.
int OpenInput(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) return fd;
  const int why = fd < 0 ? errno : EISDIR;
  if (fd >= 0) close(fd);
  *error = path + ": cannot read image (" + Reason(why) + ")";
  return -1;
}

bool IsTiff(const unsigned char* head, size_t n) {
  return n >= 4 && ((std::memcmp(head, "II", 2) == 0 &&
                     (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                    (std::memcmp(head, "MM", 2) == 0 && head[2] == 0 &&
                     (head[3] == 42 || head[3] == 43)));
}

bool CheckDecoded(const std::string& name, const cv::Mat& image,
                  std::string* error) {
  if (image.empty()) {
    *error = name +
             ": cannot read image (not a PNG, JPEG, TIFF or WebP image, or "
             "a damaged one)";
    return false;
  }
  if (image.depth() != CV_8U && image.depth() != CV_16U) {
    *error = name + ": unsupported image (only 8- and 16-bit images)";
    return false;
  }
  const int channels = image.channels();
  if (channels != 1 && channels != 3 && channels != 4) {
    *error = name + ": unsupported image (" + std::to_string(channels) +
             " channels)";
    return false;
  }
  return true;
}

}  // namespace

std::string FrameFile::name() const {
  return page < 0 ? path : path + " page " + std::to_string(page + 1);
}

bool ListFrames(const std::vector<std::string>& inputs,
                std::vector<FrameFile>* frames, std::string* error) {
  frames->clear();
  for (const std::string& path : inputs) {
    const int fd = OpenInput(path, error);
    if (fd < 0) return false;
    unsigned char head[4];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    size_t pages = 1;
    if (n > 0 && IsTiff(head, static_cast<size_t>(n))) {
      try {
        pages = cv::imcount(path, cv::IMREAD_UNCHANGED);
      } catch (...) {
        *error = path + ": " + CurrentExceptionReason();
        return false;
      }
    }
    if (pages <= 1) {
      frames->push_back({path, -1, 1});
      continue;
    }
    const int orientation = Metadata::FromFile(path).orientation();
    for (size_t p = 0; p < pages; ++p)
      frames->push_back({path, static_cast<int>(p), orientation});
  }
  return true;
}

bool ReadFrame(const FrameFile& frame, cv::Mat* image, std::string* error) {
  const std::string name = frame.name();
  try {
    int orientation = frame.orientation;
    if (frame.page < 0) {
      // Opened first for the system's reason if it cannot be; decoded from
      // the file, so that no copy of its bytes is held beside the pixels.
      const int fd = OpenInput(frame.path, error);
      if (fd < 0) return false;
      unsigned char head[4];
      const ssize_t n = read(fd, head, sizeof head);
      close(fd);
      orientation = Metadata::FromFile(frame.path).orientation();
      if (!(n > 0 && IsTiff(head, static_cast<size_t>(n)) &&
            ReadTiffWithAlpha(frame.path, 0, image)))
        *image = cv::imread(frame.path, cv::IMREAD_UNCHANGED);
    } else if (!ReadTiffWithAlpha(frame.path, frame.page, image)) {
      std::vector<cv::Mat> pages;
      image->release();
      if (cv::imreadmulti(frame.path, pages, frame.page, 1,
                          cv::IMREAD_UNCHANGED) &&
          pages.size() == 1)
        *image = pages[0];
    }
    if (!CheckDecoded(name, *image, error)) return false;
    ApplyOrientation(orientation, image);
    return true;
  } catch (...) {
    *error = name + ": " + CurrentExceptionReason();
    return false;
  }
}

void ApplyOrientation(int orientation, cv::Mat* image) {
  cv::Mat turned;
  switch (orientation) {
    case 2:  // mirrored left to right
      cv::flip(*image, turned, 1);
      break;
    case 3:  // upside down
      cv::rotate(*image, turned, cv::ROTATE_180);
      break;
    case 4:  // mirrored top to bottom
      cv::flip(*image, turned, 0);
      break;
    case 5:  // mirrored along the main diagonal
      cv::transpose(*image, turned);
      break;
    case 6:  // stored a quarter turn anticlockwise
      cv::rotate(*image, turned, cv::ROTATE_90_CLOCKWISE);
      break;
    case 7:  // mirrored along the other diagonal
      cv::transpose(*image, turned);
      cv::flip(turned, turned, -1);
      break;
    case 8:  // stored a quarter turn clockwise
      cv::rotate(*image, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      return;
  }
  *image = turned;
}

}  // namespace edof_cli
