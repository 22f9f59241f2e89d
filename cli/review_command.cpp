// SPDX-License-Identifier: Apache-2.0
// edof review: a stack (stacked here, or an earlier run's index and
// registration) shown on a local web page, where regions are painted in
// from the frame that has them right, and saved as a composite and an index
// that `edof fuse` turns into the same composite.
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commands.h"
#include "engine_frames.h"
#include "image_writer.h"
#include "index_file.h"
#include "messages.h"
#include "metadata.h"
#include "output_file.h"
#include "review_server.h"
#include "review_session.h"
#include "transforms_file.h"

extern char** environ;

namespace edof_cli {

namespace {

bool HasPage(const std::string& dir) {
  struct stat info;
  return stat((dir + "/index.html").c_str(), &info) == 0;
}

// The page's files: installed beside the program's share directory, or the
// source tree's for a program in the build tree.
std::string PageDirectory() {
  std::vector<char> buffer(4096);
  const ssize_t n =
      readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n > 0) {
    std::string dir(buffer.data(), static_cast<size_t>(n));
    dir = dir.substr(0, dir.find_last_of('/'));
    const std::string installed = dir + "/" EDOF_WEB_FROM_BINDIR;
    if (HasPage(installed)) return installed;
  }
  return EDOF_WEB_SOURCE_DIR;
}

// Opens `address` in the desktop's browser, where there is a desktop.
void OpenBrowser(const std::string& address) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
  char program[] = "xdg-open";
  std::string copy = address;
  char* argv[] = {program, copy.data(), nullptr};
  pid_t pid;
  posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
}

// Encodes the session's composite and index, then writes both.
bool SaveSession(const Options& o, ReviewSession* session,
                 const Metadata& metadata, std::string* saved,
                 std::string* error) {
  cv::Mat composite, index;
  session->Snapshot(&composite, &index);
  std::vector<unsigned char> fused_bytes, index_bytes;
  std::vector<std::string> notes;
  if (!EncodeImage(o.output, composite, o.encoding, &metadata, &fused_bytes,
                   &notes, error) ||
      !EncodeImage(o.depth, index, o.encoding, nullptr, &index_bytes, &notes,
                   error))
    return false;
  OutputFile fused_file, index_file;
  if (!fused_file.Open(o.output, error) || !index_file.Open(o.depth, error) ||
      !fused_file.Commit(fused_bytes, error) ||
      !index_file.Commit(index_bytes, error))
    return false;
  *saved = o.output + " and " + o.depth;
  return true;
}

// An earlier run's index and registration, for `frames`.
bool ReadEarlierRun(const Options& o, const std::vector<FrameFile>& frames,
                    StackOutcome* start, std::string* error) {
  if (!ReadIndex(o.index, &start->index, error)) return false;
  cv::Mat first;
  std::string warning;
  if (!ReadFrame(frames[0], o.allow_damaged, &first, error, &warning))
    return false;
  StackTransforms registration;
  if (!ReadTransforms(o.transforms, first.channels(), &registration, error))
    return false;
  const int n = static_cast<int>(frames.size());
  if (static_cast<int>(registration.transforms.size()) != n ||
      registration.reference < 0 || registration.reference >= n)
    return *error = o.transforms + ": not the registration of these " +
                    std::to_string(n) + " frames",
           false;
  start->transforms = registration.transforms;
  start->reference = registration.reference;
  return true;
}

}  // namespace

int RunReview(const Options& o, ExtendDeepOfFieldFunction extend) {
  if (!HoldsIndex(o.depth))
    return Say("--depth " + o.depth + ": " + kIndexFormats), 2;
  std::string error;
  std::vector<FrameFile> frames;
  std::vector<std::string> warnings;  // said by the stack too
  if (!ListFrames(o.inputs, o.allow_damaged, &frames, &error, &warnings))
    return Say(error), 1;
  // Stacked here, unless an earlier run's index is given.
  StackOutcome start;
  if (o.index.empty()) {
    if (const int status = RunStack(o, extend, nullptr, &start); status != 0)
      return status;
  } else if (!ReadEarlierRun(o, frames, &start, &error)) {
    return Say(error), 1;
  }
  ReviewSession session;
  if (!session.Open(frames, start.index, start.composite, start.transforms,
                    o.threads, o.allow_damaged,
                    o.index.empty() ? o.depth : o.index, &error))
    return Say(error), 1;
  const Metadata metadata = Metadata::FromFile(frames[start.reference].path);
  start = StackOutcome();  // the session holds its own copies
  ReviewServer server(&session, PageDirectory(),
                      [&](std::string* saved, std::string* why) {
                        return SaveSession(o, &session, metadata, saved, why);
                      });
  std::string address;
  if (!server.Start(&address, &error)) return Say(error), 1;
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  // The page is up: the map of contested choices is made meanwhile.
  session.StartContest(o.window, o.linear_light, extend);
  if (!o.quiet)
    Say("review at " + address + " (Done on the page, or Ctrl-C, to stop)");
  OpenBrowser(address);
  server.Run();
  return 0;
}

}  // namespace edof_cli
