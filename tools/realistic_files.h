// SPDX-License-Identifier: Apache-2.0
// The files of a realistic stack's directory that more than one command
// reads or writes: numbered frames, transforms and per-frame gains.
#ifndef EDOF_TOOLS_REALISTIC_FILES_H_
#define EDOF_TOOLS_REALISTIC_FILES_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace edof_tools {

// DIR/STEM_NN.EXTENSION for frame `i` of `count`: two digits, three for
// stacks of more than a hundred frames, so that names sort in frame order.
std::string Numbered(const std::string& dir, const char* stem, int i, int count,
                     const char* extension);

// Per frame the 2x3 matrix from a reference pixel to the frame's pixel, as
// `edof stack --transforms` writes it.
bool WriteTransforms(const std::string& path,
                     const std::vector<cv::Matx23d>& to_frame, int reference);
// Every "reference_to_frame" matrix of a transforms file, in order, and
// the file's reference (-1 if it names none).
std::vector<cv::Matx23d> ReadTransforms(const std::string& path,
                                        int* reference = nullptr);

// Per frame the gain of each channel (BGR) on the scene's light, and the
// exposure that scales them all.
bool WriteGains(const std::string& path, const std::vector<cv::Vec3d>& gains,
                double exposure);

}  // namespace edof_tools

#endif  // EDOF_TOOLS_REALISTIC_FILES_H_
