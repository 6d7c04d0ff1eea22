#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "core/sys/internal/child_linux.h"
#include "core/sys/process.h"

extern char** environ;

namespace zarn::sys {
namespace {

// Pointers into strings that outlive the fork.
std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

base::Error StartError(std::string_view what, int code) {
  base::Error os = OsFailure(what, code);
  return base::Error(std::string(kErrStartFailed.text) + "：" + os.text(), &kErrStartFailed, os);
}

base::Error Invalid(std::string_view why) {
  return base::Error(std::string(kErrStartFailed.text) + "：" + std::string(why), &kErrStartFailed,
                     std::nullopt);
}

struct Pipe {
  Fd read, write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return StartError("pipe2", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

int MaxFd() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  // Only the fallback loop (kernels without close_range) walks this far.
  return rl.rlim_cur > (1u << 20) ? (1 << 20) : static_cast<int>(rl.rlim_cur);
}

const char* StageName(int stage) {
  switch (stage) {
    case internal::kStageChdir: return "chdir";
    case internal::kStageExec: return "exec";
    default: return "setup";
  }
}

int ExitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  IgnoreSigpipe();
  if (spec.argv.empty()) return Invalid("没有参数");
  if (spec.exec_fd < 0 && (spec.path.empty() || spec.path[0] != '/')) {
    return Invalid("程序路径不是绝对路径");
  }
  if (HasNul(spec.path) || HasNul(spec.cwd)) return Invalid("路径含空字符");
  for (const auto& s : spec.argv) if (HasNul(s)) return Invalid("参数含空字符");
  for (const auto& s : spec.env) if (HasNul(s)) return Invalid("环境变量含空字符");

  // Everything the child touches is allocated here, before fork.
  std::vector<char*> argv = CArray(spec.argv);
  std::vector<char*> envp = CArray(spec.env);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return StartError("open /dev/null", errno);
  Pipe in, out;
  if (spec.pipe_stdin) {
    ZARN_ASSIGN_OR_RETURN(in, MakePipe());
  }
  if (spec.pipe_stdout) {
    ZARN_ASSIGN_OR_RETURN(out, MakePipe());
  }
  ZARN_ASSIGN_OR_RETURN(Pipe report, MakePipe());

  internal::ChildPlan plan;
  plan.path = spec.path.c_str();
  plan.exec_fd = spec.exec_fd;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  plan.stdin_fd = spec.pipe_stdin ? in.read.get() : null_fd.get();
  plan.stdout_fd = spec.pipe_stdout ? out.write.get() : null_fd.get();
  plan.null_fd = null_fd.get();
  plan.report_fd = report.write.get();
  plan.max_fd = MaxFd();

  // Signals stay blocked across fork so that no handler of ours runs in the
  // child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) internal::RunChild(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return StartError("fork", fork_errno);

  // Also done by the child; whichever runs first wins, so a Kill right after
  // Start always finds the group.
  ::setpgid(pid, pid);
  report.write.reset();
  in.read.reset();
  out.write.reset();
  null_fd.reset();

  // The report pipe closes on exec: end of stream means the program runs.
  internal::ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report.read.get(), reinterpret_cast<char*>(&failure) + got,
                       sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof failure) return StartError("report", EIO);
    return StartError(StageName(failure.stage), failure.err);
  }
  return std::unique_ptr<Process>(new Process(pid, std::move(in.write), std::move(out.read)));
}

Process::~Process() {
  Kill();
  base::MutexLock lock(mu_);
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Fd Process::TakeStdin() {
  base::MutexLock lock(mu_);
  return std::move(stdin_);
}

Fd Process::TakeStdout() {
  base::MutexLock lock(mu_);
  return std::move(stdout_);
}

int Process::Wait() { return *Poll(true); }

std::optional<int> Process::TryWait() { return Poll(false); }

std::optional<int> Process::Poll(bool block) {
  {
    base::MutexLock lock(mu_);
    if (exit_code_) return exit_code_;
  }
  // WNOWAIT leaves the child a zombie: only the destructor reaps it.
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
  } while (rc < 0 && errno == EINTR);
  base::MutexLock lock(mu_);
  if (exit_code_) return exit_code_;
  if (rc < 0) {
    // Someone else reaped it (SIGCHLD ignored, a stray waitpid(-1)): the pid
    // may already belong to another process, so never signal it again.
    reaped_ = true;
    exit_code_ = -1;
    return exit_code_;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  exit_code_ = ExitCodeOf(info);
  return exit_code_;
}

void Process::Kill() {
  base::MutexLock lock(mu_);
  if (reaped_) return;
  if (::kill(-pid_, SIGKILL) != 0 && errno == ESRCH) ::kill(pid_, SIGKILL);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value after "<key>" at the start of a line, up to the line's end.
std::optional<std::string> LineValue(const std::string& text, const std::string& key) {
  size_t start = 0;
  if (text.compare(0, key.size(), key) != 0) {
    size_t at = text.find("\n" + key);
    if (at == std::string::npos) return std::nullopt;
    start = at + 1;
  }
  start += key.size();
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

base::Result<ProcessInfo> QueryProcess(ProcessId pid) {
  if (pid <= 0) return OsFailure("进程号无效", EINVAL);
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessInfo info;
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size());
  if (n < 0) return OsFailure("无法读取进程程序：" + dir, errno);
  info.image.assign(buf.data(), static_cast<size_t>(n));

  std::optional<std::string> stat = ReadText(dir + "/stat");
  std::optional<std::string> status = ReadText(dir + "/status");
  std::optional<std::string> boot = ReadText("/proc/stat");
  if (!stat || !status || !boot) return OsFailure("无法读取进程信息：" + dir, ENOENT);
  // The command name may hold spaces and parentheses: fields start after the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return OsFailure("进程信息格式不符：" + dir, EINVAL);
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  unsigned long long startTicks = 0;
  // Field 22 of stat is the 20th after the name: state is the 3rd.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) startTicks = std::stoull(field);
  }
  std::optional<std::string> btime = LineValue(*boot, "btime ");
  std::optional<std::string> uid = LineValue(*status, "Uid:\t");
  if (!btime || !uid) return OsFailure("进程信息格式不符：" + dir, EINVAL);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const int64_t bootNs = static_cast<int64_t>(std::stoll(*btime)) * 1'000'000'000;
  info.createdNs = bootNs + static_cast<int64_t>(startTicks) * (1'000'000'000 / (hz > 0 ? hz : 100));
  info.user = uid->substr(0, uid->find('\t'));
  return info;
}

ProcessId CurrentProcessId() { return ::getpid(); }

}  // namespace zarn::sys
