// SPDX-License-Identifier: Apache-2.0
#include "capture_info.h"

#include <libraw/libraw.h>

#include <cctype>
#include <ctime>
#include <exiv2/exiv2.hpp>
#include <memory>

#include "raw_reader.h"

namespace edof_cli {

namespace {

// "YYYY:MM:DD HH:MM:SS" as seconds; the zone does not matter, only the
// differences between frames of one camera.
bool ParseExifTime(const std::string& text, double* seconds) {
  // A missing or unreadable field fails the match count, and a year below 1900 fails too, so an
  // unset "0000:00:00 00:00:00" is no time.
  std::tm t = {};
  if (std::sscanf(text.c_str(), "%d:%d:%d %d:%d:%d", &t.tm_year, &t.tm_mon,
                  &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6 ||
      t.tm_year < 1900)
    return false;
  // The tm struct counts years from 1900 and months from 0: "2024:03:05" becomes year 124, month
  // 2.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  *seconds = static_cast<double>(timegm(&t));
  return true;
}

// "045" as 0.045: the digits of a fraction of a second.
double ParseSubSeconds(const std::string& text) {
  double fraction = 0, scale = 0.1;
  for (const char c : text) {
    // Stops at padding or other text, so "12 " gives 0.12 and an empty string gives 0.
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    fraction += (c - '0') * scale;
    scale /= 10;
  }
  return fraction;
}

std::string Text(const Exiv2::ExifData& exif, const char* key) {
  const auto i = exif.findKey(Exiv2::ExifKey(key));
  return i == exif.end() ? std::string() : i->toString();
}

// An exception ends the reading early but keeps what was already stored: a time found before the
// focus lookup failed still counts.
void FromExif(const std::string& path, CaptureInfo* info) {
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path, false);
    if (image.get() == nullptr) return;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    const auto when = Exiv2::dateTimeOriginal(exif);
    if (when != exif.end() && ParseExifTime(when->toString(), &info->time)) {
      info->has_time = true;
      // The fraction has to come from the tag that goes with the date found. If it is missing,
      // Text gives an empty string and nothing is added.
      info->time +=
          ParseSubSeconds(when->key() == "Exif.Photo.DateTimeOriginal"
                              ? Text(exif, "Exif.Photo.SubSecTimeOriginal")
                              : Text(exif, "Exif.Photo.SubSecTime"));
    }
    const auto focus = Exiv2::subjectDistance(exif);
    if (focus != exif.end() && focus->count() > 0) {
      info->focus = static_cast<double>(focus->toFloat());
      // Zero or a negative distance counts as not recorded.
      info->has_focus = info->focus > 0;
    }
  } catch (const Exiv2::AnyError&) {
  }
}

}  // namespace

CaptureInfo ReadCaptureInfo(const std::string& path) {
  CaptureInfo info;
  FromExif(path, &info);
  // LibRaw is asked only when exiv2 gave no time. A failed open or a zero timestamp leaves
  // has_time false.
  if (!info.has_time && IsRawFile(path)) {
    const auto raw = std::make_unique<LibRaw>();
    if (raw->open_file(path.c_str()) == LIBRAW_SUCCESS &&
        raw->imgdata.other.timestamp > 0) {
      info.has_time = true;
      info.time = static_cast<double>(raw->imgdata.other.timestamp);
    }
  }
  return info;
}

}  // namespace edof_cli
