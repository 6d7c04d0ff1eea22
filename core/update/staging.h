// Download and staging: `Stage` downloads the declared setup program into
// the private staging folder and proves it is exactly the declared file;
// `Cleanup` removes what earlier runs left, but only files whose identity
// an ownership record names; `LockPackage` verifies everything once more
// just before the installer starts and holds the verified bytes.
//
//   ZARN_ASSIGN_OR_RETURN(std::string setup, update::Stage(ctx, cfg, rel));
//   ZARN_ASSIGN_OR_RETURN(sys::Fd held, update::LockPackage(cfg, rel, setup));
//   ... start the installer from `held` ...
//   update::Cleanup(cfg.Dir);
//
// On Linux the held package is a sealed in-memory copy made while it was
// hashed: what runs is what was verified, whatever later befalls the name.
//
// Runs on the update task, one operation at a time; nothing is locked.
// Refusals: kErrStagingDir, kErrSize, kErrTransfer, kErrHash, those of
// Check, and the context's own error.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/sys/fd.h"
#include "core/update/feed.h"

namespace zarn::update {

base::Result<std::string> Stage(const base::Context& ctx, const Config& cfg, const Release& rel);
// True when every record was cleaned or the folder does not exist.
bool Cleanup(std::string_view dir);
// A descriptor at offset 0 of the verified bytes, sealed against writes
// and resizing; the caller closes it.
base::Result<sys::Fd> LockPackage(const Config& cfg, const Release& rel, std::string_view path);

}  // namespace zarn::update
