// SPDX-License-Identifier: Apache-2.0
// The C entry points of the stack object: argument checks, the order of the
// pipeline, and the failures recorded on the stack (guarded.h turns them
// into codes and messages).
#include "edof_stack.h"

#include <mutex>
#include <opencv2/core.hpp>
#include <string>

#include "default_threads.h"
#include "engine.h"
#include "errors.h"
#include "focus_library.h"
#include "guarded.h"
#include "memory_budget.h"

using edof_stack::Engine;
using edof_stack::Guarded;
using edof_stack::HostFrameSource;
using edof_stack::StackError;
using edof_stack::StackRegistration;

struct EdofStack {
  explicit EdofStack(const EdofStackOptions& options) : engine(options) {}
  Engine engine;
  std::mutex mutex;     // guards what follows
  std::string message;  // the last failure's
  std::string first_failure;
  bool failed = false;
  bool finished = false;
  int adding = 0;  // EdofStackAddFrame calls under way
};

namespace {

// A frame's way through the engine as it is added: its place in the stack,
// the 16-bit measure's range, and its scores against the frames so far
// (with alignment, its intensity kept for registration).
void AddFrameStages(Engine& engine, int index, const EdofFrame& frame) {
  engine.Admit(index, frame);
  const edof_stack::FrameView view = edof_stack::ViewOf(frame);
  const auto scale = engine.NoteRange(index, view);
  engine.ScoreFrame(index, view, *scale, engine.aligning());
  engine.KeepExposure(index, view);
  engine.KeepChecksum(index, view);
  engine.progress().FrameAdded(engine.ScoresDeferred());
}

// The finish: registration; the gains that match each frame's exposure to
// the reference's; the frames scored again if registration moved some,
// matching changes some, or a 16-bit range grew after some were scored; the
// choice near silhouettes and the consistency filter on the index; each
// region where a part of the subject moves given one frame; the pixels these
// move copied from their frames; the outputs written, only now.
void FinishStages(Engine& engine, const HostFrameSource& source,
                  EdofStackResult* result) {
  const int frames = engine.CheckComplete(*result);
  StackRegistration registration = engine.Register(frames);
  engine.MatchExposure(&registration);
  if (engine.MustScoreAgain(registration))
    engine.ScoreAgain(source, &registration, frames);
  cv::Mat filtered = engine.FilterIndex(frames);
  engine.TakeMovingPartsWhole(registration, frames, &filtered);
  engine.Fuse(source, registration, frames, &filtered);
  engine.WriteResult(registration, filtered, frames, result);
  engine.progress().Done();
}

thread_local std::string create_message;

std::string OptionProblem(const EdofStackOptions& o) {
  const auto odd = [](int v) { return v >= 1 && v <= 255 && v % 2 == 1; };
  if (!odd(o.window))
    return "window " + std::to_string(o.window) +
           ": an odd number from 1 to 255";
  if (!odd(o.consistency))
    return "consistency " + std::to_string(o.consistency) +
           ": an odd number from 1 (none) to 255";
  if (o.align != EDOF_ALIGN_NONE && o.align != EDOF_ALIGN_SIMILARITY &&
      o.align != EDOF_ALIGN_AFFINE)
    return "align " + std::to_string(o.align) +
           ": EDOF_ALIGN_NONE, EDOF_ALIGN_SIMILARITY or EDOF_ALIGN_AFFINE";
  if (o.reference < -1 || o.reference >= EDOF_STACK_MAX_FRAMES)
    return "reference " + std::to_string(o.reference) +
           ": a frame index, or -1 to let the engine choose";
  if (o.threads < 0)
    return "threads " + std::to_string(o.threads) +
           ": a count, or 0 for one per core";
  if (o.match != 0 && o.match != 1)
    return "match " + std::to_string(o.match) + ": 1 (on) or 0 (off)";
  if (o.strict_align != 0 && o.strict_align != 1)
    return "strict_align " + std::to_string(o.strict_align) +
           ": 1 (on) or 0 (off)";
  return "";
}

// Records a failed call on the stack: it can only be destroyed from now on.
int Failed(EdofStack* stack, int code, const std::string& message) {
  std::lock_guard<std::mutex> lock(stack->mutex);
  if (!stack->failed) stack->first_failure = message;
  stack->message = message;
  stack->failed = true;
  return code;
}

// Whether the stack takes a call now: not after a failure nor after the
// finish. Returns the code (and sets the message) if not; otherwise counts
// an EdofStackAddFrame call under way when `adding`.
int Enter(EdofStack* stack, const std::string& call, bool adding) {
  std::lock_guard<std::mutex> lock(stack->mutex);
  if (stack->failed) {
    stack->message = call + ": the stack failed earlier (" +
                     stack->first_failure + ") and can only be destroyed";
    return EDOF_STACK_BAD_STATE;
  }
  if (stack->finished) {
    stack->failed = true;
    stack->first_failure = stack->message = call + ": the stack is finished";
    return EDOF_STACK_BAD_STATE;
  }
  if (adding) ++stack->adding;
  return EDOF_STACK_OK;
}

}  // namespace

extern "C" {

void EDOF_CALL EdofStackInitOptions(EdofStackOptions* options) {
  if (options == nullptr) return;
  options->window = 13;
  options->consistency = 9;
  options->align = EDOF_ALIGN_SIMILARITY;
  options->reference = -1;
  options->threads = 0;
  options->memory_limit = EDOF_STACK_MEMORY_AVAILABLE;
  options->focus_map = nullptr;
  options->match = 1;
  options->strict_align = 0;
  options->linear_light = 0;
}

int EDOF_CALL EdofStackCreate(const EdofStackOptions* options,
                              EdofStack** stack) {
  if (stack == nullptr) {
    create_message = "no place for the stack (null pointer)";
    return EDOF_STACK_INVALID_ARGUMENT;
  }
  *stack = nullptr;
  if (options == nullptr) {
    create_message = "no options (null pointer)";
    return EDOF_STACK_INVALID_ARGUMENT;
  }
  const std::string problem = OptionProblem(*options);
  if (!problem.empty()) {
    create_message = problem;
    return EDOF_STACK_INVALID_ARGUMENT;
  }
  // The host's focus map, or libedof's, opened only now.
  EdofStackOptions resolved = *options;
  if (resolved.focus_map == nullptr) {
    resolved.focus_map = edof_stack::LibedofFocusMap(&create_message);
    if (resolved.focus_map == nullptr) return EDOF_STACK_NO_LIBRARY;
  }
  EdofStack* made = nullptr;
  const int code =
      Guarded("", &create_message, [&] { made = new EdofStack(resolved); });
  if (code == EDOF_STACK_OK) *stack = made;
  return code;
}

int EDOF_CALL EdofStackAddFrame(EdofStack* stack, int index,
                                const EdofFrame* frame) {
  if (stack == nullptr) return EDOF_STACK_INVALID_ARGUMENT;
  const std::string where = "frame " + std::to_string(index);
  if (const int code = Enter(stack, where, true)) return code;
  struct Leave {
    EdofStack* stack;
    ~Leave() {
      std::lock_guard<std::mutex> lock(stack->mutex);
      --stack->adding;
    }
  } leave{stack};
  if (frame == nullptr)
    return Failed(stack, EDOF_STACK_INVALID_ARGUMENT,
                  where + ": no frame (null pointer)");
  if (index < 0 || index >= EDOF_STACK_MAX_FRAMES)
    return Failed(stack, EDOF_STACK_INVALID_ARGUMENT,
                  where + ": a stack holds at most " +
                      std::to_string(EDOF_STACK_MAX_FRAMES) +
                      " frames, indices 0 to " +
                      std::to_string(EDOF_STACK_MAX_FRAMES - 1));
  std::string message;
  const int code = Guarded(
      where, &message, [&] { AddFrameStages(stack->engine, index, *frame); });
  return code == EDOF_STACK_OK ? code : Failed(stack, code, message);
}

int EDOF_CALL EdofStackFinish(EdofStack* stack, EdofFrameSource source,
                              EdofFrameRelease release, void* user,
                              EdofStackResult* result) {
  if (stack == nullptr) return EDOF_STACK_INVALID_ARGUMENT;
  if (const int code = Enter(stack, "finish", false)) return code;
  {
    std::lock_guard<std::mutex> lock(stack->mutex);
    if (stack->adding > 0) {
      stack->failed = true;
      stack->first_failure = stack->message =
          "finish: frames are still being added";
      return EDOF_STACK_BAD_STATE;
    }
    stack->finished = true;
  }
  if (result == nullptr)
    return Failed(stack, EDOF_STACK_INVALID_ARGUMENT,
                  "finish: no result (null pointer)");
  const HostFrameSource frames(source, release, user);
  std::string message;
  const int code = Guarded(
      "", &message, [&] { FinishStages(stack->engine, frames, result); });
  stack->engine.EndWorkers();
  if (code != EDOF_STACK_OK) return Failed(stack, code, message);
  // What the finish did otherwise than asked, for the host to pass on.
  std::lock_guard<std::mutex> lock(stack->mutex);
  stack->message.clear();
  for (const std::string& note : stack->engine.notes())
    stack->message += (stack->message.empty() ? "" : "; ") + note;
  return code;
}

int EDOF_CALL EdofStackCheckMemory(EdofStack* stack, const EdofFrame* kind) {
  if (stack == nullptr) return EDOF_STACK_INVALID_ARGUMENT;
  const std::string where = "frame 0";
  if (const int code = Enter(stack, where, false)) return code;
  if (kind == nullptr)
    return Failed(stack, EDOF_STACK_INVALID_ARGUMENT,
                  where + ": no frame (null pointer)");
  // The description alone: its pixels are not read.
  EdofFrame described = *kind;
  described.data = kind;
  described.stride =
      static_cast<ptrdiff_t>(kind->width) * kind->channels * (kind->bits / 8);
  const edof_stack::FrameProblem problem =
      edof_stack::CheckFrame(described, nullptr);
  if (problem.code != EDOF_STACK_OK)
    return Failed(stack, problem.code, where + ": " + problem.what);
  std::string message;
  const int code = Guarded(where, &message,
                           [&] { stack->engine.CheckMemoryFor(described); });
  return code == EDOF_STACK_OK ? code : Failed(stack, code, message);
}

size_t EDOF_CALL EdofStackMemoryNeeded(const EdofStack* stack,
                                       const EdofFrame* kind, int frames) {
  if (stack == nullptr || kind == nullptr || frames < 1 ||
      frames > EDOF_STACK_MAX_FRAMES)
    return 0;
  EdofFrame described = *kind;
  described.data = kind;
  described.stride =
      static_cast<ptrdiff_t>(kind->width) * kind->channels * (kind->bits / 8);
  if (edof_stack::CheckFrame(described, nullptr).code != EDOF_STACK_OK)
    return 0;
  try {
    return stack->engine.MemoryNeededWith(described, frames);
  } catch (...) {
    return 0;
  }
}

int EDOF_CALL EdofStackDefaultThreads(void) {
  try {
    return edof_stack::DefaultThreads();
  } catch (...) {
    return 1;  // the cgroup's files could not be read into memory
  }
}

const char* EDOF_CALL EdofStackMessage(const EdofStack* stack) {
  if (stack == nullptr) return create_message.c_str();
  EdofStack* mutable_stack = const_cast<EdofStack*>(stack);
  std::lock_guard<std::mutex> lock(mutable_stack->mutex);
  return stack->message.c_str();
}

void EDOF_CALL EdofStackDestroy(EdofStack* stack) { delete stack; }

int EDOF_CALL EdofStackSetProgress(EdofStack* stack, int frames,
                                   EdofStackProgressFunction function,
                                   void* user) {
  if (stack == nullptr) return EDOF_STACK_INVALID_ARGUMENT;
  if (const int code = Enter(stack, "progress", false)) return code;
  if (frames < 0 || frames > EDOF_STACK_MAX_FRAMES) {
    std::lock_guard<std::mutex> lock(stack->mutex);
    stack->message =
        "progress: frames " + std::to_string(frames) + ": a count from 1 to " +
        std::to_string(EDOF_STACK_MAX_FRAMES) + ", or 0 if not known";
    return EDOF_STACK_INVALID_ARGUMENT;
  }
  stack->engine.progress().SetFunction(function, user, frames);
  return EDOF_STACK_OK;
}

size_t EDOF_CALL EdofStackMemoryAvailable(void) {
  try {
    return edof_stack::MemoryBudget();
  } catch (...) {
    return SIZE_MAX;  // what bounds the process could not be read
  }
}

}  // extern "C"
