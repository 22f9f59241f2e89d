/* SPDX-License-Identifier: Apache-2.0 */
/* The C structures and constants of edof_stack.h as this compiler lays them
 * out, printed as JSON for the Python binding's test to compare with its
 * ctypes copy: per structure its size and, per field in declaration order,
 * its offset and size. */
#include <stddef.h>
#include <stdio.h>

#include "edof_stack.h"

/* Prints one JSON object, with the members "structures" and "constants", piece by piece as main
   runs. The macros turn names into strings and have the compiler supply sizes, offsets and values;
   Field and Constant format these, and Item writes them with separators. The brackets come from
   separate calls, so each STRUCT_BEGIN needs its STRUCT_END, and the flag here must be set again
   whenever a new list opens. */
static int first; /* no item printed yet in the current list */

static void Item(const char* text) {
  /* The comma goes before an item rather than after it, as JSON allows none at the end of a list. */
  printf("%s%s", first ? "" : ", ", text);
  first = 0;
}

static void Field(const char* name, size_t offset, size_t size) {
  /* Holds 127 characters and the terminator; snprintf would cut a longer item, leaving broken
     JSON. */
  char text[128];
  snprintf(text, sizeof text, "[\"%s\", %zu, %zu]", name, offset, size);
  Item(text);
}

static void Constant(const char* name, long long value) {
  char text[128];
  snprintf(text, sizeof text, "\"%s\": %lld", name, value);
  Item(text);
}

static int structures = 0;

static void StructBegin(const char* name, size_t size) {
  /* The counter is 0 just for the first structure, which therefore gets no comma in front. */
  printf("%s\"%s\": {\"size\": %zu, \"fields\": [", structures++ ? ", " : "",
         name, size);
  first = 1;
}

#define STRUCT_BEGIN(type) StructBegin(#type, sizeof(type))
/* sizeof does not evaluate its operand, so the null pointer is never followed. */
#define FIELD(type, name) \
  Field(#name, offsetof(type, name), sizeof(((type*)0)->name))
#define STRUCT_END() printf("]}")
/* The cast matches %lld whatever integer type the constant has. */
#define CONSTANT(name) Constant(#name, (long long)(name))

int main(void) {
  printf("{\"structures\": {");
  STRUCT_BEGIN(EdofStackOptions);
  FIELD(EdofStackOptions, window);
  FIELD(EdofStackOptions, consistency);
  FIELD(EdofStackOptions, align);
  FIELD(EdofStackOptions, reference);
  FIELD(EdofStackOptions, threads);
  FIELD(EdofStackOptions, memory_limit);
  FIELD(EdofStackOptions, focus_map);
  FIELD(EdofStackOptions, match);
  FIELD(EdofStackOptions, strict_align);
  FIELD(EdofStackOptions, linear_light);
  STRUCT_END();
  STRUCT_BEGIN(EdofFrame);
  FIELD(EdofFrame, data);
  FIELD(EdofFrame, stride);
  FIELD(EdofFrame, width);
  FIELD(EdofFrame, height);
  FIELD(EdofFrame, channels);
  FIELD(EdofFrame, bits);
  FIELD(EdofFrame, layout);
  STRUCT_END();
  STRUCT_BEGIN(EdofTransform);
  FIELD(EdofTransform, to_frame);
  FIELD(EdofTransform, corner_motion);
  FIELD(EdofTransform, gain);
  STRUCT_END();
  STRUCT_BEGIN(EdofStackResult);
  FIELD(EdofStackResult, composite);
  FIELD(EdofStackResult, composite_stride);
  FIELD(EdofStackResult, index);
  FIELD(EdofStackResult, index_stride);
  FIELD(EdofStackResult, transforms);
  FIELD(EdofStackResult, transforms_capacity);
  FIELD(EdofStackResult, frames);
  FIELD(EdofStackResult, reference);
  FIELD(EdofStackResult, resampled);
  FIELD(EdofStackResult, covered);
  STRUCT_END();
  printf("}, \"constants\": {");
  /* The last structure's fields left the flag at 0; without this the constants would open with a
     comma. */
  first = 1;
  CONSTANT(EDOF_STACK_MAX_FRAMES);
  CONSTANT(EDOF_STACK_INVALID_ARGUMENT);
  CONSTANT(EDOF_STACK_MISMATCH);
  CONSTANT(EDOF_STACK_NO_MEMORY);
  CONSTANT(EDOF_STACK_MEMORY_AVAILABLE);
  CONSTANT(EDOF_ALIGN_NONE);
  CONSTANT(EDOF_ALIGN_SIMILARITY);
  CONSTANT(EDOF_ALIGN_AFFINE);
  CONSTANT(EDOF_LAYOUT_RGB);
  printf("}}\n");
  /* Output is buffered, so a failed write may show only at the flush; the exit code then becomes
     1. */
  return fflush(stdout) == 0 ? 0 : 1;
}
