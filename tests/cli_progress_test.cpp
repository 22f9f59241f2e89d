// SPDX-License-Identifier: Apache-2.0
// What `edof stack` says of its progress (every stage to the outputs
// written, as a bar on a terminal, as lines otherwise), and a frame's file
// changed while the stack is made: the run fails naming it, the previous
// output kept. The change is made while the program is held, deterministically,
// on the progress line that begins its finish: its standard error is a pipe
// filled so that exactly the lines before that one fit.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"

namespace {

using cli_test::Cli;
using cli_test::Frame;
using cli_test::kEdof;
using cli_test::MessageLines;
using cli_test::ReadBytes;
using cli_test::Result;
using cli_test::RunEdof;
using cli_test::WriteBytes;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Percent(const std::string& line) {
  int percent = -1;
  std::sscanf(line.c_str(), "edof: %d%%", &percent);
  return percent;
}

// "scoring again" of "edof: 37% scoring again 4/12".
std::string StageOf(const std::string& line) {
  const size_t begin = line.find("% ") + 2, end = line.rfind(' ');
  return line.substr(begin, end - begin);
}

TEST_F(Cli, ProgressCoversEveryStageUpToTheOutputsWritten) {
  const std::string frames = cli_test::SampleFrames();
  const struct {
    const char* name;
    std::string options;
    std::vector<std::string> stages;
    int writing_steps;
  } cases[] = {
      {"aligned",
       "",
       {"adding frames", "aligning", "matching exposure", "filtering",
        "moving parts", "fusing", "writing"},
       2},
      {"as they are, with a depth map",
       "--no-align --no-match --depth " + Path("depth.png"),
       {"adding frames", "filtering", "moving parts", "fusing", "writing"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r =
        RunEdof("stack " + c.options + " -o " + Path("out.png") + " " + frames);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(MessageLines(r.output).empty()) << r.output;
    const std::vector<std::string> lines = Lines(r.output);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> stages;
    int last = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      SCOPED_TRACE(lines[k]);
      const int percent = Percent(lines[k]);
      EXPECT_GE(percent, last);
      EXPECT_EQ(percent == 100, k + 1 == lines.size());
      last = percent;
      if (stages.empty() || stages.back() != StageOf(lines[k]))
        stages.push_back(StageOf(lines[k]));
    }
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(lines.front(), "edof: 0% adding frames 0/6");
    EXPECT_EQ(lines.back(), "edof: 100% writing " +
                                std::to_string(c.writing_steps) + "/" +
                                std::to_string(c.writing_steps));
  }
  const Result quiet =
      RunEdof("stack --quiet -o " + Path("out.png") + " " + frames);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output, "");
}

// `edof ARGS` on a terminal, which script(1) gives it; what it showed.
std::string OnTerminal(const std::string& args) {
  const std::string command =
      "script -q -e -c '" + kEdof + " " + args + "' /dev/null 2>&1";
  std::string shown;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      shown.append(buffer, n);
    pclose(pipe);
  }
  return shown;
}

// On a terminal: one line redrawn, the bar full at the end; an error after
// it starts a line of its own.
TEST_F(Cli, ProgressOnATerminalIsOneBarRedrawn) {
  const std::string bar = OnTerminal("stack -o " + Path("out.png") + " " +
                                     cli_test::SampleFrames());
  ASSERT_NE(bar.find("\r"), std::string::npos) << bar;
  EXPECT_NE(bar.find("\redof: [##############################] 100% "
                     "writing 2/2"),
            std::string::npos)
      << bar;
  // Redrawn: no report ends a line but the last.
  EXPECT_EQ(bar.find("\n"), bar.size() - 1) << bar;

  const cv::Mat frame = cv::imread(Frame(1));
  ASSERT_TRUE(cv::imwrite(Path("small.png"), frame(cv::Rect(0, 0, 40, 30))));
  const std::string failed = OnTerminal("stack -o " + Path("out.png") + " " +
                                        Frame(0) + " " + Path("small.png"));
  EXPECT_NE(failed.find("adding frames 1/2"), std::string::npos) << failed;
  EXPECT_NE(failed.find("\nedof: " + Path("small.png") + ": size"),
            std::string::npos)
      << failed;
}

// What `edof ARGS` prints before the first progress line of `stage`.
std::string LinesBefore(const std::string& args, const std::string& stage) {
  const Result dry = RunEdof(args);
  const size_t at = dry.output.find("% " + stage + " 0/");
  EXPECT_NE(at, std::string::npos) << dry.output;
  return at == std::string::npos
             ? ""
             : dry.output.substr(0, dry.output.rfind('\n', at) + 1);
}

// Runs `edof ARGS` with its output held after `before` (LinesBefore's, the
// same every run), calls `change` while it is held, and lets it go on.
Result RunHeld(const std::string& args, const std::string& before,
               const std::function<void()>& change) {
  Result result{-1, ""};
  const size_t lines_before = before.size();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return result;
  const int capacity = fcntl(ends[1], F_SETPIPE_SZ, 4096);
  EXPECT_GT(capacity, static_cast<int>(lines_before));
  // Filler, so that the lines before fill the pipe to the brim.
  const std::string filler(capacity - lines_before, '.');
  EXPECT_EQ(write(ends[1], filler.data(), filler.size()),
            static_cast<ssize_t>(filler.size()));
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    execl("/bin/sh", "sh", "-c", (kEdof + " " + args).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  // Held once the pipe is full: every line before is written, the one it
  // is held at is not.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int queued = 0;
  while ((ioctl(ends[0], FIONREAD, &queued) == 0 && queued < capacity) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(queued, capacity);
  change();
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, n);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(result.output.compare(0, filler.size(), filler), 0);
  result.output.erase(0, filler.size());
  EXPECT_EQ(result.output.compare(0, lines_before, before), 0) << result.output;
  return result;
}

// Frames as BMP files, which hold every image of one size in as many bytes:
// another image can take a file's place with its size and modification time
// kept. Its status-change time tells, as a frame kept decoded since its
// first reading needs (it is not read again); frames read again the engine
// checks by their samples too.
TEST_F(Cli, AFrameChangedWhileStackingFailsTheRunNamingIt) {
  std::vector<std::string> frames;
  std::string inputs;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(Path("frame" + std::to_string(i) + ".bmp"));
    ASSERT_TRUE(cv::imwrite(frames[i], cv::imread(Frame(i))));
    inputs += " " + frames[i];
  }
  const std::string changed = frames[2];
  const std::string other = ReadBytes(frames[4]);
  const std::string original = ReadBytes(changed);
  ASSERT_EQ(other.size(), original.size());
  const struct {
    const char* name;
    std::function<void()> change;
    std::string says;
  } cases[] = {
      {"replaced by another image",
       [&] {
         ASSERT_TRUE(WriteBytes(changed + ".new", other));
         ASSERT_EQ(rename((changed + ".new").c_str(), changed.c_str()), 0);
       },
       ": changed while stacking (its size or times differ from the first "
       "reading)"},
      {"written over in place, its size and time kept",
       [&] {
         struct stat info;
         ASSERT_EQ(stat(changed.c_str(), &info), 0);
         ASSERT_TRUE(WriteBytes(changed, other));
         const timespec times[2] = {info.st_atim, info.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
       },
       ": changed while stacking (its size or times differ from the first "
       "reading)"},
  };
  // Held where the finish begins: every frame was read once.
  const std::string args = "stack --no-align -o " + Path("out.png") + inputs;
  const std::string before = LinesBefore(args, "filtering");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(changed, original));
    ASSERT_TRUE(WriteBytes(Path("out.png"), "earlier"));
    const std::set<std::string> files = Files();
    const Result r = RunHeld(args, before, c.change);
    EXPECT_EQ(r.status, 1) << r.output;
    const std::vector<std::string> said = MessageLines(r.output);
    ASSERT_EQ(said.size(), 1u) << r.output;
    EXPECT_EQ(said[0], "edof: " + changed + c.says);
    EXPECT_EQ(ReadBytes(Path("out.png")), "earlier");
    EXPECT_EQ(Files(), files);
  }
  // Left alone, the same run succeeds.
  ASSERT_TRUE(WriteBytes(changed, original));
  const Result alone = RunHeld(args, before, [] {});
  EXPECT_EQ(alone.status, 0) << alone.output;
}

}  // namespace
