// SPDX-License-Identifier: Apache-2.0
#include "decode_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace edof_cli {

namespace {

// Frames of `frame_bytes` alive at once in `room` beside the one the engine
// counts, at least kFramesInMemory and at most `frames`.
int FramesFitting(int frames, double frame_bytes, size_t room) {
  if (room == SIZE_MAX || frame_bytes <= 0) return frames;
  const double fitting =
      1 + std::floor(static_cast<double>(room) / frame_bytes);
  return static_cast<int>(std::clamp<double>(
      fitting, kFramesInMemory, std::max(frames, kFramesInMemory)));
}

// Frames passing through `alive` at once: one more than the threads that
// decode them, so that every decoder has a frame while the engine holds one.
DecodePlan Passing(int alive, int threads) {
  DecodePlan plan;
  plan.passing = std::clamp(threads + 1, kFramesInMemory, alive);
  plan.kept = 0;
  plan.decoders = std::min(threads, plan.passing - 1);
  return plan;
}

}  // namespace

DecodePlan PlanDecoding(int frames, double frame_bytes, size_t room,
                        int threads) {
  threads = std::max(1, threads);
  frames = std::max(1, frames);
  const int alive = FramesFitting(frames, frame_bytes, room);
  if (alive >= frames) {  // every frame decoded once, and kept
    DecodePlan plan;
    plan.kept = frames;
    plan.passing = 0;
    plan.decoders = std::min(threads, frames);
    return plan;
  }
  DecodePlan plan = Passing(alive, threads);
  plan.kept = alive - plan.passing;
  return plan;
}

DecodePlan PlanOnePass(int frames, double frame_bytes, size_t room,
                       int threads) {
  return Passing(FramesFitting(std::max(1, frames), frame_bytes, room),
                 std::max(1, threads));
}

DecodePlan PlanStack(EdofStack* stack, const EdofFrame& kind, int frames,
                     size_t memory_limit, int threads) {
  const size_t needed = EdofStackMemoryNeeded(stack, &kind, frames);
  if (needed == 0) return DecodePlan();  // a frame the engine refuses
  return PlanDecoding(frames, FrameBytes(kind), FrameRoom(memory_limit, needed),
                      threads);
}

double FrameBytes(const EdofFrame& kind) {
  return static_cast<double>(kind.width) * kind.height * kind.channels *
         (kind.bits / 8);
}

int EngineThreads(int threads) {
  return threads > 0 ? threads : EdofStackDefaultThreads();
}

size_t FrameRoom(size_t memory_limit, size_t needed) {
  size_t budget = EdofStackMemoryAvailable();
  if (memory_limit != EDOF_STACK_MEMORY_AVAILABLE && memory_limit != 0)
    budget = std::min(budget, memory_limit);
  if (budget == SIZE_MAX) return SIZE_MAX;
  return budget > needed ? budget - needed : 0;
}

}  // namespace edof_cli
