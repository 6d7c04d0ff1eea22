/*
 * Draws bytes from OpenSSL in RandomBytes, and builds each kind of id by setting bits in them,
 * encoding them as hex or mapping them to an alphabet.
 */
#include "core/base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "core/base/encoding.h"

namespace zarn::base {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kId26Length = 26;

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so larger requests go in chunks.
    const size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      std::abort();  // weak ids would be worse than no process
    }
    done += chunk;
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high nibble of byte 6 becomes 4, and the top two bits of byte 8 become 10.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string RandomKey40() { return HexEncode(RandomBytes(20)); }

std::string RandomId26() {
  std::string b = RandomBytes(kId26Length);
  // 256 is a multiple of 32, so the modulo favours no character.
  for (char& c : b) c = kBase32Alphabet[static_cast<unsigned char>(c) % 32];
  return b;
}

}  // namespace zarn::base
