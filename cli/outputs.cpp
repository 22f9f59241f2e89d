// SPDX-License-Identifier: Apache-2.0
#include "outputs.h"

#include <sys/stat.h>

#include "image_writer.h"
#include "messages.h"

namespace edof_cli {

namespace {

bool SameInode(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Works in two passes: all paths are compared before any file is opened, so a clash exits with no
// temporary made.
int OpenOutputs(const std::vector<OutputRequest>& requests,
                const std::vector<std::string>& inputs,
                std::vector<std::unique_ptr<OutputFile>>* files) {
  struct Resolved {
    const OutputRequest* request;
    std::string target;
    bool exists;
    struct stat info;
  };
  std::vector<Resolved> outputs;
  for (const OutputRequest& r : requests) {
    if (r.path.empty()) continue;
    // A path that cannot be resolved has an empty target. It is left out of the comparisons, where
    // two such paths would look equal, and Open reports it in the second pass.
    Resolved o{&r, ResolvedOutputPath(r.path), false, {}};
    o.exists = !o.target.empty() && stat(o.target.c_str(), &o.info) == 0;
    // Equal targets catch files that do not exist yet; equal inodes catch two hard links to one
    // file.
    for (const Resolved& earlier : outputs)
      if ((!o.target.empty() && o.target == earlier.target) ||
          (o.exists && earlier.exists && SameInode(o.info, earlier.info))) {
        Say(std::string(earlier.request->option) + " " + earlier.request->path +
            " and " + r.option + " " + r.path + " name the same file");
        return 2;
      }
    if (o.exists)
      for (const std::string& input : inputs) {
        struct stat info;
        // An input that cannot be examined is passed over here.
        if (stat(input.c_str(), &info) == 0 && SameInode(info, o.info)) {
          Say(std::string(r.option) + " " + r.path +
              " would overwrite the input " + input);
          return 2;
        }
      }
    outputs.push_back(o);
  }
  files->clear();
  for (const OutputRequest& r : requests) {
    // An unwanted output still takes a null place, so that (*files)[i] belongs to requests[i].
    files->emplace_back();
    if (r.path.empty()) continue;
    files->back() = std::make_unique<OutputFile>();
    std::string error;
    if (!files->back()->Open(r.path, &error)) {
      files->clear();  // removes the temporaries opened so far
      Say(error);
      return 1;
    }
    if (r.image && !HaveWriter(r.path)) {
      files->clear();
      const std::string ext = Extension(r.path);
      Say(r.path + ": cannot write (no image format for " +
          (ext.empty() ? std::string("a name without extension")
                       : "extension " + ext) +
          ")");
      return 1;
    }
  }
  return -1;
}

}  // namespace edof_cli
