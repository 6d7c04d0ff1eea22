/*
 * Starts a child process inside its own job object, so that it can be ended together with
 * everything it starts. Start checks the spec, prepares pipes, job and handle list, creates the
 * child suspended, puts it in the job and only then lets it run. The resulting Process owns the
 * parent's pipe ends, the process handle and the job; its mutex guards the pipe ends and the
 * stored exit code. The remaining functions read the current environment and query a process by
 * pid.
 */
#include <memory>
#include <vector>

#include "core/sys/file_identity.h"
#include "core/sys/internal/command_line.h"
#include "core/sys/internal/win.h"
#include "core/sys/path_windows_rules.h"
#include "core/sys/process.h"

namespace zarn::sys {
namespace {

using internal::LastFailure;
using internal::Own;
using internal::Wide;

// What a terminated job's processes exit with.
constexpr UINT kKilledExitCode = 1;

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Reads the calling thread's last error, so it must run directly after the failed call, before any
// cleanup can overwrite that value. The system error is kept as the cause under kErrStartFailed.
base::Error StartError(std::string_view what) {
  base::Error os = LastFailure(what);
  return base::Error(std::string(kErrStartFailed.text) + "：" + os.text(), &kErrStartFailed, os);
}

// For specs refused before the system is asked, so there is no system error to attach.
base::Error Invalid(std::string_view why) {
  return base::Error(std::string(kErrStartFailed.text) + "：" + std::string(why), &kErrStartFailed,
                     std::nullopt);
}

// Both ends not inheritable; the child's end is made inheritable alone.
base::Status MakePipe(Fd& read, Fd& write, bool childReads) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return StartError("CreatePipe");
  // Both handles get their owners before the next call that can fail, so an early return closes
  // them.
  read.reset(r);
  write.reset(w);
  // The parent's end must not reach the child: a child holding the write end of its own stdin
  // would never see end of input.
  HANDLE child = childReads ? r : w;
  if (!::SetHandleInformation(child, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return StartError("SetHandleInformation");
  return base::Ok();
}

// "NAME=value\0...\0\0" in UTF-16.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) {
    block += Wide(e);
    block.push_back(L'\0');
  }
  // {"A=1", "B=2"} becomes A=1\0B=2\0\0. An empty list has no entry to supply the first
  // terminator, so it is added here and the block still ends in two.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A job that ends all its processes when its last handle closes.
base::Result<Fd> KillOnCloseJob() {
  Fd job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return StartError("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return StartError("SetInformationJobObject");
  }
  return job;
}

}  // namespace

// Every handle made here sits in an Fd, so each early return releases what exists so far. The
// child's pipe ends are locals too and close when Start returns; if the parent kept the stdout
// write end, its reader would never see end of stream.
base::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Invalid("没有参数");
  if (!winpath::IsAbs(spec.path)) return Invalid("程序路径不是绝对路径");
  // The Windows calls take zero-terminated strings, so a path would silently be cut at the zero
  // character and name something else.
  if (HasNul(spec.path) || HasNul(spec.cwd)) return Invalid("路径含空字符");
  for (const auto& s : spec.argv) if (HasNul(s)) return Invalid("参数含空字符");
  // A zero character inside an entry would split it: "A=1\0B=2" would reach the child as two
  // variables.
  for (const auto& s : spec.env) if (HasNul(s)) return Invalid("环境变量含空字符");
  std::optional<std::string> line = internal::WindowsCommandLine(spec.argv);
  if (!line) return Invalid("程序名含引号");

  if (spec.exec_fd != kNoFile) {
    // The held file must be the one the path names.
    auto held = IdentityOf(spec.exec_fd);
    // Attribute access is enough to identify the file, and full sharing avoids disturbing other
    // users of it. A link is opened itself instead of its target, so a link at this path does not
    // match a held target file.
    Fd probe = Own(::CreateFileW(Wide(spec.path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!probe) return StartError("CreateFileW");
    auto named = IdentityOf(probe.get());
    if (!held.ok() || !named.ok() || !(*held == *named)) return Invalid("程序文件已变化");
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Stands in for stderr and for each stream that is not piped: reads end at once and writes
  // vanish. It is inheritable because the handle list accepts only inheritable handles.
  Fd null_fd = Own(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!null_fd) return StartError("NUL");
  Fd in_read, in_write, out_read, out_write;
  if (spec.pipe_stdin) ZARN_RETURN_IF_ERROR(MakePipe(in_read, in_write, true));
  if (spec.pipe_stdout) ZARN_RETURN_IF_ERROR(MakePipe(out_read, out_write, false));
  ZARN_ASSIGN_OR_RETURN(Fd job, KillOnCloseJob());

  // Only these handles reach the child, whatever else is inheritable.
  std::vector<HANDLE> inherited{null_fd.get()};
  if (spec.pipe_stdin) inherited.push_back(in_read.get());
  if (spec.pipe_stdout) inherited.push_back(out_write.get());
  // The first call is expected to fail; it only reports how many bytes the attribute list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return StartError("InitializeProcThreadAttributeList");
  // Declared after attr_buf, so the list is deleted before the memory it lives in is freed.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)>
      attrs_guard(attrs, ::DeleteProcThreadAttributeList);
  // The list keeps a pointer to the handle array and does not copy it, so inherited must stay
  // alive and unchanged until the process has been created.
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return StartError("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW si{};
  // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below; without both,
  // the handle list would not be used.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = spec.pipe_stdin ? in_read.get() : null_fd.get();
  si.StartupInfo.hStdOutput = spec.pipe_stdout ? out_write.get() : null_fd.get();
  si.StartupInfo.hStdError = null_fd.get();
  si.lpAttributeList = attrs;

  std::wstring app = Wide(spec.path);
  // CreateProcessW may write into its command line, hence a modifiable copy.
  std::wstring cmd = Wide(*line);
  std::wstring cwd = Wide(spec.cwd);
  std::wstring env = EnvironmentBlock(spec.env);
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // Inheritance has to be switched on for the handle list to work; the list then narrows it to the
  // chosen handles.
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        spec.cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
    return StartError("CreateProcessW");
  }
  Fd process(pi.hProcess);
  Fd thread(pi.hThread);
  // In the job before it runs a single instruction: nothing it starts can escape.
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    // The error is captured first, since terminating could change the last error. The child is not
    // in the job yet, so it is ended by its own handle; after a failed resume below, the job is
    // used.
    base::Error err = StartError("AssignProcessToJobObject");
    ::TerminateProcess(process.get(), kKilledExitCode);
    return err;
  }
  // Success returns the previous suspend count, so only the all-ones value means failure.
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    base::Error err = StartError("ResumeThread");
    ::TerminateJobObject(job.get(), kKilledExitCode);
    return err;
  }
  return std::unique_ptr<Process>(new Process(pi.dwProcessId, std::move(in_write), std::move(out_read),
                                              std::move(process), std::move(job)));
}

Process::~Process() { Kill(); }

// Ownership passes to the caller, and closing the returned end is what tells the child that its
// input is over.
Fd Process::TakeStdin() {
  base::MutexLock lock(mu_);
  return std::move(stdin_);
}

Fd Process::TakeStdout() {
  base::MutexLock lock(mu_);
  return std::move(stdout_);
}

// An infinite wait cannot time out, so Poll always returns a value here and the dereference holds.
int Process::Wait() { return *Poll(true); }

std::optional<int> Process::TryWait() { return Poll(false); }

// The lock is not held while waiting, so a blocked Wait does not stop TryWait or the Take calls on
// other threads. Two waiters can therefore both get past the wait; the second check under the lock
// keeps the first stored code. A failed wait or query is stored as -1.
std::optional<int> Process::Poll(bool block) {
  {
    base::MutexLock lock(mu_);
    if (exit_code_) return exit_code_;
  }
  DWORD rc = ::WaitForSingleObject(handle_.get(), block ? INFINITE : 0);
  if (rc == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  base::MutexLock lock(mu_);
  if (exit_code_) return exit_code_;
  exit_code_ = (rc == WAIT_OBJECT_0 && ::GetExitCodeProcess(handle_.get(), &code)) ? static_cast<int>(code) : -1;
  return exit_code_;
}

void Process::Kill() {
  // The job outlives the child's own end, so this also reaches what it started.
  ::TerminateJobObject(group_.get(), kKilledExitCode);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  LPWCH block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of zero-terminated strings closed by an empty one, so each step skips a
  // string and its terminator.
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive folders, not variables.
    if (e[0] == L'=') continue;
    out.push_back(internal::Utf8(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

base::Result<ProcessInfo> QueryProcess(ProcessId pid) {
  Fd process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) return LastFailure("OpenProcess");
  ProcessInfo info;
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
    return LastFailure("QueryFullProcessImageNameW");
  }
  image.resize(size);
  info.image = internal::Utf8(image);
  // GetProcessTimes needs all four outputs, though only the creation time is used.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return LastFailure("GetProcessTimes");
  info.createdNs = internal::UnixNs(created);
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return LastFailure("OpenProcessToken");
  // Takes ownership at once, so the token is closed on both returns below.
  Fd token_fd(token);
  info.user = internal::TokenUserSid(token);
  if (info.user.empty()) return LastFailure("GetTokenInformation");
  return info;
}

ProcessId CurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace zarn::sys
