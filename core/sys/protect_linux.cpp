/*
 * Seals data for the current user with AES-256-GCM, under a key kept in a file in that user's
 * configuration folder. A sealed blob is the version byte, the nonce, the ciphertext and the tag,
 * in that order. Protect creates the key file on first use, while Unprotect only reads it. Both
 * get the key through readKey, which checks the file's type, owner, mode and length each time, so
 * nothing is cached between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

#include "core/base/random.h"
#include "core/sys/fd.h"
#include "core/sys/files.h"
#include "core/sys/path.h"
#include "core/sys/protect.h"

namespace zarn::sys {
namespace {

// First byte of each blob. Unprotect refuses any other value, so a changed layout needs a new
// number and a way to read the old one.
constexpr unsigned char kVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string configHome() {
  auto xdg = GetEnv("XDG_CONFIG_HOME");
  if (xdg && path::IsAbs(*xdg)) return *xdg;
  std::string home = HomeDir();
  return home.empty() ? std::string() : path::Join(home, ".config");
}

// Keeps the errno of a failed open in its error, because loadOrCreateKey must tell a missing key
// from an unusable one.
base::Result<std::string> readKey(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return OsFailure("open key", errno);
  struct stat st{};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return OsFailure("stat key", errno);
  // A key someone else could read or swap is no protection.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return kErrProtect;
  // One byte more than a key, so that an overlong file shows: 33 bytes give got == 33 and are
  // refused instead of being cut to 32.
  std::string key(kKeyBytes + 1, '\0');
  size_t got = 0;
  while (got < key.size()) {
    ZARN_ASSIGN_OR_RETURN(size_t n, ReadSome(fd.get(), key.data() + got, key.size() - got));
    if (n == 0) break;
    got += n;
  }
  if (got != kKeyBytes) return kErrProtect;
  key.resize(kKeyBytes);
  return key;
}

// Creates the key once: written under a private name, then linked into
// place, so two processes racing both end up with the one that won.
base::Result<std::string> loadOrCreateKey() {
  std::string file = UserKeyPath();
  if (file.empty()) return kErrProtect;
  auto key = readKey(file);
  // Only a missing file leads to a new key. Replacing one that exists but cannot be used would
  // leave every blob sealed with it unopenable.
  if (key.ok() || ErrnoOf(key.error()) != ENOENT) return key;
  std::string dir = path::Dir(file);
  if (!MakeDirs(dir, 0700).ok()) return kErrProtect;
  std::string fresh = base::RandomBytes(kKeyBytes);
  // In the key's own folder, since a hard link cannot cross file systems.
  std::string tmp = file + ".new-" + base::RandomId26();
  {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return kErrProtect;
    // The bytes reach the disk before the final name exists, so a crash does not leave a short key
    // under that name.
    if (!WriteAll(out.get(), fresh).ok() || ::fsync(out.get()) != 0) {
      ::unlink(tmp.c_str());
      return kErrProtect;
    }
  }
  // Unlike rename, link fails with EEXIST when the name is taken, so it cannot overwrite a key
  // that another process has just put there.
  int linked = ::link(tmp.c_str(), file.c_str());
  // Saved at once, because the unlink below may change errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && err != EEXIST) return kErrProtect;
  // Reads the file again instead of returning fresh: after EEXIST the valid key is the other
  // process's.
  return readKey(file);
}

}  // namespace

std::string UserKeyPath() {
  std::string base = configHome();
  return base.empty() ? std::string() : path::Join(base, "Zarn/keys/user.key");
}

base::Result<std::string> Protect(std::string_view data) {
  if (data.empty()) return kErrEmptyBlob;
  auto key = loadOrCreateKey();
  if (!key.ok()) return kErrProtect;
  // A new nonce for each call: GCM loses its protection when a nonce repeats under one key. Equal
  // data therefore gives different blobs.
  std::string nonce = base::RandomBytes(kNonceBytes);
  std::string out;
  out.reserve(1 + kNonceBytes + data.size() + kTagBytes);
  out.push_back(static_cast<char>(kVersion));
  out += nonce;
  size_t head = out.size();
  out.resize(head + data.size() + kTagBytes);
  // Points into out, which must not grow from here on.
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + head);
  Cipher c(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The order matters: cipher, nonce length, key and nonce, version byte, data, final, tag. GCM
  // ciphertext is as long as its input, so the tag goes at dst + data.size(); "data" gives 1 + 12
  // + 4 + 16 = 33 bytes.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      // The version byte is authenticated too.
      EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(out.data()), 1) != 1 ||
      EVP_EncryptUpdate(c.get(), dst, &n, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), dst + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + data.size()) != 1) {
    return kErrProtect;
  }
  return out;
}

base::Result<std::string> Unprotect(std::string_view blob) {
  if (blob.empty()) return kErrEmptyBlob;
  // At least 29 bytes, which also keeps the subtraction for size below from wrapping around.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kVersion) {
    return kErrUnprotect;
  }
  std::string file = UserKeyPath();
  if (file.empty()) return kErrUnprotect;
  auto key = readKey(file);  // never made here: a new key opens nothing
  if (!key.ok()) return kErrUnprotect;
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
  const auto* body = nonce + kNonceBytes;
  size_t size = blob.size() - 1 - kNonceBytes - kTagBytes;
  // A copy, because the OpenSSL control call takes a pointer to non-const.
  std::string tag(blob.substr(blob.size() - kTagBytes));
  std::string out(size, '\0');
  Cipher c(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // Mirrors the order in Protect. The tag must be set before the final call, which compares it;
  // until that succeeds, out holds unverified bytes and must not be returned.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(blob.data()), 1) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, body,
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return kErrUnprotect;
  }
  return out;
}

}  // namespace zarn::sys
