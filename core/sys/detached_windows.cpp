/*
 * CreateProcessW takes one command line instead of an argument list, so each argument is quoted
 * and joined with spaces, and the environment becomes one block. The program gets no console
 * window, inherits no handles and runs in its own process group.
 */
#include <windows.h>

#include <string>

#include "core/sys/internal/win.h"
#include "core/sys/process.h"

namespace zarn::sys {
namespace {

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& arg) {
  // An empty argument needs quotes too, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: there one becomes 2 * 1 + 1 = 3, elsewhere it
    // stays one.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // Doubled so that a trailing backslash does not escape the closing quote.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

base::Status StartDetached(const ProcessSpec& spec) {
  if (spec.argv.empty()) return kErrStartFailed;
  std::wstring cmd;
  for (const auto& a : spec.argv) {
    if (!cmd.empty()) cmd.push_back(L' ');
    cmd += Quote(internal::Wide(a));
  }
  std::wstring env;
  for (const auto& e : spec.env) {
    env += internal::Wide(e);
    env.push_back(L'\0');
  }
  // A second NUL ends the block, as in "A=1\0B=2\0\0".
  env.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring path = internal::Wide(spec.path);
  std::wstring cwd = internal::Wide(spec.cwd);
  // cmd.data() is used because the call may write to the command line. An empty env passes null,
  // so the caller's environment is inherited.
  if (!::CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                        spec.env.empty() ? nullptr : env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    return base::Wrap(kErrStartFailed, OsFailure("CreateProcessW", static_cast<int>(::GetLastError())), "：");
  }
  // Not waited for: the handles are released at once.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return base::Ok();
}

}  // namespace zarn::sys
