/*
 * Runs small system programs as real children and checks what they receive, what they return and
 * how they end. Most tests fill a ProcessSpec through Spec, start it with MustStart or RunToEnd,
 * read the output to its end and only then call Wait. That order matters, because a child blocks
 * once its output pipe is full and would never exit if nobody read. Grandchildren cannot be waited
 * for from here, so their end is watched through their stat files in /proc.
 */
#include "core/sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/files.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because ASSERT cannot return from a function with a value. A failed start therefore
// comes back as null, and callers must test for it.
std::unique_ptr<Process> MustStart(ProcessSpec spec) {
  auto p = Process::Start(spec);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  return p.ok() ? std::move(*p) : nullptr;
}

// The fixed PATH lets the shell scripts find sleep whatever environment the tests run in. Both
// pipes stay on by default.
ProcessSpec Spec(std::string path, std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.path = std::move(path);
  spec.argv = std::move(argv);
  spec.env = {"PATH=/usr/bin:/bin"};
  return spec;
}

// End of stream comes only when every copy of the write end is closed, including those a
// descendant inherited. A read error also ends the loop and gives the text so far.
std::string ReadAll(Fd& fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ReadSome(fd.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Runs to the end and gives (exit code, standard output).
std::pair<int, std::string> RunToEnd(ProcessSpec spec) {
  // With /dev/null as input, a program that reads gets end of file at once instead of waiting for
  // us.
  spec.pipe_stdin = false;
  auto p = MustStart(std::move(spec));
  if (!p) return {-1, ""};
  Fd out = p->TakeStdout();
  std::string text = ReadAll(out);
  return {p->Wait(), text};
}

// Dead, or a zombie waiting for whoever inherited it.
bool Ended(pid_t pid) {
  // Empty text counts as gone. Otherwise the state letter sits two places after the last ")": in
  // "77 (sleep) Z" that is index 9, and the Z is at 11.
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls because SIGKILL takes effect some time after kill returns. Gives up after five seconds.
bool EndsSoon(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Process, PipesCarryEveryByteAndCatEndsWhenStdinCloses) {
  auto p = MustStart(Spec("/bin/cat", {"cat"}));
  ASSERT_TRUE(p);
  Fd in = p->TakeStdin(), out = p->TakeStdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(p->TakeStdin());  // taken once

  // 3 MiB is far more than the pipes hold. Writing it all before reading would deadlock, with cat
  // stuck on its full output and us on its full input, hence the writer thread.
  std::string data(3 << 20, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, NUL and line
  // feed included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 256);
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(in.get(), data).ok());
    // This is the only write end left, so closing it gives cat its end of file; without it ReadAll
    // below would never return.
    in.reset();
  });
  // Nobody has read yet, so cat cannot have passed on all the data and must still be running.
  EXPECT_FALSE(p->TryWait().has_value());
  std::string echoed = ReadAll(out);
  writer.join();
  // A plain comparison keeps a failure from printing megabytes of data.
  EXPECT_TRUE(echoed == data);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->TryWait(), std::optional<int>(0));
}

TEST(Process, ExitCodesAndSignals) {
  const struct {
    const char* script;
    int want;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  // A death by signal reads as 128 plus its number: SIGTERM is 15 and gives 143, SIGKILL is 9 and
  // gives 137.
  for (const auto& c : cases) {
    EXPECT_EQ(RunToEnd(Spec("/bin/sh", {"sh", "-c", c.script})).first, c.want) << c.script;
  }
}

TEST(Process, KillEndsAProgramThatIgnoresTermAndStdinClose) {
  auto p = MustStart(
      Spec("/bin/sh", {"sh", "-c", "trap '' TERM HUP INT; echo ready; while :; do sleep 1; done"}));
  ASSERT_TRUE(p);
  p->TakeStdin().reset();
  Fd out = p->TakeStdout();
  char buf[6];
  ASSERT_EQ(::read(out.get(), buf, sizeof buf), 6);  // the trap is set
  ::kill(p->pid(), SIGTERM);
  EXPECT_FALSE(p->TryWait().has_value());
  p->Kill();
  // 137 rather than 143 shows that the SIGTERM sent earlier was not what ended the shell.
  EXPECT_EQ(p->Wait(), 128 + SIGKILL);
  p->Kill();  // harmless after the end
  EXPECT_EQ(p->Wait(), 128 + SIGKILL);
}

TEST(Process, ClosingTheHandleEndsTheWholeTree) {
  auto p = MustStart(Spec("/bin/sh", {"sh", "-c", "trap '' TERM HUP; sleep 1000 & echo $!; wait"}));
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout();
  std::string line;
  char c;
  // Reads byte by byte up to the line feed, not to end of stream: the background sleep holds the
  // same pipe open for 1000 seconds.
  while (line.find('\n') == std::string::npos) {
    auto n = ReadSome(out.get(), &c, 1);
    ASSERT_TRUE(n.ok() && *n == 1);
    line.push_back(c);
  }
  pid_t grandchild = std::stoi(line);
  pid_t child = p->pid();
  EXPECT_FALSE(Ended(grandchild));
  // The destructor kills the whole group but reaps only the shell. The sleep passes to another
  // parent and may linger as a zombie, which Ended accepts.
  p.reset();
  EXPECT_TRUE(EndsSoon(grandchild));
  EXPECT_TRUE(EndsSoon(child));
}

TEST(Process, TheLeaderEndingFirstStillLeavesTheGroupKillable) {
  // The shell exits at once and leaves a background sleep in its group.
  auto p = MustStart(Spec("/bin/sh", {"sh", "-c", "sleep 1000 >/dev/null & echo $!"}));
  ASSERT_TRUE(p);
  Fd out = p->TakeStdout();
  // Reading to the end works here because the sleep writes to /dev/null, leaving the shell as the
  // pipe's only writer.
  pid_t grandchild = std::stoi(ReadAll(out));
  // Wait leaves the shell a zombie, so its pid and group id stay taken and the Kill below can
  // still reach the sleep.
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_FALSE(Ended(grandchild));
  p->Kill();
  EXPECT_TRUE(EndsSoon(grandchild));
}

TEST(Process, TheChildLeadsItsOwnGroup) {
  auto [code, stat] = RunToEnd(Spec("/bin/cat", {"cat", "/proc/self/stat"}));
  ASSERT_EQ(code, 0);
  // Fields after "(comm)": state ppid pgrp ...
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  // stoi stops at the first character that is no digit, so it takes the leading pid from the whole
  // line.
  pid_t pid = std::stoi(stat);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(ppid, ::getpid());
}

TEST(Process, EnvironmentAndWorkingFolderAreExactlyTheGivenOnes) {
  ProcessSpec env = Spec("/usr/bin/env", {"env"});
  env.env = {"A=1", "B=two words", "EMPTY="};
  // The exact match also proves that PATH is absent: the list replaced the one Spec had set.
  EXPECT_EQ(RunToEnd(env), std::make_pair(0, std::string("A=1\nB=two words\nEMPTY=\n")));

  testing::TempDir tmp;
  // pwd -P prints the path with links resolved, so the expected folder must be resolved too.
  std::string dir = fs::canonical(tmp.path()).string();
  ProcessSpec pwd = Spec("/bin/pwd", {"pwd", "-P"});
  pwd.cwd = dir;
  EXPECT_EQ(RunToEnd(pwd), std::make_pair(0, dir + "\n"));

  // The shell takes "zero" as $0, and printf repeats its format for each argument, so the empty
  // last one must show up as [].
  ProcessSpec args = Spec("/bin/sh", {"sh", "-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "a b", ""});
  EXPECT_EQ(RunToEnd(args).second, "[zero][a b][]");
}

TEST(Process, OnlyStdioReachesTheChild) {
  testing::TempDir tmp;
  // Inheritable on purpose: the child must still not see it.
  int leak = ::open((tmp.path() + "/leak-marker").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leak, 0);
  for (bool pipe_stdin : {true, false}) {
    ProcessSpec spec = Spec("/bin/ls", {"ls", "-l", "/proc/self/fd"});
    spec.pipe_stdin = pipe_stdin;
    auto p = MustStart(spec);
    ASSERT_TRUE(p);
    Fd out = p->TakeStdout();
    std::string listing = ReadAll(out);
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(listing.find("leak-marker"), std::string::npos) << listing;
    std::istringstream lines(listing);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
      size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      std::string target = line.substr(arrow + 4);
      // The descriptor is the word just before the arrow. For "... 00:00 0 -> /dev/null" the text
      // from there is "0 -> /dev/null", and stoi stops at the space.
      int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
      ++seen;
      if (fd == 0) {
        EXPECT_EQ(target.rfind(pipe_stdin ? "pipe:[" : "/dev/null", 0), 0u) << line;
      } else if (fd == 1) {
        EXPECT_EQ(target.rfind("pipe:[", 0), 0u) << line;
      } else if (fd == 2) {
        EXPECT_EQ(target, "/dev/null");
      } else {
        // Only the folder ls itself opened to list.
        EXPECT_EQ(target.rfind("/proc/", 0), 0u) << line;
        EXPECT_EQ(target.substr(target.size() - 3), "/fd") << line;
      }
    }
    // Guards against an empty listing, which would pass the loop without checking anything.
    EXPECT_GE(seen, 3) << listing;
  }
  ::close(leak);
}

TEST(Process, SignalMaskAndSigpipeAreResetInTheChild) {
  IgnoreSigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // A child inherits the mask of the thread that forks, and both a mask and an ignored signal
  // survive exec, so only a reset in the child can clear them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto result = RunToEnd(Spec("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Comes after the mask is restored, so an early return cannot leave this thread with signals
  // blocked.
  ASSERT_EQ(result.first, 0);
  // Starting from all ones makes a missing status line fail the test.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  std::istringstream in(result.second);
  std::string key, value;
  while (in >> key >> value) {
    if (key == "SigBlk:") blocked = std::stoull(value, nullptr, 16);
    if (key == "SigIgn:") ignored = std::stoull(value, nullptr, 16);
  }
  EXPECT_EQ(blocked, 0u) << result.second;
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the bit tested is 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result.second;
}

TEST(Process, StartFailuresAreErrorsNotChildrenThatExit127) {
  testing::TempDir tmp;
  std::string plain = tmp.path() + "/plain";
  // Mode 0644 gives nobody the right to execute, so exec answers EACCES even to root.
  testing::WriteFile(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  ProcessSpec bad_cwd = Spec("/bin/true", {"true"});
  bad_cwd.cwd = tmp.path() + "/missing";
  const struct {
    const char* what;
    ProcessSpec spec;
    int err;  // 0: refused before fork
  } cases[] = {
      {"missing", Spec(tmp.path() + "/nothing", {"nothing"}), ENOENT},
      {"not executable", Spec(plain, {"plain"}), EACCES},
      {"a folder", Spec(tmp.path(), {"dir"}), EACCES},
      {"missing cwd", bad_cwd, ENOENT},
      {"relative", Spec("bin/true", {"true"}), 0},
      {"no argv", Spec("/bin/true", {}), 0},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(c.spec);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_TRUE(base::Is(p.error(), kErrStartFailed)) << c.what;
    EXPECT_EQ(ErrnoOf(p.error()), c.err) << c.what << ": " << p.error().text();
  }
}

TEST(Process, APinnedFileRunsEvenAfterItsPathIsReplaced) {
  testing::TempDir tmp;
  std::string dir = fs::canonical(tmp.path()).string();
  std::string codex = dir + "/bin/codex";
  fs::create_directories(dir + "/bin");
  // echo and false tell the two files apart: the pinned one prints its argument and exits 0, the
  // one later put at its path prints nothing and exits 1.
  fs::copy_file("/bin/echo", codex);
  ::chmod(codex.c_str(), 0755);
  base::Result<Fd> pinned = OpenChosenExecutable(codex);
  ASSERT_TRUE(pinned.ok()) << pinned.error().text();

  fs::copy_file("/bin/false", dir + "/bin/other");
  ::chmod((dir + "/bin/other").c_str(), 0755);
  // The rename only moves the name to another file; the open descriptor keeps the first one alive.
  ASSERT_EQ(::rename((dir + "/bin/other").c_str(), codex.c_str()), 0);

  ProcessSpec by_fd = Spec("", {"codex", "pinned"});
  by_fd.exec_fd = pinned->get();
  EXPECT_EQ(RunToEnd(by_fd), std::make_pair(0, std::string("pinned\n")));
  EXPECT_EQ(RunToEnd(Spec(codex, {"codex", "pinned"})), std::make_pair(1, std::string()));
  EXPECT_NE(::fcntl(pinned->get(), F_GETFD), -1);  // still ours, still open
}

TEST(Process, AWriteToAFinishedChildFailsWithEpipe) {
  auto p = MustStart(Spec("/bin/true", {"true"}));
  ASSERT_TRUE(p);
  Fd in = p->TakeStdin();
  // Once the child is dead its read end is closed, and Start closed our copy, so no reader is
  // left. The write gets EPIPE rather than a fatal signal because Start ignores SIGPIPE.
  EXPECT_EQ(p->Wait(), 0);
  base::Status st = WriteAll(in.get(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrnoOf(st.error()), EPIPE);
}

TEST(Process, StartsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread touches only its own element, so no lock is needed.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 15; ++i) {
        // Gives every child its own code, from 0 to 3 * 16 + 14 = 62, so input that reached the
        // wrong child shows. All stay below 128, where codes for signals begin.
        int want = t * 16 + i;
        auto p = Process::Start(Spec("/bin/sh", {"sh", "-c", "read x; exit $x"}));
        if (!p.ok()) {
          ++wrong[t];
          continue;
        }
        Fd in = (*p)->TakeStdin();
        if (!WriteAll(in.get(), std::to_string(want) + "\n").ok()) ++wrong[t];
        in.reset();
        if ((*p)->Wait() != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Process, CurrentEnvironmentListsEnviron) {
  ::setenv("ZARN_SYS_ENV_PROBE", "v=1", 1);
  std::vector<std::string> env = CurrentEnvironment();
  ::unsetenv("ZARN_SYS_ENV_PROBE");
  // The value holds an equals sign itself, so the entry must come through whole.
  EXPECT_NE(std::find(env.begin(), env.end(), "ZARN_SYS_ENV_PROBE=v=1"), env.end());
}

}  // namespace
}  // namespace zarn::sys
