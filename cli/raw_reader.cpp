// SPDX-License-Identifier: Apache-2.0
#include "raw_reader.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>

namespace edof_cli {

namespace {

// The extensions of the RAW formats that LibRaw reads.
const char* const kRawExtensions[] = {
    "3fr", "ari", "arw", "bay", "cap", "cr2", "cr3", "crw", "dcr", "dcs",
    "dng", "drf", "eip", "erf", "fff", "gpr", "iiq", "k25", "kdc", "mdc",
    "mef", "mos", "mrw", "nef", "nrw", "orf", "pef", "ptx", "pxn", "r3d",
    "raf", "raw", "rw2", "rwl", "rwz", "sr2", "srf", "srw", "sti", "x3f"};

// LibRaw's demosaic: AHD, which keeps edges free of the zippers and false
// colour that bilinear interpolation leaves, at a modest cost.
constexpr int kDemosaicAhd = 3;
constexpr int kOutputSrgbPrimaries = 1;

std::atomic<RawWhiteBalance> white_balance{RawWhiteBalance::kCamera};

struct Damage {
  bool found = false;
  bool at_end = false;  // the data ends before the image does
};

// LibRaw's word that the raw data is short or corrupt, even where it goes
// on decoding (the frame is then taken only with --allow-damaged).
void OnDataError(void* data, const char*, const int offset) {
  Damage& damage = *static_cast<Damage*>(data);
  damage.found = true;
  damage.at_end = damage.at_end || offset < 0;
}

// The processing settings shared with the Python module's reading, so that
// both give the same pixels: linear 16-bit output at the sensor's own
// scale (no brightening), sRGB primaries, AHD.
void Configure(LibRaw& raw, RawWhiteBalance balance) {
  libraw_output_params_t& p = raw.imgdata.params;
  p.output_bps = 16;
  p.gamm[0] = p.gamm[1] = 1.0;
  p.no_auto_bright = 1;
  p.output_color = kOutputSrgbPrimaries;
  p.user_qual = kDemosaicAhd;
  const float* shot = raw.imgdata.color.cam_mul;
  if (balance == RawWhiteBalance::kCamera && shot[0] > 0 && shot[1] > 0 &&
      shot[2] > 0)
    std::copy(shot, shot + 4, p.user_mul);
  else if (balance == RawWhiteBalance::kAuto)
    p.use_auto_wb = 1;
}

// Whether the file begins as the containers of camera RAW formats do: TIFF
// (DNG, CR2, NEF, ARW, ORF, RW2, ...), ISO media (CR3) or Fujifilm's RAF.
bool HasRawContainer(const std::string& path) {
  unsigned char head[12] = {};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return n == sizeof head && ((head[0] == 'I' && head[1] == 'I') ||
                              (head[0] == 'M' && head[1] == 'M') ||
                              std::memcmp(head + 4, "ftyp", 4) == 0 ||
                              std::memcmp(head, "FUJIFILM", 8) == 0);
}

struct ProcessedImageFree {
  void operator()(libraw_processed_image_t* image) const {
    LibRaw::dcraw_clear_mem(image);
  }
};

}  // namespace

bool IsRawFile(const std::string& path) {
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kRawExtensions), std::end(kRawExtensions), ext) !=
         std::end(kRawExtensions);
}

void SetRawWhiteBalance(RawWhiteBalance balance) { white_balance = balance; }

Decoding DecodeRaw(const std::string& path) {
  Decoding out;
  // LibRaw's state is large (its tables run to megabytes): on the heap.
  const auto raw = std::make_unique<LibRaw>();
  Damage damage;
  raw->set_dataerror_handler(OnDataError, &damage);
  const int opened = raw->open_file(path.c_str());
  int code = opened;
  if (code == LIBRAW_SUCCESS) code = raw->unpack();
  if (code == LIBRAW_SUCCESS) {
    Configure(*raw, white_balance);
    code = raw->dcraw_process();
  }
  std::unique_ptr<libraw_processed_image_t, ProcessedImageFree> processed;
  if (code == LIBRAW_SUCCESS) processed.reset(raw->dcraw_make_mem_image(&code));
  if (code == LIBRAW_UNSUFFICIENT_MEMORY)
    return out.refused = "not enough memory", out;
  if (opened != LIBRAW_SUCCESS && !HasRawContainer(path))
    return out.refused = "cannot read image (not a camera RAW file)", out;
  if (opened != LIBRAW_SUCCESS)
    return out.damage = "no RAW data that LibRaw reads in it", out;
  if (code == LIBRAW_TOO_BIG) return out.refused = "image too large", out;
  if (damage.found || code != LIBRAW_SUCCESS || !processed)
    out.damage = damage.at_end || code == LIBRAW_IO_ERROR
                     ? "the raw data ends early"
                     : "the raw data is corrupt";
  if (!processed) return out;
  const libraw_processed_image_t& p = *processed;
  if (p.type != LIBRAW_IMAGE_BITMAP || p.bits != 16 ||
      (p.colors != 1 && p.colors != 3))
    return out.refused =
               "unsupported image (a RAW layout that is not grey or RGB)",
           out;
  const cv::Mat decoded(p.height, p.width, CV_16UC(p.colors),
                        const_cast<unsigned char*>(p.data));
  if (p.colors == 3)
    cv::cvtColor(decoded, out.image, cv::COLOR_RGB2BGR);
  else
    decoded.copyTo(out.image);
  return out;
}

}  // namespace edof_cli
