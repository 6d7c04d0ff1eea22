// Test certificates made at test time with the OpenSSL API: a test CA and
// server certificates it issues, or self-signed ones. Only for tests.
#pragma once

#include <string>
#include <vector>

namespace zarn::net::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();
  // The CA certificate, to inject as the client's only root.
  const std::string& pem() const { return ca_.cert_pem; }
  // A server certificate for the given DNS names and IP addresses.
  KeyPair Issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const;
  // The same, valid only until a day ago.
  KeyPair IssueExpired(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const;
  // A certificate for the same names that signs itself (no CA behind it).
  static KeyPair SelfSigned(const std::vector<std::string>& dns,
                            const std::vector<std::string>& ips);

 private:
  KeyPair ca_;
};

}  // namespace zarn::net::testing
