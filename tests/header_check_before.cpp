// SPDX-License-Identifier: Apache-2.0
// The public header before OpenCV's C headers, in C++.
#include <opencv2/core/core_c.h>

#include "edof.h"

ExtendDeepOfFieldFunction edof_header_check_before = ExtendDeepOfField;
