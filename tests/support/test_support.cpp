/*
 * Gives tests fixed paths, scratch folders, whole-file reads and writes, and a way to run a
 * function under another uid. A TempDir creates its folder on construction, builds paths beneath
 * it through Sub, and deletes the whole tree on destruction, so those paths are good only while
 * the object lives. RunAsOtherUser forks, and the child gives up root for the given uid before
 * calling the function, whose result travels back as an exit status.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>

namespace zarn::testing {

std::string SourceDir() { return ZARN_SOURCE_DIR; }
std::string FakeCodexPath() { return ZARN_FAKE_CODEX_PATH; }

std::string RealCodexPath() {
  std::string p = ZARN_REAL_CODEX_PATH;
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it counts as missing.
  if (p.empty() || !std::filesystem::exists(p, ec)) return "";
  return p;
}

TempDir::TempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
#ifdef _WIN32
  // Wine hands the Unix TMPDIR through unchanged: not a Windows path.
  fs::path base = fs::temp_directory_path(ec);
#else
  const char* env = std::getenv("TMPDIR");
  fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::temp_directory_path(ec);
#endif
  // ec stays clear when TMPDIR is used, so this catches only a failed system lookup.
  if (ec) throw std::runtime_error("no temporary folder");
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("zarn-test-" + std::to_string(rd()));
    // create_directory is false for an existing folder: never share one.
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      // Native separators, no trailing one: paths the code under test accepts as clean.
      path_ = p.lexically_normal().string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

std::string TempDir::Sub(const std::string& name) const {
#ifdef _WIN32
  return path_ + "\\" + name;
#else
  return path_ + "/" + name;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, a failed removal is ignored instead of throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace zarn::testing

#include <errno.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarn::testing {

int RunAsOtherUser(unsigned uid, int (*fn)(void*), void* arg) {
  if (::geteuid() != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0) ::_exit(120);
    // Group first: once the uid is no longer root, the gid change would be refused.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(121);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].permitted = data[0].effective = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(122);
    ::_exit(fn(arg));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 yields 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zarn::testing
