// SPDX-License-Identifier: Apache-2.0
// edof fuse: the composite of a given index (as `edof stack --depth` wrote
// it, or edited), from the stack's frames and their registration.
#include <vector>

#include "commands.h"
#include "edof_stack.h"
#include "engine_frames.h"
#include "fuse_frames.h"
#include "image_reader.h"
#include "image_writer.h"
#include "index_file.h"
#include "messages.h"
#include "metadata.h"
#include "outputs.h"
#include "transforms_file.h"

namespace edof_cli {

namespace {

// Writes the composite that an index describes. RunFuse lists the frames, opens the output, then
// reads the first frame, the index and the registration if one is given; PlaceIndex fits the index
// to the frames' size, and the fused result is encoded in memory. The output is committed last, so
// a failure before that commits nothing. The exit code is 0 on success, 2 for a wrong number of
// frames and 1 for other failures found here, while a status from OpenOutputs is passed on as it
// is.
std::string SizeText(const cv::Size& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "a/b.tif" gives "b.tif"; a path without a slash is its own base name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The index in the frames' geometry: as read, or, for an index that
// `edof stack --crop` wrote (the size of the area every frame covers), put
// back in its place with the reference frame around it. Sets `crop` to the
// area to write.
bool PlaceIndex(const Options& o, const cv::Size& size,
                const StackTransforms* registration, cv::Mat* index,
                cv::Rect* crop, std::string* error) {
  *crop = cv::Rect(cv::Point(), size);
  // A full-size index is written out uncropped, even when the registration has a smaller covered
  // area.
  if (index->size() == size) return true;
  if (registration == nullptr || registration->covered.size() != index->size())
    return *error = o.index + ": " + SizeText(index->size()) +
                    ", but the frames are " + SizeText(size) +
                    (registration ? " and the area they all cover is " +
                                        SizeText(registration->covered.size())
                                  : std::string()),
           false;
  *crop = registration->covered;
  // For a 900x700 index whose covered area starts at (50, 40) in 1000x800 frames, the border
  // around it names the reference frame. The fusion thus finds a frame number at each pixel, and
  // the crop leaves that border out of the output.
  cv::Mat whole(size, CV_16UC1, cv::Scalar(registration->reference));
  // whole(*crop) is a view of whole's own pixels with the size checked above, so the copy lands in
  // place.
  index->copyTo(whole(*crop));
  *index = whole;
  return true;
}

}  // namespace

int RunFuse(const Options& o) {
  std::vector<FrameFile> frames;
  std::string error;
  std::vector<std::string> warnings;
  if (!ListFrames(o.inputs, o.allow_damaged, &frames, &error, &warnings))
    return Say(error), 1;
  for (const std::string& warning : warnings) Say("warning: " + warning);
  const int n = static_cast<int>(frames.size());
  if (n > EDOF_STACK_MAX_FRAMES)
    return Say("fuse takes at most " + std::to_string(EDOF_STACK_MAX_FRAMES) +
               " frames, got " + std::to_string(n)),
           2;
  std::vector<std::string> read = o.inputs;
  read.push_back(o.index);
  if (!o.transforms.empty()) read.push_back(o.transforms);
  std::vector<std::unique_ptr<OutputFile>> files;
  // A negative status means go on; zero or more is the exit code to return at once.
  if (const int status = OpenOutputs({{"-o", o.output}}, read, &files);
      status >= 0)
    return status;

  std::vector<unsigned char> bytes;
  std::vector<std::string> notes;
  try {
    // The files as they are before the first reading, for the fusion's.
    std::vector<FileStamp> stamps;
    for (const FrameFile& frame : frames)
      stamps.push_back(FileStamp::Of(frame.path));
    cv::Mat first, index;
    std::string warning;
    // The first frame sets the size, depth and channels the rest is checked against. It is handed
    // to FuseFrames below as a kept frame, so that it need not be decoded twice.
    if (!ReadFrame(frames[0], o.allow_damaged, &first, &error, &warning))
      return Say(error), 1;
    const EdofFrame kind = FrameOf(first);
    if (!ReadIndex(o.index, &index, &error)) return Say(error), 1;
    StackTransforms registration;
    if (!o.transforms.empty()) {
      if (!ReadTransforms(o.transforms, kind.channels, &registration, &error))
        return Say(error), 1;
      const int given = static_cast<int>(registration.transforms.size());
      if (given != n)
        return Say(o.transforms + ": the registration of " +
                   std::to_string(given) + " frames, but " + std::to_string(n) +
                   " are given"),
               2;
      // Checked before use, as this number fills the border in PlaceIndex and picks the file the
      // metadata comes from.
      if (registration.reference < 0 || registration.reference >= n)
        return Say(o.transforms + ": reference frame " +
                   std::to_string(registration.reference) +
                   " is not in the stack"),
               1;
      // Registrations are matched to frames by position, so a different name is only noted.
      // Directories are ignored: "a/1.tif" and "b/1.tif" agree. The count check above keeps `i`
      // within the given frames.
      for (int i = 0; i < n; ++i)
        if (!registration.files[i].empty() &&
            BaseName(registration.files[i]) != BaseName(frames[i].path))
          notes.push_back("note: " + o.transforms + " has " +
                          registration.files[i] + " as frame " +
                          std::to_string(i) + ", given " + frames[i].name());
    }
    cv::Rect crop;
    if (!PlaceIndex(o, cv::Size(kind.width, kind.height),
                    o.transforms.empty() ? nullptr : &registration, &index,
                    &crop, &error))
      return Say(error), 1;

    cv::Mat fused;
    if (!FuseFrames(frames, kind, index,
                    o.transforms.empty() ? std::vector<EdofTransform>()
                                         : registration.transforms,
                    o.threads, o.allow_damaged, stamps, o.index, &fused, &error,
                    first))
      return Say(error), 1;
    // Without a registration file, `reference` still has StackTransforms' default here, which must
    // therefore be a valid frame number.
    const Metadata metadata =
        Metadata::FromFile(frames[registration.reference].path);
    if (!EncodeImage(o.output, fused(crop), o.encoding, &metadata, &bytes,
                     &notes, &error))
      return Say(error), 1;
  } catch (...) {
    Say(o.output + ": " + CurrentExceptionReason());
    return 1;
  }
  // The notes are said only after the commit succeeds, whereas the warnings from listing the
  // frames were said at the start, even with `quiet`.
  if (!files[0]->Commit(bytes, &error)) return Say(error), 1;
  if (!o.quiet)
    for (const std::string& note : notes) Say(note);
  return 0;
}

}  // namespace edof_cli
