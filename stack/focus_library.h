// SPDX-License-Identifier: Apache-2.0
// libedof's focus map for a stack whose host passes none. libedofstack does
// not link libedof: it opens it only here, so that a host that passes its
// own ExtendDeepOfField (a library chosen at run time) never has two copies
// of libedof in the process.
#ifndef EDOF_STACK_FOCUS_LIBRARY_H_
#define EDOF_STACK_FOCUS_LIBRARY_H_

#include <string>

#include "edof.h"

namespace edof_stack {

// ExtendDeepOfField from the libedof already in the process, else the one
// beside libedofstack, else the one the system's search finds by its
// SONAME; opened on the first call and kept open. Null, with `error` set
// to one line naming the library and the cause, if none can be had.
ExtendDeepOfFieldFunction LibedofFocusMap(std::string* error);

}  // namespace edof_stack

#endif  // EDOF_STACK_FOCUS_LIBRARY_H_
