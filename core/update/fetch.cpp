/*
 * Downloads a release's setup program under a part name and gives it the setup name only once size
 * and SHA-256 match the declaration. The declaration is checked before the request and again just
 * before the name changes, because the clock has moved on meanwhile. From the file's creation on,
 * PartGuard owns the descriptor and takes back the names if a later step fails. One token ties the
 * part name, the setup name and the ownership record together.
 */
#include <fcntl.h>
#include <unistd.h>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/random.h"
#include "core/sys/confined_ops.h"
#include "core/sys/path.h"
#include "core/update/errors.h"
#include "core/update/internal/feed.h"
#include "core/update/internal/network.h"
#include "core/update/internal/staging.h"
#include "core/update/platform.h"
#include "core/update/staging.h"

namespace zarn::update {
namespace {

constexpr size_t kChunk = 1 << 20;

// Every way out of a download past the part file's creation: the part
// name goes, and unless it succeeded the setup name too, each only while it
// still names the file this download created.
class PartGuard {
 public:
  PartGuard(const sys::ConfinedDir& dir, std::string part, std::string setup, sys::Fd fd, sys::FileInfo created)
      : dir_(dir), part_(std::move(part)), setup_(std::move(setup)), fd_(std::move(fd)), created_(created) {}
  // Until the link is made, the setup name cannot be this file, so an early failure leaves
  // whatever stands there alone.
  ~PartGuard() {
    fd_.reset();
    removeIfOurs(part_);
    if (!succeeded_) removeIfOurs(setup_);
  }
  int fd() const { return fd_.get(); }
  // Takes the descriptor out of fd_ so that the destructor cannot close it twice, and reports a
  // failed close, which can carry a late write error. stillOurs keeps working afterwards because
  // it goes by created_.
  bool close() { return ::close(fd_.release()) == 0; }
  void succeed() { succeeded_ = true; }
  // A failed lookup or a missing name counts as not ours, so in doubt nothing is removed.
  bool stillOurs(const std::string& name) const {
    auto info = dir_.Examine(name);
    return info.ok() && *info && (*info)->kind == sys::FileInfo::Kind::kRegular && (*info)->sameFile(created_);
  }

 private:
  void removeIfOurs(const std::string& name) {
    if (stillOurs(name)) (void)sys::RemoveName(dir_, name);
  }

  // A reference, so the folder handle must outlive the guard; fetch declares it first.
  const sys::ConfinedDir& dir_;
  std::string part_, setup_;
  sys::Fd fd_;
  sys::FileInfo created_;
  bool succeeded_ = false;
};

base::Error transferFailure(const base::Error& cause) {
  return base::Error(kErrTransfer.text, &kErrTransfer, cause);
}

}  // namespace

base::Result<std::string> network::fetch(const base::Context& parent, const recordFunc& record, const Config& cfg,
                                         const Release& rel) const {
  ZARN_ASSIGN_OR_RETURN(feed f, configure(cfg));
  ZARN_RETURN_IF_ERROR(f.verify(clock->NowMillis(), rel));
  if (auto e = parent.Err()) return *e;
  ZARN_ASSIGN_OR_RETURN(sys::ConfinedDir dir, destination(cfg.Dir));
  base::ScopedContext ctx(base::WithTimeout(parent, kDownloadTimeout));
  ZARN_ASSIGN_OR_RETURN(std::unique_ptr<net::HttpStream> body, get(ctx, rel.URL, f.origin));
  const uint64_t size = static_cast<uint64_t>(rel.Size);
  if (auto n = body->content_length(); n && *n != size) return kErrSize;

  const std::string token = base::RandomId26();
  const std::string part = partName(token);
  const std::string setup = hostPlatform().setupName(token);
  auto created = sys::CreateExclusive(dir, part, O_RDWR, 0600);
  if (!created.ok()) return kErrStagingDir;
  auto info = sys::Inspect(created->get());
  if (!info.ok()) {
    // The guard needs this info and does not exist yet, so the name is removed by hand.
    created->reset();
    (void)sys::RemoveName(dir, part);
    return kErrStagingDir;
  }
  PartGuard guard(dir, part, setup, std::move(*created), *info);
  if (!guard.stillOurs(part)) return kErrStagingDir;
  if (record && !record(dir, token, guard.fd()).ok()) return kErrStagingDir;

  // The body goes straight to the file; one byte past Size tells an over-long one.
  std::string buf(kChunk, '\0');
  uint64_t got = 0;
  while (got < size + 1) {
    // With Size 1048576 and a full first read, the second asks for 1 byte: none ends the loop with
    // got equal to Size, one makes got 1048577 and the result kErrSize.
    auto n = body->Read(ctx, buf.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, size + 1 - got)));
    if (!n.ok()) {
      if (auto e = ctx.ctx().Err()) return *e;
      return transferFailure(n.error());
    }
    if (*n == 0) break;
    if (!sys::WriteAll(guard.fd(), std::string_view(buf.data(), *n)).ok()) return kErrStagingDir;
    got += *n;
  }
  body.reset();
  if (auto e = ctx.ctx().Err()) return *e;
  if (got != size) return kErrSize;
  // The hash is taken from the file, not from the network buffer; writing left the offset at the
  // end, hence the seek.
  if (::fsync(guard.fd()) != 0 || ::lseek(guard.fd(), 0, SEEK_SET) != 0) return kErrStagingDir;

  base::Sha256Hasher hasher;
  uint64_t read = 0;
  while (read < size + 1) {
    auto n = sys::ReadSome(guard.fd(), buf.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, size + 1 - read)));
    if (!n.ok()) return kErrHash;
    if (*n == 0) break;
    hasher.Update(buf.data(), *n);
    read += *n;
  }
  if (read != size || base::HexEncode(base::DigestBytes(hasher.Finish())) != rel.SHA256) return kErrHash;
  if (!guard.close()) return kErrStagingDir;
  if (auto e = ctx.ctx().Err()) return *e;

  ZARN_RETURN_IF_ERROR(f.verify(clock->NowMillis(), rel));
  if (!sys::LinkName(dir, part, setup).ok() || !sys::RemoveName(dir, part).ok()) return kErrStagingDir;
  auto staged = dir.Examine(setup);
  if (!staged.ok() || !*staged || !guard.stillOurs(setup) || (*staged)->size != size) return kErrStagingDir;
  if (auto e = ctx.ctx().Err()) return *e;
  // Must stay the last step: until here a cancelled context still makes the guard remove the setup
  // name.
  guard.succeed();
  // LockPackage compares its path with this same join, so callers should pass the string on
  // unchanged.
  return sys::path::Join(cfg.Dir, setup);
}

base::Result<std::string> Stage(const base::Context& ctx, const Config& cfg, const Release& rel) {
  return network{}.fetch(ctx, recordFile, cfg, rel);
}

}  // namespace zarn::update
