// A tiny HTTP proxy on 127.0.0.1 for tests: it answers CONNECT and relays the
// tunnel to 127.0.0.1 at the port asked for, recording what the client sent, so a
// test can see what a proxy would see.
#pragma once

#include <string>
#include <thread>

#include "foundation/blocking_queue.h"

namespace lanternhop::testing {

struct ProxiedTunnel {
  std::string askHead;          // what the client sent before the tunnel: the CONNECT head
  std::string fromClient;       // every byte the client sent through the tunnel
};

class TestConnectProxy {
 public:
  // `answer` is the head sent back to a CONNECT; a tunnel is relayed only when it
  // is a 2xx answer. Serves one client at a time on its own thread.
  explicit TestConnectProxy(std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n");
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  int port() const { return port_; }
  // The next client that has been served completely (tunnel ended); waits for it.
  ProxiedTunnel next_tunnel() const;

 private:
  void serve();
  void serve_client(int client);

  std::string answer_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  BlockingQueue<ProxiedTunnel> served_;
  std::thread thread_;
};

}  // namespace lanternhop::testing
