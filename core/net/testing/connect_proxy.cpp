// Test-only support (the _test suffix keeps it in the test binary).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/base/mutex.h"
#include "core/net/testing/servers.h"

namespace zarn::net::testing {
namespace {

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  return out;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

struct ConnectProxy::Impl {
  uint16_t upstream = 0;
  std::optional<std::string> credentials;
  int refuse = 0;
  int listen_fd = -1;
  uint16_t port = 0;

  mutable base::Mutex mu;
  bool stopping ZARN_GUARDED_BY(mu) = false;
  std::vector<int> fds ZARN_GUARDED_BY(mu);
  std::vector<std::jthread> tunnels ZARN_GUARDED_BY(mu);
  std::vector<std::string> targets ZARN_GUARDED_BY(mu);
  std::jthread accept_thread;

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      base::MutexLock lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      fds.push_back(fd);
      tunnels.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Forgets the descriptors before closing them (see WsServer).
  void Finish(int a, int b) {
    base::MutexLock lock(mu);
    for (int fd : {a, b}) {
      if (fd < 0) continue;
      std::erase(fds, fd);
      ::close(fd);
    }
  }

  int Register(int fd) {
    base::MutexLock lock(mu);
    if (stopping) {
      ::close(fd);
      return -1;
    }
    fds.push_back(fd);
    return fd;
  }

  void Serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return Finish(client, -1);
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n") + 4;
    std::string extra = head.substr(end);
    head.resize(end);
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    {
      base::MutexLock lock(mu);
      targets.push_back(target);
    }
    if (refuse != 0) {
      SendAll(client,
              "HTTP/1.1 " + std::to_string(refuse) + " Refused\r\nContent-Length: 0\r\n\r\n");
      return Finish(client, -1);
    }
    if (method != "CONNECT") {
      SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return Finish(client, -1);
    }
    if (credentials) {
      std::string want = "\r\nproxy-authorization: basic " + Lower(Base64(*credentials)) + "\r\n";
      if (Lower(head).find(want) == std::string::npos) {
        SendAll(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
        return Finish(client, -1);
      }
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return Finish(client, -1);
    }
    up = Register(up);
    if (up < 0) return Finish(client, -1);
    if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !SendAll(up, extra)) {
      return Finish(client, up);
    }
    pollfd pfd[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    for (;;) {
      if (::poll(pfd, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (pfd[i].revents == 0) continue;
        ssize_t n = ::recv(pfd[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(pfd[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
      }
      if (done) break;
    }
    Finish(client, up);
  }
};

ConnectProxy::ConnectProxy(uint16_t upstream_port, std::optional<std::string> credentials,
                           int refuse_status)
    : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream_port;
  impl_->credentials = std::move(credentials);
  impl_->refuse = refuse_status;
  impl_->listen_fd = ListenLoopback(&impl_->port);
  impl_->accept_thread = std::jthread([this] { impl_->AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  {
    base::MutexLock lock(impl_->mu);
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->accept_thread.join();
  std::vector<std::jthread> tunnels;
  {
    base::MutexLock lock(impl_->mu);
    tunnels = std::move(impl_->tunnels);
  }
  tunnels.clear();
  ::close(impl_->listen_fd);
}

uint16_t ConnectProxy::port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::targets() const {
  base::MutexLock lock(impl_->mu);
  return impl_->targets;
}

}  // namespace zarn::net::testing
