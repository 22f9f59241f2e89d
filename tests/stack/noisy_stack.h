// SPDX-License-Identifier: Apache-2.0
// The small rendered stack that the engine's exposure and moving-part tests
// share: 400 x 300 pixels of procedural texture with two cut-outs, thin-lens
// defocus in linear light and sensor noise (a full well of 4000 electrons).
#ifndef EDOF_TESTS_STACK_NOISY_STACK_H_
#define EDOF_TESTS_STACK_NOISY_STACK_H_

#include "realistic_scene.h"

// `frames` frames of the scene of `seed`, the camera shaken by up to
// `jitter` pixels and the frontmost cut-out swaying by up to `sway`.
inline edof_tools::Stack NoisyStack(int frames, double jitter, double sway,
                                    unsigned seed) {
  edof_tools::StackOptions o;
  o.size = cv::Size(400, 300);
  o.frames = frames;
  o.jitter = jitter;
  o.sway = sway;
  o.full_well = 4000;
  o.read_noise = 3;
  o.seed = seed;
  return edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 2, seed),
                                 o);
}

#endif  // EDOF_TESTS_STACK_NOISY_STACK_H_
