// Test-only support (the _test suffix keeps it in the test binary).
#include "core/net/testing/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace zarn::net::testing {
namespace {

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

Owned<EVP_PKEY> NewKey() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "keygen");
  return key;
}

std::string ToPem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Owned<X509> FromPem(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "read cert");
  return cert;
}

Owned<EVP_PKEY> KeyFromPem(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// issuer/issuer_key null: self-signed.
KeyPair Make(const std::string& cn, bool ca, const std::vector<std::string>& dns,
             const std::vector<std::string>& ips, X509* issuer, EVP_PKEY* issuer_key,
             long not_before = -3600, long not_after = 24 * 3600) {
  static std::atomic<long> serial{1};
  Owned<EVP_PKEY> key = NewKey();
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) > 0,
        "sign");
  return KeyPair{ToPem(cert.get()), ToPem(key.get())};
}

}  // namespace

TestCa::TestCa() : ca_(Make("Zarn Test CA", true, {}, {}, nullptr, nullptr)) {}

KeyPair TestCa::Issue(const std::vector<std::string>& dns,
                      const std::vector<std::string>& ips) const {
  Owned<X509> ca = FromPem(ca_.cert_pem);
  Owned<EVP_PKEY> key = KeyFromPem(ca_.key_pem);
  return Make(dns.empty() ? "server" : dns.front(), false, dns, ips, ca.get(), key.get());
}

KeyPair TestCa::IssueExpired(const std::vector<std::string>& dns,
                             const std::vector<std::string>& ips) const {
  Owned<X509> ca = FromPem(ca_.cert_pem);
  Owned<EVP_PKEY> key = KeyFromPem(ca_.key_pem);
  return Make(dns.empty() ? "server" : dns.front(), false, dns, ips, ca.get(), key.get(), -48 * 3600,
              -24 * 3600);
}

KeyPair TestCa::SelfSigned(const std::vector<std::string>& dns,
                           const std::vector<std::string>& ips) {
  return Make(dns.empty() ? "server" : dns.front(), false, dns, ips, nullptr, nullptr);
}

}  // namespace zarn::net::testing
