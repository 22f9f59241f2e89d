// SPDX-License-Identifier: Apache-2.0
/* edof: the focus-measure map of an 8-bit three-channel image.
 *
 * The library exports one function, ExtendDeepOfField. A host loads the
 * library at run time (dlopen/dlsym or LoadLibrary/GetProcAddress) and finds
 * the function by that plain, undecorated name.
 *
 * Contract of ExtendDeepOfField(image, map):
 *   - image: an IplImage of 8-bit unsigned pixels, three interleaved bytes per
 *     pixel. Only width, height, imageData and widthStep are read; row r starts
 *     at imageData + r * widthStep. nChannels, depth, channelSeq, origin and
 *     roi are not read: the whole image is processed and the bytes of a pixel
 *     are weighed in the order they lie in memory (0.299, 0.587, 0.114).
 *     Padding bytes after a row's last pixel are never read.
 *   - map: a CvMat whose data holds height rows of width floats, row after
 *     row, with no padding (row stride 4 * width bytes). Only its data pointer
 *     is read; its type, step, rows and cols are not consulted. Every element
 *     is overwritten.
 *   - The map is E (x) (S (x) I): I the intensity (b0*0.299 + b1*0.587 +
 *     b2*0.114) / 255, S the 3x3 kernel of nine 0.1111f, E the 3x3 kernel
 *     of 0.3333f with -2.6667f at its centre, (x) a correlation with a zero
 *     border.
 *   - Numerics: every value is computed in double precision and rounded to
 *     single precision each time it is stored, the nine terms of each
 *     correlation taken in the kernel's row-major order.
 *   - A call with a null image, null pixels, a null map, null map data, or a
 *     width or height of 0 or less returns at once and writes nothing. If the
 *     call cannot get its working storage, every element of the map is set to
 *     a quiet NaN. No C++ exception leaves the call.
 *   - The library keeps no state: calls are independent and may run on several
 *     threads at once, each with its own map.
 *
 * A C++ host may include this header before or after OpenCV's C headers. A C
 * host sees IplImage and CvMat by their tags only, without their layout.
 */
#ifndef EDOF_H_
#define EDOF_H_

/* The version, written here only: the build reads these three lines. The
 * SONAME is libedof.so.EDOF_VERSION_MAJOR. */
#define EDOF_VERSION_MAJOR 1
#define EDOF_VERSION_MINOR 0
#define EDOF_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH", spelled from the numbers above. */
#define EDOF_STRINGIFY_(x) #x
#define EDOF_STRINGIFY(x) EDOF_STRINGIFY_(x)
#define EDOF_VERSION                 \
  EDOF_STRINGIFY(EDOF_VERSION_MAJOR) \
  "." EDOF_STRINGIFY(EDOF_VERSION_MINOR) "." EDOF_STRINGIFY(EDOF_VERSION_PATCH)
/* One number for comparisons: 0xMMmmpp. */
#define EDOF_VERSION_NUMBER \
  ((EDOF_VERSION_MAJOR << 16) | (EDOF_VERSION_MINOR << 8) | EDOF_VERSION_PATCH)

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(EDOF_BUILDING_LIBRARY)
#define EDOF_EXPORT __declspec(dllexport)
#else
#define EDOF_EXPORT __declspec(dllimport)
#endif
#define EDOF_CALL __cdecl
#elif defined(__GNUC__)
#define EDOF_EXPORT __attribute__((visibility("default")))
#define EDOF_CALL
#else
#define EDOF_EXPORT
#define EDOF_CALL
#endif

/* The same declarations that OpenCV's types_c.h makes, so either may come
 * first. */
typedef struct _IplImage IplImage;
typedef struct CvMat CvMat;

#ifdef __cplusplus
extern "C" {
#endif

EDOF_EXPORT void EDOF_CALL ExtendDeepOfField(const IplImage* image, CvMat* map);

/* The type of ExtendDeepOfField, for hosts that look it up at run time. */
typedef void(EDOF_CALL* ExtendDeepOfFieldFunction)(const IplImage* image,
                                                   CvMat* map);

#ifdef __cplusplus
}
#endif

#endif /* EDOF_H_ */
