// The public header before OpenCV's C headers, in C++.
#include "edof.h"
#include <opencv2/core/core_c.h>

ExtendDeepOfFieldFunction edof_header_check_before = ExtendDeepOfField;
