// SPDX-License-Identifier: Apache-2.0
#include "transforms_json.h"

#include <cstdio>

namespace edof_cli {

namespace {

// Seventeen significant digits bring a double back exactly when it is parsed. That matters because
// fusion treats a gain of exactly 1 and an exact identity matrix as nothing to do. The longest
// such text is 24 characters, within the buffer.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Matrix(const double m[6]) {
  return "[[" + Number(m[0]) + ", " + Number(m[1]) + ", " + Number(m[2]) +
         "], [" + Number(m[3]) + ", " + Number(m[4]) + ", " + Number(m[5]) +
         "]]";
}

// The inverse of the affine map (x, y) -> (m0 x + m1 y + m2, m3 x + m4 y +
// m5).
void Invert(const double m[6], double inverse[6]) {
  // The 2x2 part is inverted first, since the translation is the old one carried through that
  // inverse and negated. For {2, 0, 10, 0, 2, 4} the determinant is 4, the scale 0.5 and the
  // translation (-5, -2).
  const double det = m[0] * m[4] - m[1] * m[3];
  inverse[0] = m[4] / det;
  inverse[1] = -m[1] / det;
  inverse[3] = -m[3] / det;
  inverse[4] = m[0] / det;
  inverse[2] = -(inverse[0] * m[2] + inverse[1] * m[5]);
  inverse[5] = -(inverse[3] * m[2] + inverse[4] * m[5]);
}

// The gains of a frame decoded in BGR(A) order, in the file's order.
std::string Gains(const double gain[4], int channels) {
  // ReadFrame undoes this reordering, so both must change together. The number of values written
  // equals `channels`, which is what the reader demands.
  if (channels == 1) return "[" + Number(gain[0]) + "]";
  std::string out =
      "[" + Number(gain[2]) + ", " + Number(gain[1]) + ", " + Number(gain[0]);
  if (channels == 4) out += ", " + Number(gain[3]);
  return out + "]";
}

}  // namespace

std::string TransformsJson(const std::vector<FrameFile>& frames,
                           const std::vector<EdofTransform>& transforms,
                           const EdofStackResult& result, int channels) {
  std::string out =
      "{\n  \"reference\": " + std::to_string(result.reference) +
      ",\n  \"resampled\": " + (result.resampled ? "true" : "false") +
      ",\n  \"covered\": {\"x\": " + std::to_string(result.covered[0]) +
      ", \"y\": " + std::to_string(result.covered[1]) +
      ", \"width\": " + std::to_string(result.covered[2]) +
      ", \"height\": " + std::to_string(result.covered[3]) +
      "},\n  \"frames\": [";
  // The shorter of the two lists sets the number of entries, so neither is read past its end.
  for (size_t i = 0; i < transforms.size() && i < frames.size(); ++i) {
    const EdofTransform& t = transforms[i];
    double inverse[6];
    Invert(t.to_frame, inverse);
    // The comma goes before each entry except the first, as JSON allows none after the last. A
    // negative page means the entry gets no "page" member; page 0 is written as 1.
    out += std::string(i == 0 ? "" : ",") +
           "\n    {\"index\": " + std::to_string(i) +
           ", \"file\": " + Quoted(frames[i].path) +
           (frames[i].page < 0
                ? std::string()
                : ", \"page\": " + std::to_string(frames[i].page + 1)) +
           ",\n     \"reference_to_frame\": " + Matrix(t.to_frame) +
           ",\n     \"frame_to_reference\": " + Matrix(inverse) +
           ",\n     \"corner_motion\": [" + Number(t.corner_motion[0]) + ", " +
           Number(t.corner_motion[1]) + ", " + Number(t.corner_motion[2]) +
           ", " + Number(t.corner_motion[3]) + "]" +
           ",\n     \"gain\": " + Gains(t.gain, channels) + "}";
  }
  return out + "\n  ]\n}\n";
}

}  // namespace edof_cli
