/*
 * Works out where the data lives and turns the user and that folder into one hashed name. The
 * environment variable wins over the configuration folder, and either result is made absolute and
 * cleaned, so different spellings of a path tend towards one name.
 */
#include "apps/desktop/identity.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "apps/desktop/errors.h"
#include "core/base/crypto.h"
#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/sys/user.h"

namespace zarn::desktop {
namespace {

base::Result<std::string> workingFolder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return errNoDataDir;
  return cwd.string();
}

}  // namespace

base::Result<std::string> dataDirectory() {
  std::string dir;
  // Set but empty counts as unset.
  std::optional<std::string> env = sys::GetEnv(kDataDirEnv);
  if (env && !env->empty()) {
    dir = *env;
  } else {
    auto cfg = sys::UserConfigDir();
    if (!cfg.ok()) return base::Wrap(errNoDataDir, cfg.error());
    dir = sys::path::Join(sys::path::Join(*cfg, "Zarn"), "Ostrel-1");
  }
  // With "rel/profile" in the variable and "/w" as working folder, the result is "/w/rel/profile".
  if (!sys::path::IsAbs(dir)) {
    ZARN_ASSIGN_OR_RETURN(std::string cwd, workingFolder());
    dir = sys::path::Join(cwd, dir);
  }
  return sys::path::Clean(dir);
}

// Hashes the two texts joined, "1000" and "/home/u/Data" giving "1000/home/u/Data" on Linux.
std::string singleInstanceId(std::string_view sid, std::string_view dir) {
  std::string text(sid);
  text += instanceDirKey(dir);
  return "Zarn-Ostrel-" + base::digest(text);
}

std::string pipeName(std::string_view sid, std::string_view dir) { return singleInstanceId(sid, dir); }

}  // namespace zarn::desktop
