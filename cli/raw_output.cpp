// SPDX-License-Identifier: Apache-2.0
#include "raw_output.h"

#include <lcms2.h>

#include <memory>
#include <vector>

namespace edof_cli {

namespace {

// Builds an ICC profile for the finished composite, converts the pixels to sRGB's curve when that
// output is asked for, and puts the profile into the metadata. FinishRawComposite drives the
// helpers in order: make the target profile, name it, serialise it, then transform the rows in
// place. The lcms handles are held by unique_ptr with the deleters here, so early returns release
// them too.
struct ProfileClose {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileClose>;

struct TransformDelete {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};

struct CurveFree {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};

// sRGB's primaries and D65 white with sRGB's tone curve or a linear one;
// grey images take a grey profile of the same white and curve.
Profile MakeProfile(bool grey, bool linear) {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  // sRGB's curve: IEC 61966-2-1, as lcms's own sRGB profile has it.
  const double srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92,
                          0.04045};
  // Type 4 is (aX + b)^g from d upwards and cX below, with the array in the order g, a, b, c, d.
  // It runs from encoded to linear: 0.5 gives about 0.214, so writing to this profile applies the
  // inverse.
  const std::unique_ptr<cmsToneCurve, CurveFree> curve(
      linear ? cmsBuildGamma(nullptr, 1.0)
             : cmsBuildParametricToneCurve(nullptr, 4, srgb));
  if (!curve) return nullptr;
  if (grey) return Profile(cmsCreateGrayProfile(&d65, curve.get()));
  const cmsCIExyYTRIPLE primaries = {
      {0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return Profile(cmsCreateRGBProfile(&d65, &primaries, curves));
}

// Names the profile, as colour-managed programs list it.
bool Describe(void* profile, const char* description) {
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  const bool ok = text && cmsMLUsetASCII(text, "en", "US", description) &&
                  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  return ok;
}

bool ProfileBytes(void* profile, std::vector<unsigned char>* bytes) {
  cmsUInt32Number size = 0;
  // The first call, without a buffer, only measures; the second fills the bytes.
  if (!cmsSaveProfileToMem(profile, nullptr, &size) || size == 0) return false;
  bytes->resize(size);
  return cmsSaveProfileToMem(profile, bytes->data(), &size) != 0;
}

}  // namespace

bool FinishRawComposite(RawOutput output, const std::string& path,
                        cv::Mat* composite, Metadata* metadata,
                        std::string* error) {
  const bool grey = composite->channels() == 1;
  const bool linear = output == RawOutput::kLinear;
  const Profile target = MakeProfile(grey, linear);
  std::vector<unsigned char> icc;
  if (!target ||
      !Describe(target.get(), linear ? "Linear sRGB (edof)" : "sRGB (edof)") ||
      !ProfileBytes(target.get(), &icc)) {
    *error = path + ": cannot make the colour profile";
    return false;
  }
  if (!linear) {
    // Source and target share primaries and white, so the transform changes only the tone curve. A
    // linear output skips this and keeps its pixels.
    const Profile source = MakeProfile(grey, true);
    const cmsUInt32Number format = grey ? TYPE_GRAY_16 : TYPE_BGR_16;
    const std::unique_ptr<void, TransformDelete> transform(
        source ? cmsCreateTransform(source.get(), format, target.get(), format,
                                    INTENT_RELATIVE_COLORIMETRIC, 0)
               : nullptr);
    if (!transform) {
      *error = path + ": cannot encode the composite in sRGB";
      return false;
    }
    // Every failure has returned by now, so a false result leaves composite and metadata
    // untouched. Going row by row allows for padding between a Mat's rows; the count is in pixels,
    // not samples.
    for (int r = 0; r < composite->rows; ++r)
      cmsDoTransform(transform.get(), composite->ptr(r), composite->ptr(r),
                     static_cast<cmsUInt32Number>(composite->cols));
  }
  *metadata = metadata->WithIccProfile(icc);
  return true;
}

}  // namespace edof_cli
