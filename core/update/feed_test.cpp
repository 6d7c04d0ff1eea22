/*
 * Exercises the feed rules without a network or a clock: configuration, strict base64, the exact
 * signed bytes, document parsing and the order of the acceptance checks. A test signer holds the
 * key whose public half goes into the configuration, so a test can edit a release and choose
 * whether to sign it again. Most tests start from one acceptable release and change a single
 * thing, then compare the refusal with the expected sentinel. Tests that use the host's platform
 * expect Linux x64.
 */
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/update/errors.h"
#include "core/update/internal/feed.h"
#include "core/update/testing/signer.h"

namespace zarn::update {
namespace {

// The time is passed to verify as an argument, so this fixed instant keeps the expiry cases exact.
constexpr int64_t kNow = 1'700'000'000'000;
// Right in length and alphabet, but not the digest of any real package; these tests judge only its
// form.
const std::string kDigest(64, 'a');

// Acceptable once signed: newer than the configured 1.0.0-preview.5, on the same origin, and valid
// for one more minute. The signature is left empty for the caller to fill.
Release Base() {
  Release r;
  r.Version = "1.2.0";
  r.Platform = "linux-amd64";
  r.URL = "https://feed.example/pkg/setup.run";
  r.Size = 1000;
  r.SHA256 = kDigest;
  r.ExpiresAt = kNow + 60'000;
  return r;
}

class Feed : public ::testing::Test {
 protected:
  Config config() const {
    return Config{"https://feed.example/zarn/updates/linux.json", signer_.publicKey(), "1.0.0-preview.5", "/tmp/x"};
  }
  feed configured() const {
    auto f = configure(config());
    EXPECT_TRUE(f.ok());
    return *f;
  }
  // The configuration and the releases of a test must share this signer, or their signatures would
  // not match the configured key.
  testing::Signer signer_;
};

TEST_F(Feed, ConfigureRefusesInItsOrder) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const base::Sentinel* want;
  };
  // Cases with two faults pin the order. A blank source with a bad key reports the missing
  // configuration, and a plain http source with a bad key reports the origin, so the key is judged
  // after both.
  const Case cases[] = {
      {"blank source first", [](Config& c) { c.Source = "   "; c.PublicKey = "bad"; }, &kErrNotConfigured},
      {"blank key", [](Config& c) { c.PublicKey = " \t"; }, &kErrNotConfigured},
      {"plain http", [](Config& c) { c.Source = "http://feed.example/x"; c.PublicKey = "bad"; }, &kErrOrigin},
      {"short key", [](Config& c) { c.PublicKey.pop_back(); }, &kErrSignature},
      {"zero key", [](Config& c) { c.PublicKey = base::Base64Encode(std::string(32, '\0')); }, &kErrSignature},
      {"bad current", [](Config& c) { c.Current = "v1.0.0"; }, &kErrDeclaration},
  };
  for (const Case& c : cases) {
    Config cfg = config();
    c.edit(cfg);
    auto f = configure(cfg);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().sentinel(), c.want) << c.name << ": " << f.error().text();
  }
  auto f = configure(config());
  ASSERT_TRUE(f.ok());
  // The origin spells out the default port, which is why an address with an explicit :443 matches
  // one without it.
  EXPECT_EQ(f->origin, "feed.example:443");
}

TEST_F(Feed, DecodeTakesExactlyThePaddedStrictForm) {
  const std::string sig = base::Base64Encode(std::string(64, '\x5a'));
  ASSERT_EQ(sig.size(), 88u);
  EXPECT_TRUE(decode(sig, 64).ok());
  // The variant with a line break is 44 + 1 + 43 = 88 characters, so it passes the length test and
  // has to be refused by the decoding. The same holds for 88 padding signs; the others fail on
  // length.
  for (const std::string& bad : {sig.substr(0, 87), sig.substr(0, 86), sig.substr(0, 44) + "\n" + sig.substr(44, 43),
                                 std::string(88, '='), sig + "===="}) {
    auto d = decode(bad, 64);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_TRUE(base::Is(d.error(), kErrSignature));
  }
  // Non-zero trailing bits: "AB==" and "AA==" would otherwise both give one zero byte.
  EXPECT_FALSE(decode("AB==", 1).ok());
  EXPECT_TRUE(decode("AA==", 1).ok());
}

TEST_F(Feed, PayloadIsTheTagAndTheCanonicalJson) {
  Release r = Base();
  // Holds the characters the signed JSON must escape: &, < and >, and the line separator U+2028
  // given as its three UTF-8 bytes.
  r.URL = "https://feed.example/a?x=1&y=<2>\xe2\x80\xa8";
  r.Signature = "ignored";
  // The tag is 22 characters and a zero byte, 23 in all. The zero is appended separately because a
  // plain C string would end before it. The signature set above must not appear in the payload.
  const std::string want = std::string("zarn-ostrel-release-v1", 22) + std::string(1, '\0') +
                           R"({"version":"1.2.0","platform":"linux-amd64","url":"https://feed.example/a?x=1\u0026y=\u003c2\u003e\u2028",)"
                           R"("size":1000,"sha256":")" + kDigest + R"(","expiresAt":1700000060000})";
  EXPECT_EQ(kReleaseDomainTag.size(), 23u);
  EXPECT_EQ(payload(r), want);
}

TEST_F(Feed, ParseReleaseReadsOneStrictObject) {
  const std::string sig = base::Base64Encode(std::string(64, '\1'));
  const std::string body = R"("version":"1.2.0","platform":"linux-amd64","url":"https://feed.example/p","size":5,)"
                           R"("sha256":")" + kDigest + R"(","expiresAt":1700000060000)";
  const std::string good = "{" + body + R"(,"signature":")" + sig + "\"}";
  auto r = parseRelease(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Size, 5);
  EXPECT_EQ(r->ExpiresAt, 1700000060000);
  EXPECT_EQ(r->Signature, sig);

  struct Case {
    std::string doc;
    bool ok;
  };
  // Trailing blanks bring the document to exactly 8192 bytes, the largest accepted; the case with
  // one more blank must fail.
  const std::string padded = good + std::string(8192 - good.size(), ' ');
  // A field may be null but not absent, repeated, unknown or spelled in another case. Integers
  // must be written without fraction or exponent and fit in 64 signed bits: 9223372036854775808 is
  // one too many, while -9223372036854775808 just fits. Parsing accepts that negative size because
  // the range is judged later, by validArtifact.
  const Case cases[] = {
      {good + " \n\t\r", true},
      {padded, true},
      {padded + " ", false},
      {"{" + body + R"(,"signature":null})", true},
      {"{" + body + R"(,"signature":")" + sig + R"(","extra":1})", false},
      {"{" + body + R"(,"version":"1.3.0","signature":")" + sig + "\"}", false},
      {"{" + body + "}", false},
      {"{" + body + R"(,"Signature":")" + sig + "\"}", false},
      {good + "{}", false},
      {good + "x", false},
      {"[" + good + "]", false},
      {"", false},
      {"{\"size\":1.0," + body.substr(body.find("\"sha256\"")) + "}", false},
      {std::string(R"({"version":"1.2.0","platform":"linux-amd64","url":"u","size":1e3,"sha256":"s","expiresAt":1,"signature":"x"})"), false},
      {std::string(R"({"version":"1.2.0","platform":"linux-amd64","url":"u","size":"5","sha256":"s","expiresAt":1,"signature":"x"})"), false},
      {std::string(R"({"version":"1.2.0","platform":"linux-amd64","url":"u","size":9223372036854775808,"sha256":"s","expiresAt":1,"signature":"x"})"), false},
      {std::string(R"({"version":"1.2.0","platform":"linux-amd64","url":"u","size":-9223372036854775808,"sha256":"s","expiresAt":1,"signature":"x"})"), true},
      {std::string(R"({"version":1,"platform":"linux-amd64","url":"u","size":5,"sha256":"s","expiresAt":1,"signature":"x"})"), false},
      {std::string(R"({"version":["1"],"platform":"linux-amd64","url":"u","size":5,"sha256":"s","expiresAt":1,"signature":"x"})"), false},
      {std::string(R"({"version":{},"platform":"linux-amd64","url":"u","size":5,"sha256":"s","expiresAt":1,"signature":"x"})"), false},
      {std::string(R"({"version":true,"platform":"linux-amd64","url":"u","size":5,"sha256":"s","expiresAt":1,"signature":"x"})"), false},
      {std::string(R"({"version":"1\u002e2.0","platform":"linux-amd64","url":"u","size":5,"sha256":"s","expiresAt":1,"signature":"x"})"), true},
      {std::string(R"({"version":"1.2.0","platform":"linux-amd64","url":"u","size":5,"sha256":"s","expiresAt":1,"signature":"x",})"), false},
  };
  for (const Case& c : cases) {
    auto p = parseRelease(c.doc);
    // The message is cut to 200 characters, as the padded documents run to 8 KiB.
    EXPECT_EQ(p.ok(), c.ok) << c.doc.substr(0, 200);
    if (!p.ok()) {
      EXPECT_TRUE(base::Is(p.error(), kErrDeclaration));
    }
  }
  // Escapes are decoded before the value is stored, and null leaves a field at its default. Such a
  // release parses but would still be refused later for its empty platform.
  auto escaped = parseRelease(R"({"version":"1\u002e2.0","platform":null,"url":"u","size":null,"sha256":"s","expiresAt":1,"signature":"x"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->Version, "1.2.0");
  EXPECT_EQ(escaped->Platform, "");
  EXPECT_EQ(escaped->Size, 0);
}

TEST_F(Feed, VerifyRunsItsChecksInOrder) {
  const feed f = configured();
  struct Case {
    const char* name;
    void (*edit)(Release&);
    // False keeps the signature made before the edit, so a changed field has to fail there. True
    // signs the edited release again, which lets it reach the checks behind the signature.
    bool resign;
    const base::Sentinel* want;  // null: accepted
  };
  // The two "before signature" cases also carry a stale signature, yet must report the declaration
  // error, which proves that the bounds come first. Pre-release numbers compare as numbers:
  // preview.10 is newer than preview.5, though as text it would sort below it. In the last case
  // the address alone is 34 + 1 + 8100 = 8135 bytes, and the 64-character digest and 88-character
  // signature take the whole past 8192.
  const Case cases[] = {
      {"accepted", [](Release&) {}, true, nullptr},
      {"url with & signed canonically", [](Release& r) { r.URL += "?a=1&b=2"; }, true, nullptr},
      {"version changed", [](Release& r) { r.Version = "1.2.1"; }, false, &kErrSignature},
      {"platform changed", [](Release& r) { r.Platform = "linux-arm64"; }, false, &kErrSignature},
      {"url changed", [](Release& r) { r.URL += "x"; }, false, &kErrSignature},
      {"size changed", [](Release& r) { r.Size += 1; }, false, &kErrSignature},
      {"digest changed", [](Release& r) { r.SHA256[0] = 'b'; }, false, &kErrSignature},
      {"expiry changed", [](Release& r) { r.ExpiresAt += 1; }, false, &kErrSignature},
      {"signature short", [](Release& r) { r.Signature.pop_back(); }, false, &kErrSignature},
      {"signature unpadded", [](Release& r) { r.Signature.resize(86); }, false, &kErrSignature},
      {"bounds before signature", [](Release& r) { r.Version = std::string(129, '1'); }, false, &kErrDeclaration},
      {"long digest before signature", [](Release& r) { r.SHA256 += "a"; }, false, &kErrDeclaration},
      {"other platform", [](Release& r) { r.Platform = "windows-amd64"; }, true, &kErrLinuxOnly},
      {"bad version", [](Release& r) { r.Version = "1.2"; }, true, &kErrDeclaration},
      {"expires now", [](Release& r) { r.ExpiresAt = kNow; }, true, &kErrExpired},
      {"expiry past 9999", [](Release& r) { r.ExpiresAt = kLastExpiry + 1; }, true, &kErrDeclaration},
      {"last expiry", [](Release& r) { r.ExpiresAt = kLastExpiry; }, true, nullptr},
      {"empty", [](Release& r) { r.Size = 0; }, true, &kErrSize},
      {"over 512 MiB", [](Release& r) { r.Size = kMaxPackageBytes + 1; }, true, &kErrSize},
      {"512 MiB", [](Release& r) { r.Size = kMaxPackageBytes; }, true, nullptr},
      {"upper-case digest", [](Release& r) { r.SHA256 = std::string(64, 'A'); }, true, &kErrDeclaration},
      {"short digest", [](Release& r) { r.SHA256.pop_back(); }, true, &kErrDeclaration},
      {"not hex", [](Release& r) { r.SHA256[3] = 'g'; }, true, &kErrDeclaration},
      {"url not https", [](Release& r) { r.URL = "http://feed.example/p"; }, true, &kErrOrigin},
      {"explicit port 443", [](Release& r) { r.URL = "https://FEED.example:443/p"; }, true, nullptr},
      {"other port", [](Release& r) { r.URL = "https://feed.example:8443/p"; }, true, &kErrOrigin},
      {"other host", [](Release& r) { r.URL = "https://cdn.example/p"; }, true, &kErrOrigin},
      {"older", [](Release& r) { r.Version = "0.9.0"; }, true, &kErrDowngrade},
      {"older pre-release", [](Release& r) { r.Version = "1.0.0-preview.4"; }, true, &kErrDowngrade},
      {"current", [](Release& r) { r.Version = "1.0.0-preview.5"; }, true, &kErrCurrent},
      {"current with build", [](Release& r) { r.Version = "1.0.0-preview.5+b2"; }, true, &kErrCurrent},
      {"newer pre-release", [](Release& r) { r.Version = "1.0.0-preview.10"; }, true, nullptr},
      {"whole declaration over 8 KiB", [](Release& r) { r.URL += "?" + std::string(8100, 'q'); }, true, &kErrDeclaration},
  };
  for (const Case& c : cases) {
    // Signed before the edit, so that cases without a second signing carry a signature that was
    // valid for the unedited release.
    Release r = signer_.Sign(Base());
    c.edit(r);
    if (c.resign) r = signer_.Sign(r);
    base::Status st = f.verify(kNow, r);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // Compares the sentinel's address and not its text, so the exact refusal is pinned.
      EXPECT_EQ(st.error().sentinel(), c.want) << c.name << ": " << st.error().text();
    }
  }
}

TEST_F(Feed, AnUnescapedAmpersandInTheSignedBytesDoesNotVerify) {
  Release r = Base();
  r.URL += "?a=1&b=2";
  std::string plain = payload(r);
  // Replaces the six characters of the escape by a bare &. The signature is genuine for these
  // bytes, but verify rebuilds the escaped form and so checks it against different ones.
  plain.replace(plain.find("\\u0026"), 6, "&");
  r.Signature = base::Base64Encode(signer_.SignBytes(plain));
  EXPECT_TRUE(base::Is(configured().verify(kNow, r).error(), kErrSignature));
}

TEST_F(Feed, WindowsRecordAcceptsOnlyWindowsReleases) {
  const feed f = configured();
  Release linux_rel = signer_.Sign(Base());
  Release win = Base();
  win.Platform = "windows-amd64";
  win = signer_.Sign(win);
  // verifyOn takes the platform as an argument, so the Windows rules can be tested on a Linux
  // machine.
  EXPECT_TRUE(f.verifyOn(kNow, win, windowsPlatform()).ok());
  EXPECT_EQ(f.verifyOn(kNow, linux_rel, windowsPlatform()).error().sentinel(), &kErrWindowsOnly);
  // validOn does not look at the signature; it reports the platform before the expiry, size and
  // other fields.
  EXPECT_EQ(validOn(linux_rel, kNow, windowsPlatform()).error().text(), "更新不适用于本机 Windows x64");
  // valid uses the platform of the machine running the test, hence the Linux text for a Windows
  // release.
  EXPECT_EQ(valid(win, kNow).error().text(), "更新不适用于本机 Linux x64");
}

}  // namespace
}  // namespace zarn::update
