// SPDX-License-Identifier: Apache-2.0
// What the command line's tests share: running the program, the sample
// stack, and a fresh directory per test for the outputs.
#ifndef EDOF_TESTS_CLI_FIXTURE_H_
#define EDOF_TESTS_CLI_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cli_test {

const std::string kEdof = EDOF_CLI_PATH;
const std::string kSample = EDOF_SAMPLE_DIR;

struct Result {
  int status;          // the exit status, -1 if killed
  std::string output;  // stdout and stderr together
};

// Runs `edof ARGS` through the shell, `prefix` first (variables, ulimit,
// umask; a command that the program runs under, as setpriv).
inline Result RunEdof(const std::string& args, const std::string& prefix = "") {
  const std::string command = prefix + " " + kEdof + " " + args + " 2>&1";
  Result result{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// "edof: 37% scoring again 4/12": the share of the run done, the stage,
// and its steps.
inline bool IsProgressLine(const std::string& line) {
  int percent, used = 0;
  if (std::sscanf(line.c_str(), "edof: %d%%%n", &percent, &used) != 1 ||
      used == 0 || percent < 0 || percent > 100)
    return false;
  const size_t steps = line.rfind(' ');
  int done, total, end = 0;
  if (steps == std::string::npos || steps < static_cast<size_t>(used) + 2 ||
      std::sscanf(line.c_str() + steps, " %d/%d%n", &done, &total, &end) != 2 ||
      steps + end != line.size())
    return false;
  for (size_t i = used + 1; i < steps; ++i)
    if (!std::islower(static_cast<unsigned char>(line[i])) && line[i] != ' ')
      return false;
  return line[used] == ' ';
}

// The lines of `output` that are not progress.
inline std::vector<std::string> MessageLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);)
    if (!IsProgressLine(line)) lines.push_back(line);
  return lines;
}

inline std::string Frame(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%02d.png", i);
  return kSample + name;
}

inline std::string SampleFrames() {
  std::string all;
  for (int i = 0; i < 6; ++i) all += Frame(i) + " ";
  return all;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out.flush());
}

// A fresh directory for each test's outputs, removed with what it holds.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/edof-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The names in `dir` (the test's directory by default), hidden ones too.
  std::set<std::string> Files(const std::string& dir = "") const {
    std::set<std::string> names;
    if (DIR* d = opendir((dir.empty() ? dir_ : dir).c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
          names.insert(e->d_name);
      closedir(d);
    }
    return names;
  }
  static void RemoveTree(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
      chmod(path.c_str(), 0700);
      if (DIR* d = opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
          if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
        closedir(d);
        for (const std::string& n : names) RemoveTree(path + "/" + n);
      }
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  std::string dir_;
};

}  // namespace cli_test

#endif  // EDOF_TESTS_CLI_FIXTURE_H_
