// SPDX-License-Identifier: Apache-2.0
#include "batch_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <set>

#include "capture_info.h"
#include "image_writer.h"
#include "messages.h"
#include "raw_reader.h"

namespace edof_cli {

namespace {

// The formats a folder's frames are taken in besides RAW: what OpenCV
// reads. Other files (sidecars, thumbnails, notes) are passed over.
const char* const kImageExtensions[] = {".png", ".jpg",  ".jpeg", ".jpe",
                                        ".tif", ".tiff", ".webp", ".bmp",
                                        ".ppm", ".pgm",  ".pnm",  ".jp2"};

// A step back in focus of at least this share of the way the stack has
// come so far starts a new stack, once the stack has a few frames to show
// its way; the jitter of a distance that the camera rounds stays well
// below it.
constexpr double kFocusReturn = 0.5;
constexpr size_t kFramesBeforeFocusSplits = 3;

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool SameFolder(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The entries of `folder`, sorted, without hidden ones.
bool ListFolder(const std::string& folder, std::vector<std::string>* files,
                std::vector<std::string>* folders, std::string* error) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = folder + ": cannot read folder (" + Reason(errno) + ")";
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    if (IsDirectory(path))
      folders->push_back(path);
    else if (IsRawFile(path) ||
             std::count(std::begin(kImageExtensions),
                        std::end(kImageExtensions), Extension(path)) > 0)
      files->push_back(path);
  }
  return true;
}

// Where a camera saves RAW and JPEG of each shot, the RAW files are the
// frames: the JPEGs beside them would make every stack twice as long.
void DropRawCompanions(std::vector<std::string>* files) {
  std::set<std::string> raw_stems;
  for (const std::string& f : *files)
    if (IsRawFile(f)) raw_stems.insert(Stem(f));
  files->erase(std::remove_if(files->begin(), files->end(),
                              [&](const std::string& f) {
                                return !IsRawFile(f) &&
                                       raw_stems.count(Stem(f));
                              }),
               files->end());
}

struct Shot {
  std::string path;
  CaptureInfo info;
};

// Whether `next` starts a stack after `stack`'s frames so far.
bool StartsStack(const std::vector<Shot>& stack, const Shot& next, double gap) {
  const Shot& last = stack.back();
  if (gap > 0 && last.info.has_time && next.info.has_time &&
      next.info.time - last.info.time > gap)
    return true;
  const Shot& first = stack.front();
  if (stack.size() < kFramesBeforeFocusSplits ||
      !(first.info.has_focus && last.info.has_focus && next.info.has_focus))
    return false;
  const double run = last.info.focus - first.info.focus;
  const double step = next.info.focus - last.info.focus;
  return run != 0 && step * run < 0 &&
         std::fabs(step) >= kFocusReturn * std::fabs(run);
}

void SplitFolder(const std::vector<std::string>& files, double gap,
                 std::vector<std::vector<std::string>>* stacks) {
  std::vector<Shot> shots;
  bool all_timed = true;
  for (const std::string& f : files) {
    shots.push_back({f, ReadCaptureInfo(f)});
    all_timed = all_timed && shots.back().info.has_time;
  }
  // In capture order where every frame has its time (a camera's numbers
  // wrap around), else in the order of their names.
  if (all_timed)
    std::stable_sort(
        shots.begin(), shots.end(),
        [](const Shot& a, const Shot& b) { return a.info.time < b.info.time; });
  std::vector<Shot> stack;
  for (const Shot& shot : shots) {
    if (!stack.empty() && StartsStack(stack, shot, gap)) {
      stacks->emplace_back();
      for (const Shot& s : stack) stacks->back().push_back(s.path);
      stack.clear();
    }
    stack.push_back(shot);
  }
  if (stack.empty()) return;
  stacks->emplace_back();
  for (const Shot& s : stack) stacks->back().push_back(s.path);
}

// FIRST-LAST.tif from the stack's first and last frames (FIRST.tif for one
// frame), with -2, -3, ... where another stack of the batch took the name.
std::string OutputName(const std::vector<std::string>& frames,
                       std::map<std::string, int>* taken) {
  std::string name = Stem(frames.front());
  if (frames.size() > 1) name += "-" + Stem(frames.back());
  const int n = ++(*taken)[name];
  if (n > 1) name += "-" + std::to_string(n);
  return name + ".tif";
}

}  // namespace

bool PlanStacks(const std::vector<std::string>& folders, double gap,
                const std::string& output_dir,
                std::vector<PlannedStack>* stacks, std::string* error) {
  std::map<std::string, int> taken;
  const std::string prefix =
      output_dir.back() == '/' ? output_dir : output_dir + "/";
  for (const std::string& folder : folders) {
    std::vector<std::string> files, subfolders;
    if (!ListFolder(folder, &files, &subfolders, error)) return false;
    std::vector<std::vector<std::string>> found;
    if (files.empty()) {  // a folder of folders, each of one or more stacks
      for (const std::string& sub : subfolders) {
        if (SameFolder(sub, output_dir)) continue;  // the batch's own outputs
        std::vector<std::string> sub_files, ignored;
        if (!ListFolder(sub, &sub_files, &ignored, error)) return false;
        DropRawCompanions(&sub_files);
        SplitFolder(sub_files, gap, &found);
      }
    } else {
      DropRawCompanions(&files);
      SplitFolder(files, gap, &found);
    }
    if (found.empty()) {
      *error = folder + ": no images in the folder or the folders in it";
      return false;
    }
    for (std::vector<std::string>& frames : found)
      stacks->push_back({frames, prefix + OutputName(frames, &taken)});
  }
  return true;
}

}  // namespace edof_cli
