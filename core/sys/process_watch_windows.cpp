/*
 * Watches a process through an open handle, which keeps its exit code readable after it has ended.
 * WaitExit therefore asks the system directly and ignores the record name, and publishing and
 * clearing records do nothing here.
 */
#include <windows.h>

#include <chrono>

#include "core/sys/fd.h"
#include "core/sys/internal/win.h"
#include "core/sys/local_ipc.h"
#include "core/sys/process_watch.h"

namespace zarn::sys {

base::Result<std::unique_ptr<WatchedProcess>> WatchedProcess::Open(uint32_t pid) {
  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION (0x101000), not inheritable.
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return OsFailure("OpenProcess", static_cast<int>(::GetLastError()));
  return std::unique_ptr<WatchedProcess>(new WatchedProcess(pid, reinterpret_cast<intptr_t>(h)));
}

WatchedProcess::~WatchedProcess() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

base::Result<std::string> WatchedProcess::ImagePath() const {
  std::wstring buf(32768, L'\0');
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator,
  // which the resize below uses.
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(handle_), 0, buf.data(), &n)) {
    return OsFailure("QueryFullProcessImageNameW", static_cast<int>(::GetLastError()));
  }
  buf.resize(n);
  return internal::Utf8(buf);
}

base::Result<int> WatchedProcess::WaitExit(std::string_view, base::SteadyClock::duration limit) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A negative limit becomes 0, so the state is checked once without waiting.
  DWORD rc = ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms < 0 ? 0 : static_cast<DWORD>(ms));
  if (rc == WAIT_TIMEOUT) return kErrIpcTimeout;
  if (rc != WAIT_OBJECT_0) return kErrExitUnknown;
  DWORD code = 0;
  if (!::GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code)) return kErrExitUnknown;
  // Codes above the int range turn negative: 0xC0000005 comes back as -1073741819.
  return static_cast<int>(code);
}

void PublishExitCode(std::string_view, int) {}
void ClearExitCode(std::string_view) {}

}  // namespace zarn::sys
