// DPAPI for the current user: no description, no extra entropy, no prompt.
#include <windows.h>
#include <dpapi.h>

#include "core/sys/protect.h"

namespace zarn::sys {
namespace {

// Serves both directions; protect picks the DPAPI call and the error that stands for its failure.
base::Result<std::string> run(std::string_view in, bool protect) {
  DATA_BLOB input;
  // The cast only satisfies DATA_BLOB's non-const pointer; DPAPI does not write to its input.
  input.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(in.data()));
  input.cbData = static_cast<DWORD>(in.size());
  DATA_BLOB output{};
  BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                       &output)
                    : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                         &output);
  if (!ok) return protect ? kErrProtect : kErrUnprotect;
  // DPAPI allocates the output and leaves freeing it to the caller, so the bytes are copied before
  // LocalFree.
  std::string out(reinterpret_cast<const char*>(output.pbData), output.cbData);
  LocalFree(output.pbData);
  return out;
}

}  // namespace

// Empty because DPAPI manages its own keys and there is no key file to name.
std::string UserKeyPath() { return std::string(); }

base::Result<std::string> Protect(std::string_view data) {
  if (data.empty()) return kErrEmptyBlob;
  return run(data, true);
}

base::Result<std::string> Unprotect(std::string_view blob) {
  if (blob.empty()) return kErrEmptyBlob;
  return run(blob, false);
}

}  // namespace zarn::sys
