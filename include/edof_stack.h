// SPDX-License-Identifier: Apache-2.0
/* edof_stack: focus stacking, the engine behind every edof host.
 *
 * A stack object is created from options, given its frames one at a time as
 * pixel buffers, and finished into the caller's composite and index buffers.
 * Per pixel, the engine scores each frame's focus (libedof's focus map,
 * aggregated over a window), chooses the sharpest frame (near silhouettes,
 * where the choice jumps, by a 3 x 3 box instead), filters the chosen index
 * for consistency, and copies each pixel from the frame it names. With
 * alignment on, each frame is first registered to a reference frame and
 * resampled into its geometry; pixels that a frame does not cover are never
 * chosen. With exposure matching on, a frame whose exposure or colour
 * differs from the reference frame's (flicker, drifting white balance) is
 * first multiplied by a gain per channel, in linear light, that brings it
 * to the reference's; frames are scored and copied as matched. The gains
 * are estimated from means over large blocks, which defocus does not
 * change; 8-bit samples are taken as sRGB-encoded (decoded, multiplied,
 * encoded again), 16-bit samples as linear (multiplied, rounded, saturated
 * at 65535); alpha is kept. While every frame's gains lie within what noise
 * and defocus leave on evenly exposed stacks (6% of 1), the stack is left
 * as it is, so that such a stack comes out exactly as without matching;
 * once one frame is clearly off, every frame takes its gains. A part of the
 * subject that moves between frames (where the frames' block means jump
 * along the stack, as focus alone never makes them) is taken from one
 * frame, not assembled from two poses.
 *
 * The calls, in order:
 *
 *   EdofStackOptions options;
 *   EdofStackInitOptions(&options);               defaults, then change fields
 *   EdofStack* stack;
 *   EdofStackCreate(&options, &stack);
 *   EdofStackSetProgress(stack, n, show, user);   optional: progress reports
 *   EdofStackAddFrame(stack, i, &frame);          for each frame, any order
 *   EdofStackFinish(stack, source, release, user, &result);
 *   EdofStackDestroy(stack);
 *
 * EdofStackFuse (at the end) makes the composite of an index the host gives
 * (an edited one, say) from the frames and the finish's transforms.
 *
 * Frames: every frame has the same width, height, channels, bits and layout.
 * The index given with a frame is its place in the stack; frames may be added
 * in any order (and from several threads at once), and the result does not
 * depend on that order nor on the number of threads: where two frames score
 * the same, the lower index wins. At finish the indices must be exactly 0 ..
 * n-1, each added once, with 1 <= n <= EDOF_STACK_MAX_FRAMES.
 * EdofStackAddFrame reads the buffer only during the call.
 *
 * The finish call may need some frames again: the choice near silhouettes
 * and the consistency filter move a few pixels to frames other than their
 * first choice; alignment, when it finds motion, resamples and scores the
 * frames again; so does exposure matching when it changes some frame; and
 * a 16-bit stack whose range (below) grows after its first frames is
 * scored again. It asks the host for them through `source`,
 * one at a time, in index order, from the thread that called
 * EdofStackFinish, each frame at most twice;
 * `release` (which may be null) is called once the engine is done with each
 * frame that `source` filled. A host that cannot give frames again passes a
 * null source: the finish call then fails with EDOF_STACK_NO_SOURCE if it
 * needs one. A frame given again must hold the very samples it was added
 * with: the engine keeps a checksum of each frame's samples, and a frame
 * that comes back otherwise (a file replaced while the stack was made)
 * fails the finish with EDOF_STACK_MISMATCH ("frame 3: changed while
 * stacking ..."), never a composite mixed from two images.
 *
 * Memory: the engine keeps the running state (composite, best score and
 * index, and the best score and index of the small box that decides pixels
 * near silhouettes: 15 bytes a pixel for 8-bit RGB), small pyramids for
 * alignment, a thumbnail of block means of every frame for exposure
 * matching, and while a frame is processed a few bands of rows (at finish,
 * also a frame or two matched and resampled); it never holds a whole
 * stack.
 *
 * Errors: every call returns EDOF_STACK_OK (0) or an error code; the stack's
 * message (EdofStackMessage) then says what failed, in one line naming the
 * frame by its index ("frame 3: ..."). After an error in EdofStackAddFrame or
 * EdofStackFinish the stack can only be destroyed. Nothing is written to the
 * caller's output buffers unless EdofStackFinish succeeds. No C++ exception
 * leaves a call, and nothing aborts.
 */
#ifndef EDOF_STACK_H_
#define EDOF_STACK_H_

#include <stddef.h>
#include <stdint.h>

#include "edof.h"

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(EDOF_BUILDING_STACK)
#define EDOF_STACK_EXPORT __declspec(dllexport)
#else
#define EDOF_STACK_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define EDOF_STACK_EXPORT __attribute__((visibility("default")))
#else
#define EDOF_STACK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The index is 16 bits wide: at most this many frames. */
#define EDOF_STACK_MAX_FRAMES 65535

/* Return codes. */
#define EDOF_STACK_OK 0
#define EDOF_STACK_INVALID_ARGUMENT 1 /* a null pointer, a bad option */
#define EDOF_STACK_MISMATCH 2         /* a frame unlike the others */
#define EDOF_STACK_NO_MEMORY 3        /* storage, or the memory limit */
#define EDOF_STACK_NO_SOURCE 4        /* a frame is needed again */
#define EDOF_STACK_SOURCE_FAILED 5    /* the host's source failed */
#define EDOF_STACK_ALIGNMENT_FAILED 6 /* a frame could not be registered */
#define EDOF_STACK_BAD_STATE 7        /* a call out of order */
#define EDOF_STACK_INTERNAL_ERROR 8   /* a fault of the engine's own */
#define EDOF_STACK_NO_LIBRARY 9       /* no focus map given, no libedof */
#define EDOF_STACK_STOPPED 10         /* the progress function said stop */

/* memory_limit: what the machine can give (EdofStackMemoryAvailable). */
#define EDOF_STACK_MEMORY_AVAILABLE ((size_t)-1)

/* Alignment models. */
#define EDOF_ALIGN_NONE 0
#define EDOF_ALIGN_SIMILARITY 1 /* scale, rotation, translation */
#define EDOF_ALIGN_AFFINE 2

/* Channel order of 3- and 4-channel frames. The focus measure weighs red
 * 0.299, green 0.587 and blue 0.114 whichever order the frames use; the
 * composite keeps the frames' own order. */
#define EDOF_LAYOUT_RGB 0 /* RGB, RGBA: as numpy users hold images */
#define EDOF_LAYOUT_BGR 1 /* BGR, BGRA: as OpenCV decodes files */

typedef struct EdofStackOptions {
  int window;          /* side of the box that aggregates focus: odd, 1..255;
                          default 13 */
  int consistency;     /* side of the median filter on the chosen index: odd,
                          1 (none) .. 255; default 9 */
  int align;           /* EDOF_ALIGN_*; default EDOF_ALIGN_SIMILARITY */
  int reference;       /* the frame whose geometry the result takes, or -1 to
                          let the engine choose (default -1) */
  int threads;         /* worker threads, all the engine runs; 0 for one per
                          core the process may use, by its CPU affinity mask
                          and its cgroup's CPU quota (default 0). From the
                          first frame until the finish returns (or the stack
                          is destroyed), OpenCV runs serially in the whole
                          process (the engine's workers are its parallelism;
                          the host's setting comes back after) */
  size_t memory_limit; /* bytes the stack may take (the engine's own, the
                          result's composite and index, and the frame being
                          added), EDOF_STACK_MEMORY_AVAILABLE (the default)
                          for what the machine can give as the stack is
                          created (EdofStackMemoryAvailable), 0 for no limit:
                          a stack that needs more fails with
                          EDOF_STACK_NO_MEMORY at its first frame, before
                          any work ("frame 0: the stack needs about N MiB for
                          frames of WxH, M MiB available"), or with
                          alignment, whose pyramids grow with the frames, at
                          the frame that would pass the limit */
  ExtendDeepOfFieldFunction focus_map; /* the focus map to use, or null
                                          (default) for libedof's: the one
                                          in the process, else the one
                                          beside libedofstack, else the
                                          system's by its SONAME, opened
                                          only then (libedofstack does not
                                          link it) */
  int match;        /* 1 to match each frame's exposure and colour to the
                       reference's (default), 0 to take them as they are */
  int strict_align; /* 1 to fail with EDOF_STACK_ALIGNMENT_FAILED, naming
                       the frame, where alignment would otherwise pass a
                       frame by with a note (no detail to register on,
                       frames too small to register); 0 (default) for the
                       note */
  int linear_light; /* 1 when 16-bit samples are proportional to light (raw
                       conversions, microscopes): they are scored through
                       the sRGB curve, as encoded 8-bit images are, so that
                       shadows weigh as they are seen; 0 (default) to score
                       them as their values spread over 8 bits */
} EdofStackOptions;

/* A frame: `height` rows of `width` pixels of `channels` (1 grey, 3 colour,
 * 4 colour and alpha) interleaved samples of `bits` (8, or 16 in the
 * machine's byte order; the data and the stride then even), row r at data +
 * r * stride. In a 16-bit stack the focus measure maps the range the stack
 * actually uses onto 8 bits (one range for the whole stack, found from the
 * frames); the composite keeps the full depth. The range is [0, M] with M
 * the smallest 2^k - 1 (k >= 8) at or above the stack's largest colour
 * sample of a pixel with data (alpha is not counted): 0..510 is measured as
 * 0..511, 12-bit data as 0..4095. Pixels whose alpha is 0 are no data: never
 * chosen. */
typedef struct EdofFrame {
  const void* data;
  ptrdiff_t stride; /* bytes from one row to the next */
  int width, height;
  int channels; /* 1, 3 or 4 */
  int bits;     /* 8 or 16 */
  int layout;   /* EDOF_LAYOUT_* */
} EdofFrame;

/* Gives the engine frame `index` again, as it was added: fills `frame` and
 * returns 0, or returns non-zero (and may write a one-line reason into
 * `message`, `message_size` bytes) if it cannot. */
typedef int(EDOF_CALL* EdofFrameSource)(void* user, int index, EdofFrame* frame,
                                        char* message, size_t message_size);
/* Tells the host that the engine is done with a frame `source` filled. */
typedef void(EDOF_CALL* EdofFrameRelease)(void* user, int index,
                                          const EdofFrame* frame);

/* One frame's registration: `to_frame` maps a pixel (x, y) of the result
 * (the reference frame's geometry) to the frame's pixel (x', y') =
 * (m[0] x + m[1] y + m[2], m[3] x + m[4] y + m[5]); `corner_motion` is the
 * distance in pixels between each corner of the result and its image in the
 * frame (top left, top right, bottom right, bottom left). `gain` is the
 * factor, in linear light, by which exposure matching multiplied each of
 * the frame's channels, in the frame's channel order (unused entries and
 * alpha 1); exactly 1 for a frame it left as it is. */
typedef struct EdofTransform {
  double to_frame[6];
  double corner_motion[4];
  double gain[4];
} EdofTransform;

/* The caller's outputs. Any pointer may be null, for an output not wanted. */
typedef struct EdofStackResult {
  void* composite; /* height rows of width pixels, the frames' channels,
                      bits and layout */
  ptrdiff_t composite_stride;
  uint16_t* index;           /* height rows of width chosen frame indices */
  ptrdiff_t index_stride;    /* bytes from one row to the next */
  EdofTransform* transforms; /* room for `transforms_capacity` frames, at
                                least the stack's; the motion is the
                                identity for every frame when alignment is
                                off or found no motion, the gains 1 when
                                matching is off or found no flicker */
  int transforms_capacity;
  /* Filled by the engine: */
  int frames;     /* frames in the stack */
  int reference;  /* the reference frame */
  int resampled;  /* 1 if any frame was resampled, else 0 */
  int covered[4]; /* x, y, width, height: the largest rectangle of the
                     result that every frame covers (for cropping) */
} EdofStackResult;

typedef struct EdofStack EdofStack;

EDOF_STACK_EXPORT void EDOF_CALL
EdofStackInitOptions(EdofStackOptions* options);

/* Creates a stack; *stack is null on failure. */
EDOF_STACK_EXPORT int EDOF_CALL EdofStackCreate(const EdofStackOptions* options,
                                                EdofStack** stack);

EDOF_STACK_EXPORT int EDOF_CALL EdofStackAddFrame(EdofStack* stack, int index,
                                                  const EdofFrame* frame);

/* Finishes the stack into `result`'s buffers, which must be sized for the
 * frames' width and height. */
EDOF_STACK_EXPORT int EDOF_CALL EdofStackFinish(EdofStack* stack,
                                                EdofFrameSource source,
                                                EdofFrameRelease release,
                                                void* user,
                                                EdofStackResult* result);

/* The last error's message ("" if none); valid until the next call on the
 * stack. After an EdofStackFinish that succeeded, what the finish did
 * otherwise than asked, for the host to pass on ("" if nothing), in one
 * line, each note apart by "; ": "frames of 20x8 are too small to register
 * (...); stacked as they are", "frame 2: no detail to register on, kept as
 * it is" (a black or blank frame, which alignment passes across). A null
 * stack gives the message of the last failed EdofStackCreate on this
 * thread. */
EDOF_STACK_EXPORT const char* EDOF_CALL
EdofStackMessage(const EdofStack* stack);

EDOF_STACK_EXPORT void EDOF_CALL EdofStackDestroy(EdofStack* stack);

/* Progress, for a host that shows how far a stack has come. */
typedef struct EdofStackProgress {
  const char* stage; /* what the engine is doing, in the order they come:
                        "adding frames", "aligning", "matching exposure",
                        "scoring again", "filtering", "moving parts",
                        "fusing"; a stage the stack does not need is
                        never named */
  int done, total;   /* the stage's steps done and in all (frames, or 1 for
                        a stage of one step); total is 0 while frames are
                        added to a stack whose length the host did not say */
  double fraction;   /* of the stack's whole work, from 0 to 1: it never
                        goes back, and is 1 only in the last report, once
                        the finish is done (a stage that turns out not to
                        be needed gives its share to those after it) */
} EdofStackProgress;

/* Called with each report; returns 0 to go on, non-zero to stop the stack:
 * the call under way (EdofStackAddFrame or EdofStackFinish) then fails with
 * EDOF_STACK_STOPPED. `progress` is valid during the call only. */
typedef int(EDOF_CALL* EdofStackProgressFunction)(
    void* user, const EdofStackProgress* progress);

/* Sets the function that receives the stack's progress (null for none, the
 * default), with `frames` the number of frames the host will add (0 if it
 * does not know; the fraction then stays 0 until the finish). Reports come
 * after each frame is added, from the thread that added it, and through the
 * finish, from its thread; never two at once. The function must not call
 * the stack's functions. Set before the first frame is added. */
EDOF_STACK_EXPORT int EDOF_CALL
EdofStackSetProgress(EdofStack* stack, int frames,
                     EdofStackProgressFunction function, void* user);

/* Bytes of memory this process can still take, less headroom for the rest
 * of it (an eighth, and at least 64 MiB): the least of the room under its
 * memory cgroup's limit and those above it (cgroup v2 memory.max, v1
 * memory.limit_in_bytes, their inactive page cache counted as room), under
 * its address-space and data limits (RLIMIT_AS, RLIMIT_DATA), and the
 * system's available memory (MemAvailable); (size_t)-1 when none of these
 * bounds it. The default memory limit of a stack; a host may refuse a frame
 * that would decode to more, before decoding it. */
EDOF_STACK_EXPORT size_t EDOF_CALL EdofStackMemoryAvailable(void);

/* Checks, before the first frame is added, that a stack of frames like
 * `kind` (its width, height, channels, bits and layout; data and stride are
 * not read) fits the memory limit, as adding the first frame checks: so
 * that a host can refuse a stack from a file's header, before it decodes a
 * frame. Returns EDOF_STACK_OK, or EDOF_STACK_NO_MEMORY (the stack can then
 * only be destroyed) with the message the first frame would give. */
EDOF_STACK_EXPORT int EDOF_CALL EdofStackCheckMemory(EdofStack* stack,
                                                     const EdofFrame* kind);

/* The bytes that the memory limit counts for this stack once `frames` frames
 * like `kind` (data and stride are not read) are added, as the frames added
 * are checked against it: the engine's own, the result's composite and index,
 * and the one frame being added. With alignment it is nearly the same for
 * any number of frames added in index order; frames added far out of order
 * are counted with the pyramids they leave waiting for neighbours not added
 * yet, which can pass it. A host that holds more decoded frames than
 * that one can tell from it how many fit beside the stack. 0 for a null
 * argument, a frame the stack would refuse, or `frames` out of 1 ..
 * EDOF_STACK_MAX_FRAMES. */
EDOF_STACK_EXPORT size_t EDOF_CALL EdofStackMemoryNeeded(const EdofStack* stack,
                                                         const EdofFrame* kind,
                                                         int frames);

/* The worker threads the engine starts for `threads` 0 (in the options, a
 * fusion or a map of contested choices): one per CPU that the process may
 * use, by its affinity mask and its cgroup's CPU quota; at least 1, read
 * afresh on each call. A host that runs threads of its own beside the
 * engine (decoders, say) can size them alike. */
EDOF_STACK_EXPORT int EDOF_CALL EdofStackDefaultThreads(void);

/* Fusion from a given index: the composite of a stack's frames when each
 * pixel is taken from the frame that the caller's index names, with no
 * choice made. Each frame is matched by its gains and resampled by its
 * transform as EdofStackFinish did: a frame whose gains are not all exactly
 * 1 is matched (8-bit samples decoded from sRGB, multiplied, encoded again;
 * 16-bit samples multiplied, rounded, saturated at 65535; alpha kept), then
 * a frame whose to_frame is not exactly the identity is resampled into the
 * result's geometry (Lanczos-4, the border replicated). Where the named
 * frame holds no data (outside it once resampled, or alpha 0), the pixel is
 * zero, as the finish leaves a pixel that no frame covers. The index and
 * transforms that EdofStackFinish gave thus fuse into its composite bit for
 * bit, and an index edited by hand (a retouch: frame k painted over a
 * region) into the composite of that choice.
 *
 * The frames come from `source` as at finish: from the calling thread, in
 * index order, each at most once and only those that the index names;
 * `release` (which may be null) is called once the engine is done with
 * each. They must all be of `kind`. Nothing is written to `composite`
 * unless the call succeeds. */
typedef struct EdofFuseRequest {
  EdofFrame kind;        /* the frames' width, height, channels, bits and layout
                            (data and stride are not read): also the composite's */
  int frames;            /* frames in the stack, 1 .. EDOF_STACK_MAX_FRAMES */
  const uint16_t* index; /* kind.height rows of kind.width frame
                            numbers, each below `frames` */
  ptrdiff_t index_stride;          /* bytes from one row to the next, even */
  const EdofTransform* transforms; /* `frames` of them, as EdofStackFinish
                                      gave them (corner_motion is not read),
                                      or null for every frame as it is */
  int threads;                     /* worker threads, 0 for one per core */
} EdofFuseRequest;

/* Fuses `request` into `composite`: kind.height rows of kind.width pixels
 * of the frames' channels, bits and layout, row r at composite + r *
 * composite_stride. Returns EDOF_STACK_OK or an error code: an index value
 * that names no frame, a bad transform or buffer: INVALID_ARGUMENT; no
 * source: NO_SOURCE; a source that fails, or gives a frame unlike `kind`:
 * SOURCE_FAILED; EdofStackFuseMessage says what failed. */
EDOF_STACK_EXPORT int EDOF_CALL EdofStackFuse(const EdofFuseRequest* request,
                                              EdofFrameSource source,
                                              EdofFrameRelease release,
                                              void* user, void* composite,
                                              ptrdiff_t composite_stride);

/* The message of the last EdofStackFuse that failed on this thread, in one
 * line naming the frame by its index where one is at fault ("" if none). */
EDOF_STACK_EXPORT const char* EDOF_CALL EdofStackFuseMessage(void);

/* Where the stack's choice is contested: for the pixels of `index` (the
 * chosen frame of each pixel, as EdofStackFinish gave it or as edited), a
 * map of how strongly a frame far from the chosen one claims the pixel, for
 * a host to show where a retouch may be wanted (a bristle over the
 * background, a moving part, a halo beside a silhouette).
 *
 * Per pixel, with c the frame `index` names there: every frame is matched by
 * its gains and resampled by its transform as EdofStackFuse does, and scored
 * by the stack's focus score with `window` (each frame measured as the stack
 * measures it; 16-bit frames through one range for all, that of frame 0,
 * samples above it counted as its top). The contenders are the frames at
 * least two places from c in the stack (c - 2 and below, c + 2 and above)
 * that hold data at the pixel; the neighbours c - 1 and c + 1 show the same
 * plane a little out of focus and contest nothing. Of the contenders, the
 * one with the highest score (the lower index where two score the same) is
 * the rival. With r its score over the chosen frame's (r is 1 where both
 * score 0, and where the chosen frame scores 0 and the rival more), its
 * claim is 2r - 1 within 0 .. 1: nothing from a rival half as sharp as the
 * chosen frame or less, all from one as sharp or sharper. Its difference is
 * the mean, over red, green and blue on the focus measure's 8-bit scale, of
 * the absolute difference between the rival's pixel and the chosen frame's
 * (the composite's); a difference of 32 or more counts fully, less in
 * proportion (a contender that looks the same needs no retouch). The map is
 * round(255 x claim x min(1, difference / 32)): 0 where nothing contests the
 * choice, 255 where a frame far away is at least as sharp and shows
 * something else. It is 0 where the chosen frame or every contender holds no
 * data, and everywhere in stacks of fewer than three frames. Within a
 * window's reach of the image's edges the focus measure sees the edge
 * itself in every frame, so that the frames' scores come closer and the map
 * runs higher there than inside for the same scene.
 *
 * The frames come from `source` as for EdofStackFuse: from the calling
 * thread, in index order, every frame once (none in a stack of fewer than
 * three frames); `release` (which may be null) is called once the engine is
 * done with each. The work runs in bands of rows on `fuse.threads` workers;
 * besides a frame at a time (matched and resampled), it keeps 15 bytes a
 * pixel (the map among them). Nothing is written to `map` unless the call
 * succeeds. */
typedef struct EdofDisagreementRequest {
  EdofFuseRequest fuse; /* the frames, the chosen index, the transforms and
                           threads, as for EdofStackFuse */
  int window;           /* side of the box that aggregates focus, as the
                           stack's option: odd, 1..255 */
  int linear_light;     /* as the stack's option: 16-bit samples proportional
                           to light are scored through the sRGB curve */
  ExtendDeepOfFieldFunction focus_map; /* the focus map, or null for
                                          libedof's, as the stack's option */
} EdofDisagreementRequest;

/* Writes the map of `request` into `map`: kind.height rows of kind.width
 * bytes, row r at map + r * map_stride. Returns EDOF_STACK_OK or an error
 * code as EdofStackFuse does (and NO_LIBRARY where no focus map can be
 * had); EdofStackDisagreementMessage says what failed. */
EDOF_STACK_EXPORT int EDOF_CALL EdofStackDisagreement(
    const EdofDisagreementRequest* request, EdofFrameSource source,
    EdofFrameRelease release, void* user, uint8_t* map, ptrdiff_t map_stride);

/* The message of the last EdofStackDisagreement that failed on this thread,
 * in one line ("" if none). */
EDOF_STACK_EXPORT const char* EDOF_CALL EdofStackDisagreementMessage(void);

#ifdef __cplusplus
}
#endif

#endif /* EDOF_STACK_H_ */
