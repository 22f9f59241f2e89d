// SPDX-License-Identifier: Apache-2.0
#include "transforms_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json_value.h"

namespace edof_cli {

namespace {

// Takes exactly `count` numbers from a JSON array. A null pointer, which stands for an absent
// member, fails the same way as a wrong length or a non-number. Elements are stored as they are
// checked, so a failure can leave `out` partly written.
bool Numbers(const JsonValue* v, size_t count, double* out) {
  if (v == nullptr || v->kind != JsonValue::kArray || v->items.size() != count)
    return false;
  for (size_t i = 0; i < count; ++i) {
    if (v->items[i].kind != JsonValue::kNumber) return false;
    out[i] = v->items[i].number;
  }
  return true;
}

// The cast drops any fraction and the comparison then catches the loss: 3.0 gives 3 and passes,
// 2.5 gives 2 and fails.
bool Integer(const JsonValue* v, int* out) {
  if (v == nullptr || v->kind != JsonValue::kNumber) return false;
  *out = static_cast<int>(v->number);
  return *out == v->number;
}

// One frame's entry; `why` says what is wrong with it.
bool ReadFrame(const JsonValue& frame, int channels, EdofTransform* t,
               std::string* file, std::string* why) {
  // The matrix is two rows of three, stored row after row in the six entries of to_frame, so the
  // second row starts at offset 3. It is required, while corner_motion, gain and file may be
  // absent.
  const JsonValue* matrix = frame.Member("reference_to_frame");
  if (matrix == nullptr || matrix->kind != JsonValue::kArray ||
      matrix->items.size() != 2 ||
      !Numbers(&matrix->items[0], 3, t->to_frame) ||
      !Numbers(&matrix->items[1], 3, t->to_frame + 3))
    return *why = "no 2x3 reference_to_frame", false;
  double motion[4] = {0, 0, 0, 0};
  if (const JsonValue* m = frame.Member("corner_motion"))
    if (!Numbers(m, 4, motion)) return *why = "a bad corner_motion", false;
  for (int k = 0; k < 4; ++k) t->corner_motion[k] = motion[k];
  // The file's order (grey; red, green, blue, alpha) into the decoded
  // frames' (blue first).
  double gain[4] = {1, 1, 1, 1};
  // An absent gain leaves 1 for each channel, which means no exposure change. A gain that is
  // present must have exactly one value per decoded channel, so a colour registration is refused
  // for grey frames.
  const JsonValue* g = frame.Member("gain");
  if (g != nullptr && !Numbers(g, static_cast<size_t>(channels), gain))
    return *why = "gain needs " + std::to_string(channels) +
                  (channels == 1 ? " value" : " values") + " for frames of " +
                  std::to_string(channels) +
                  (channels == 1 ? " channel" : " channels"),
           false;
  for (int k = 0; k < 4; ++k) t->gain[k] = 1;
  if (channels == 1) {
    t->gain[0] = gain[0];
  } else {
    // Red and blue trade places and green stays: a file gain of [1.1, 1, 0.9] is stored as {0.9,
    // 1, 1.1, 1}.
    t->gain[0] = gain[2];
    t->gain[1] = gain[1];
    t->gain[2] = gain[0];
    if (channels == 4) t->gain[3] = gain[3];
  }
  const JsonValue* name = frame.Member("file");
  if (name != nullptr && name->kind == JsonValue::kString) *file = name->text;
  return true;
}

}  // namespace

bool ReadTransforms(const std::string& path, int channels, StackTransforms* out,
                    std::string* error) {
  std::ifstream in(path, std::ios::binary);
  // The comma operator stores the message and then yields false, so each failure is reported and
  // returned in one statement.
  if (!in) return *error = path + ": " + std::strerror(errno), false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return *error = path + ": cannot be read", false;
  JsonValue root;
  std::string why;
  if (!ParseJson(text.str(), &root, &why))
    return *error = path + ": not JSON (" + why + ")", false;
  const JsonValue* frames = root.Member("frames");
  if (root.kind != JsonValue::kObject || frames == nullptr ||
      frames->kind != JsonValue::kArray)
    return *error = path +
                    ": no \"frames\": not a registration that edof "
                    "stack --transforms wrote",
           false;
  *out = StackTransforms();
  // `out` has been reset by now, so a failure from here on leaves it partly filled; its contents
  // count only when the call returns true.
  if (!Integer(root.Member("reference"), &out->reference))
    return *error = path + ": no \"reference\" frame", false;
  const JsonValue* covered = root.Member("covered");
  // Without a covered member the box stays at zeros and gives an empty rectangle. If the member is
  // present, all four integers are needed.
  int box[4] = {0, 0, 0, 0};
  if (covered != nullptr && !(Integer(covered->Member("x"), &box[0]) &&
                              Integer(covered->Member("y"), &box[1]) &&
                              Integer(covered->Member("width"), &box[2]) &&
                              Integer(covered->Member("height"), &box[3])))
    return *error = path + ": a bad \"covered\" area", false;
  out->covered = cv::Rect(box[0], box[1], box[2], box[3]);
  // A frame's number is its position in the array; its "index" member is not read. Both vectors
  // grow together, so transforms[i] and files[i] describe the same frame.
  for (size_t i = 0; i < frames->items.size(); ++i) {
    EdofTransform t{};
    std::string file;
    if (!ReadFrame(frames->items[i], channels, &t, &file, &why))
      return *error = path + ": frame " + std::to_string(i) + ": " + why, false;
    out->transforms.push_back(t);
    out->files.push_back(file);
  }
  return true;
}

}  // namespace edof_cli
