// SPDX-License-Identifier: Apache-2.0
// The public header after OpenCV's C headers, in C++.
#include <opencv2/core/core_c.h>

#include "edof.h"

ExtendDeepOfFieldFunction edof_header_check_after = ExtendDeepOfField;
