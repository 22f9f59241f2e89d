// SPDX-License-Identifier: Apache-2.0
/* The public header compiles as C99 on its own, with the two structures
 * known by their tags only. */
#include "edof.h"

#if !defined(EDOF_VERSION_MAJOR) || EDOF_VERSION_NUMBER < 0x010000
#error "version macros missing"
#endif

ExtendDeepOfFieldFunction edof_header_check_c = ExtendDeepOfField;
