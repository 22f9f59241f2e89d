// SPDX-License-Identifier: Apache-2.0
// How many of a stack's frames the command holds decoded, and on how many
// threads it decodes them: as many as fit in the memory beside what the
// engine itself needs, so that a stack that fits is decoded once, and one
// that does not still runs with a few frames at a time.
#ifndef EDOF_CLI_DECODE_PLAN_H_
#define EDOF_CLI_DECODE_PLAN_H_

#include <cstddef>

#include "edof_stack.h"

namespace edof_cli {

// Frames alive at once whatever the memory: the one the engine is taking
// in, and two being decoded after it. The decode budget refuses a stack
// whose frames do not fit that many.
constexpr int kFramesInMemory = 3;

struct DecodePlan {
  int kept = 0;  // frames 0 .. kept-1, held decoded from their first reading
  int passing = kFramesInMemory;  // the others alive at once: being decoded,
                                  // waiting, or in the engine's hands
  int decoders = kFramesInMemory - 1;
  int Alive() const { return kept + passing; }
};

// The plan for `frames` frames of `frame_bytes` each, `room` bytes free for
// frames beyond the one the engine counts as its own (SIZE_MAX: no bound),
// decoded on at most `threads` threads. Decoding on every thread comes
// first; the frames that fit beyond those being decoded are kept.
DecodePlan PlanDecoding(int frames, double frame_bytes, size_t room,
                        int threads);

// The plan for frames each decoded once and used once (a fusion from an
// index): none kept, as many decoded at once as the threads take.
DecodePlan PlanOnePass(int frames, double frame_bytes, size_t room,
                       int threads);

// The plan for `stack` of `frames` frames like `kind` (data and stride are
// not read) under `memory_limit`, as the stack's options take it.
DecodePlan PlanStack(EdofStack* stack, const EdofFrame& kind, int frames,
                     size_t memory_limit, int threads);

// The bytes of a frame of `kind`.
double FrameBytes(const EdofFrame& kind);

// The threads the engine runs for a --threads of `threads`: those given, or
// one per CPU that the process may use (0).
int EngineThreads(int threads);

// The bytes a command may spend on decoded frames beside `needed`, the
// engine's own: under `memory_limit` as the engine takes it
// (EDOF_STACK_MEMORY_AVAILABLE, or 0 for no limit), and never more than
// the machine can give now, since a kept frame only saves time.
size_t FrameRoom(size_t memory_limit, size_t needed);

}  // namespace edof_cli

#endif  // EDOF_CLI_DECODE_PLAN_H_
