// SPDX-License-Identifier: Apache-2.0
#include "cgroup_paths.h"

#include <fstream>
#include <sstream>

namespace edof_stack {

namespace {

bool Lists(const std::string& list, const std::string& item) {
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as
// three octal digits after a backslash.
std::string Unescaped(const std::string& path) {
  std::string out;
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 3 < path.size() && octal(path[i + 1]) &&
        octal(path[i + 2]) && octal(path[i + 3])) {
      out += static_cast<char>(std::stoi(path.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += path[i];
    }
  }
  return out;
}

// The path of this process's cgroup in the v2 hierarchy, or in the v1
// hierarchy of `controller`; empty if none is listed.
std::string CgroupPath(const std::string& cgroup_file,
                       const std::string& controller, bool v2) {
  std::ifstream in(cgroup_file);
  for (std::string line; std::getline(in, line);) {
    // "0::path" for v2, "id:controllers:path" for each v1 hierarchy.
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool listed =
        v2 ? id == "0" && controllers.empty() : Lists(controllers, controller);
    if (listed) return line.substr(second + 1);
  }
  return "";
}

// The directories from the cgroup at `path` up to the mount point of a
// hierarchy mounted at `point` from its cgroup `root`.
std::vector<std::string> Chain(const std::string& path, const std::string& root,
                               const std::string& point) {
  std::string below;
  if (root == "/")
    below = path;
  else if (path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/'))
    below = path.substr(root.size());
  std::string directory = point + below;
  while (directory.size() > point.size() && directory.back() == '/')
    directory.pop_back();
  std::vector<std::string> chain{directory};
  while (directory.size() > point.size()) {
    const size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash < point.size()) break;
    directory.resize(slash);
    chain.push_back(directory);
  }
  if (chain.back() != point) chain.push_back(point);
  return chain;
}

}  // namespace

std::vector<CgroupPaths> CgroupDirectories(const std::string& controller,
                                           const std::string& cgroup_file,
                                           const std::string& mountinfo_file) {
  std::vector<CgroupPaths> found;
  std::ifstream in(mountinfo_file);
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root point options [tags] - type source super
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    std::string type, source, super;
    fields >> type >> source >> super;
    const bool v2 = type == "cgroup2";
    if (!v2 && !(type == "cgroup" && Lists(super, controller))) continue;
    const std::string path = CgroupPath(cgroup_file, controller, v2);
    if (path.empty()) continue;
    found.push_back({v2, Chain(path, Unescaped(root), Unescaped(point))});
  }
  return found;
}

}  // namespace edof_stack
