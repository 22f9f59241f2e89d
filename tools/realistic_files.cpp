// SPDX-License-Identifier: Apache-2.0
#include "realistic_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace edof_tools {

namespace {

// Stacks of more frames than this number them with three digits.
constexpr int kTwoDigitFrames = 100;

}  // namespace

std::string Numbered(const std::string& dir, const char* stem, int i, int count,
                     const char* extension) {
  char name[64];
  // Frames count from 0, so a stack of exactly 100 ends at 99 and still fits two digits, while 101
  // frames reach index 100 and need three.
  std::snprintf(name, sizeof name, "/%s_%0*d.%s", stem,
                count > kTwoDigitFrames ? 3 : 2, i, extension);
  return dir + name;
}

bool WriteTransforms(const std::string& path,
                     const std::vector<cv::Matx23d>& to_frame, int reference) {
  std::ofstream out(path);
  out << "{\n  \"reference\": " << reference << ",\n  \"frames\": [\n";
  char line[256];
  for (size_t i = 0; i < to_frame.size(); ++i) {
    const cv::Matx23d& m = to_frame[i];
    // 17 significant digits let each double come back from ReadTransforms exactly as it was
    // written.
    std::snprintf(line, sizeof line,
                  "    {\"index\": %zu, \"reference_to_frame\": [[%.17g, "
                  "%.17g, %.17g], [%.17g, %.17g, %.17g]]}%s\n",
                  i, m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2),
                  i + 1 < to_frame.size() ? "," : "");
    out << line;
  }
  out << "  ]\n}\n";
  // A failed open leaves the stream in a failed state, so the writes above do nothing and the
  // result is false.
  return static_cast<bool>(out);
}

// Scans the text for keys rather than parsing JSON. An unreadable file yields empty text, hence no
// matrices and a reference of -1.
std::vector<cv::Matx23d> ReadTransforms(const std::string& path,
                                        int* reference) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  if (reference) {
    // The closing quote matters: without it the search would also match "reference_to_frame".
    const std::string key = "\"reference\"";
    const size_t at = s.find(key);
    *reference = -1;
    if (at != std::string::npos) {
      const char* p = s.c_str() + at + key.size();
      while (*p && std::strchr(": \n", *p)) ++p;
      char* end;
      const long r = std::strtol(p, &end, 10);
      // With no digits to convert, strtol leaves end at p and the -1 stands.
      if (end != p) *reference = static_cast<int>(r);
    }
  }
  const std::string key = "\"reference_to_frame\"";
  std::vector<cv::Matx23d> out;
  for (size_t at = s.find(key); at != std::string::npos;
       at = s.find(key, at + 1)) {
    const char* p = s.c_str() + at + key.size();
    cv::Matx23d m;
    for (int k = 0; k < 6; ++k) {
      while (*p && std::strchr(":[], \n", *p)) ++p;
      char* end;
      // Matx stores its values row by row, the order in which WriteTransforms prints them.
      m.val[k] = std::strtod(p, &end);
      // One incomplete matrix discards them all, so that later matrices can't slip to a wrong
      // frame index; QualityCommand and TransformsCommand report the empty result as an error.
      if (end == p) return {};
      p = end;
    }
    out.push_back(m);
  }
  return out;
}

bool WriteGains(const std::string& path, const std::vector<cv::Vec3d>& gains,
                double exposure) {
  std::ofstream out(path);
  char line[256];
  std::snprintf(line, sizeof line, "{\n  \"exposure\": %.17g,\n", exposure);
  out << line << "  \"order\": \"bgr\",\n  \"frames\": [\n";
  for (size_t i = 0; i < gains.size(); ++i) {
    // Channels keep the Vec3d's order, which the "order" entry above declares as bgr.
    std::snprintf(line, sizeof line,
                  "    {\"index\": %zu, \"gain\": [%.17g, %.17g, %.17g]}%s\n",
                  i, gains[i][0], gains[i][1], gains[i][2],
                  i + 1 < gains.size() ? "," : "");
    out << line;
  }
  out << "  ]\n}\n";
  return static_cast<bool>(out);
}

}  // namespace edof_tools
