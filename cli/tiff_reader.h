// SPDX-License-Identifier: Apache-2.0
// Reading TIFF pages with alpha as their samples are stored, and catching
// what libtiff says about damaged data. OpenCV decodes 8-bit TIFFs through
// libtiff's RGBA interface, which multiplies the colour of unassociated
// alpha by the alpha (and turns grey with alpha into colour with alpha of
// its own making); the composite has to keep the colours that the frames
// hold.
#ifndef EDOF_CLI_TIFF_READER_H_
#define EDOF_CLI_TIFF_READER_H_

#include <opencv2/core.hpp>
#include <string>

namespace edof_cli {

// Decodes page `page` (from 0) of the TIFF at `path` into BGRA at its own
// depth if the page is RGB or grey with one extra sample (alpha, associated
// or not), 8 or 16 bits unsigned, interleaved; grey is repeated in the three
// colour channels, as OpenCV gives grey PNGs with alpha. Returns false with
// `image` untouched for any other page, and for one that libtiff cannot
// decode: OpenCV reads those. Throws when short of memory.
bool ReadTiffWithAlpha(const std::string& path, int page, cv::Mat* image);

// While it lives, keeps what libtiff reports on this thread about damaged
// data (whoever calls libtiff: this reader or OpenCV): its errors, and the
// warnings of its JPEG codec ("premature end of JPEG file"). libtiff's
// warnings about tags leave the pixels alone and are not kept.
class TiffDamageWatch {
 public:
  TiffDamageWatch();
  ~TiffDamageWatch();
  TiffDamageWatch(const TiffDamageWatch&) = delete;
  TiffDamageWatch& operator=(const TiffDamageWatch&) = delete;
  // The first report, "" if none.
  std::string damage() const;
};

}  // namespace edof_cli

#endif  // EDOF_CLI_TIFF_READER_H_
