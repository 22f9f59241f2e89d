// SPDX-License-Identifier: Apache-2.0
// How the command line writes its outputs: whole or not at all on a full
// disk, nothing left behind when interrupted, the modes a user expects,
// symbolic links written through, and names as long as the file system
// takes.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cli_fixture.h"

namespace {

using namespace cli_test;

// A tmpfs of `bytes` mounted at `dir` in a mount namespace of this
// process's own (which the programs it starts share), unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, size_t bytes) : dir_(dir) {
    static bool own_namespace = false;
    if (!own_namespace) {
      // Root in CI; elsewhere a user namespace makes this process root of
      // its own mounts.
      const int flags =
          geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
      if (unshare(flags) != 0) {
        why_ = std::string("unshare: ") + std::strerror(errno);
        return;
      }
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      own_namespace = true;
    }
    const std::string size = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
      why_ = std::string("mount: ") + std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (why_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }
  // Empty if mounted, else why not.
  const std::string& why() const { return why_; }

 private:
  std::string dir_, why_;
};

// Fills the file system that holds `path` until about `left` bytes are
// free.
bool FillUpTo(const std::string& path, off_t left) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  struct stat info;
  return stat(path.c_str(), &info) == 0 &&
         truncate(path.c_str(), std::max<off_t>(0, info.st_size - left)) == 0;
}

TEST_F(Cli, AFullDiskKeepsThePreviousOutput) {
  const std::string disk = Path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  const SmallFileSystem mounted(disk, 1 << 20);
  if (!mounted.why().empty())
    GTEST_SKIP() << "no small file system to fill (" << mounted.why() << ")";
  // The sample's composite is about 160 KB as PNG, 50 KB as JPEG: with 40
  // KB free the disk fills in the middle of writing either.
  for (const char* name : {"fused.png", "fused.jpg"}) {
    SCOPED_TRACE(name);
    const std::string out = disk + "/" + name;
    const std::string previous = ReadBytes(Frame(0));
    ASSERT_TRUE(WriteBytes(out, previous));
    ASSERT_TRUE(FillUpTo(disk + "/filler", 40 << 10));
    const std::string command =
        "stack --quiet -o " + out + " " + SampleFrames();
    const Result full = RunEdof(command);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(MessageLines(full.output),
              std::vector<std::string>{"edof: " + out +
                                       ": cannot write (no space left on the "
                                       "device)"});
    EXPECT_TRUE(ReadBytes(out) == previous) << "the previous output changed";
    EXPECT_EQ(Files(disk), (std::set<std::string>{"filler", name}));

    // With room again, the same command replaces it.
    ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
    const Result room = RunEdof(command);
    EXPECT_EQ(room.status, 0) << room.output;
    EXPECT_TRUE(ReadBytes(out) != previous) << "not replaced";
    EXPECT_EQ(Files(disk), std::set<std::string>{name});
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
}

// The signals that the help says leave nothing behind ("(SIGINT, SIGTERM,
// ...)"), by number.
std::vector<int> SignalsTheHelpNames() {
  const std::string help = RunEdof("--help").output;
  std::vector<int> out;
  for (int s = 1; s < NSIG; ++s) {
    const char* name = sigabbrev_np(s);
    if (name == nullptr) continue;
    const std::string word = std::string("SIG") + name;
    for (size_t at = help.find(word); at != std::string::npos;
         at = help.find(word, at + 1)) {
      const char after = help[at + word.size()];
      if (after == ',' || after == ')') {
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

// Whether process `pid` holds a file open in `dir`: an output's temporary,
// named or not (an unnamed one reads "DIR/#123 (deleted)").
bool HoldsFileIn(pid_t pid, const std::string& dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[PATH_MAX];
    const ssize_t n =
        readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    found =
        found ||
        (n > 0 &&
         std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0);
  }
  closedir(d);
  return found;
}

// Whether the file system of `dir` creates unnamed files.
bool MakesUnnamedFiles(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Runs `args` and sends `signal_number` once `started(pid)` says that the
// program holds its output's temporary; the program must die of the signal.
// `defaults` are set to their default action in the program, as from a
// terminal.
void Interrupt(std::vector<std::string> args,
               const std::function<bool(pid_t)>& started, int signal_number,
               const std::vector<int>& defaults) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Nothing blocked; no core file from those whose default leaves one.
    for (const int s : defaults) signal(s, SIG_DFL);
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  bool seen = false;
  for (int waited = 0; waited < 10000 && !seen; ++waited) {
    seen = started(pid);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(seen) << "no temporary was opened";
  kill(pid, signal_number);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
      << "status " << status;
}

// A long stack on one thread: it runs for seconds, and its temporary is
// open from the start.
std::vector<std::string> LongStack(const std::string& out) {
  std::vector<std::string> args = {kEdof, "stack", "--quiet", "--threads",
                                   "1",   "-o",    out};
  for (int i = 0; i < 240; ++i) args.push_back(Frame(i % 6));
  return args;
}

// The handlers remove a named temporary; an unnamed one, where the file
// system makes them, is gone with the process, even killed by SIGKILL.
TEST_F(Cli, SignalsRemoveTheTemporariesAndKeepThePreviousOutput) {
  const std::vector<int> handled = SignalsTheHelpNames();
  ASSERT_GE(handled.size(), 3u);
  const std::string out = Path("out.png");
  const std::string previous = ReadBytes(Frame(0));
  std::vector<int> signals = handled;
  if (MakesUnnamedFiles(dir_))
    signals.push_back(SIGKILL);
  else
    std::printf("SIGKILL not tried: %s makes no unnamed files\n", dir_.c_str());
  for (const int signal_number : signals) {
    SCOPED_TRACE(strsignal(signal_number));
    ASSERT_TRUE(WriteBytes(out, previous));
    Interrupt(
        LongStack(out), [&](pid_t pid) { return HoldsFileIn(pid, dir_); },
        signal_number, handled);
    EXPECT_EQ(Files(), std::set<std::string>{"out.png"});
    EXPECT_TRUE(ReadBytes(out) == previous) << "the previous output changed";
  }
}

// Without /proc an unnamed file could not be linked into place: the
// temporary is named from the start, as on a file system that makes no
// unnamed files, and still removed on a signal or renamed into place.
TEST_F(Cli, WithoutProcTheTemporaryIsNamed) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers read their options, and LeakSanitizer the threads, from
  // /proc: without it the instrumented program fails as it ends.
  GTEST_SKIP() << "the sanitizers need /proc";
#endif
  const SmallFileSystem no_proc("/proc", 1 << 20);
  if (!no_proc.why().empty())
    GTEST_SKIP() << "/proc cannot be hidden (" << no_proc.why() << ")";
  const std::string out = Path("out.png");
  const std::string library =
      std::string("--library ") + EDOF_LIBRARY_DIR + "/" + EDOF_SONAME;
  std::vector<std::string> args = LongStack(out);
  args.insert(args.begin() + 1,
              {"--library", std::string(EDOF_LIBRARY_DIR) + "/" + EDOF_SONAME});
  // No /proc to look into: the named temporary shows in the directory.
  const auto named = [&](pid_t) {
    for (const std::string& f : Files())
      if (f.rfind(".edof-", 0) == 0) return true;
    return false;
  };
  Interrupt(args, named, SIGTERM, {SIGTERM});
  EXPECT_EQ(Files(), std::set<std::string>{});

  const Result done = RunEdof(library + " stack -q -o " + out + " " + Frame(0) +
                              " " + Frame(1));
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_EQ(Files(), std::set<std::string>{"out.png"});
}

mode_t Mode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(Cli, OutputsTakeTheUmaskOrKeepTheirMode) {
  const struct {
    const char* name;
    const char* umask;
    mode_t existing;  // 0: no file before
    mode_t expected;
  } cases[] = {
      {"new, umask 022", "022", 0, 0644},
      {"new, umask 077", "077", 0, 0600},
      {"new, umask 002", "002", 0, 0664},
      {"existing 0640", "022", 0640, 0640},
      {"existing 0604, umask 077", "077", 0604, 0604},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("map.png");
    unlink(out.c_str());
    if (c.existing != 0) {
      ASSERT_TRUE(WriteBytes(out, "old"));
      ASSERT_EQ(chmod(out.c_str(), c.existing), 0);
    }
    const Result r = RunEdof("map -o " + out + " " + Frame(0),
                             std::string("umask ") + c.umask + ";");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Mode(out), c.expected);
    EXPECT_NE(ReadBytes(out), "old");
  }
}

TEST_F(Cli, SymbolicLinksAreWrittenThrough) {
  const std::string elsewhere = Path("elsewhere");
  const std::string here = Path("here");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  ASSERT_TRUE(WriteBytes(elsewhere + "/real.png", "old"));
  ASSERT_EQ(chmod((elsewhere + "/real.png").c_str(), 0640), 0);
  // here/a.png -> here/b.png -> ../elsewhere/real.png, and a dangling link.
  ASSERT_EQ(symlink("b.png", (here + "/a.png").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere/real.png", (here + "/b.png").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere/new.png", (here + "/dangling.png").c_str()),
            0);

  Result r = RunEdof("map -o " + here + "/a.png " + Frame(0));
  ASSERT_EQ(r.status, 0) << r.output;
  char link[64] = {};
  ASSERT_GT(readlink((here + "/a.png").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "b.png");
  EXPECT_TRUE(ReadBytes(elsewhere + "/real.png") ==
              ReadBytes(here + "/a.png"));  // through the links
  EXPECT_EQ(ReadBytes(elsewhere + "/real.png").substr(1, 3), "PNG");
  EXPECT_EQ(Mode(elsewhere + "/real.png"), 0640u);

  r = RunEdof("map -o " + here + "/dangling.png " + Frame(0));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadBytes(elsewhere + "/new.png").substr(1, 3), "PNG");

  EXPECT_EQ(Files(here),
            (std::set<std::string>{"a.png", "b.png", "dangling.png"}));
  EXPECT_EQ(Files(elsewhere), (std::set<std::string>{"new.png", "real.png"}));
}

TEST_F(Cli, NamesAsLongAsTheFileSystemTakes) {
  // The temporary's name is short: a name of NAME_MAX characters works.
  const long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 4);
  const std::string name = std::string(name_max - 4, 'n') + ".png";
  const Result r = RunEdof("map -o " + Path(name) + " " + Frame(0));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Files(), std::set<std::string>{name});
}

}  // namespace
