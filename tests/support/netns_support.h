// Network namespaces of a test's own: a server namespace and client
// namespaces joined to it by veth pairs, with addresses of the network-test
// range only (198.18.0.0/15) and no route out; and ways to run code inside one.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The server namespace "hv-<pid>-<n>-srv" and clients "hv-<pid>-<n>-c<k>",
// k from 1: client k is 198.18.k.2/24 on its veth, the server's end is
// 198.18.k.1/24; loopback is up in each. Needs root and iproute2's `ip`.
// Everything is deleted when the object ends; namespaces that a killed test
// left behind (their pid is gone) are deleted when the next one is made.
class TestNetwork {
 public:
  explicit TestNetwork(int clients = 1);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  bool Available() const { return available_; }
  const std::string& WhyNot() const { return whyNot_; }  // when not available

  int Clients() const { return static_cast<int>(clients_.size()); }
  const std::string& Server() const { return server_; }
  const std::string& Client(int k) const { return clients_.at(k - 1); }
  static std::string ServerAddress(int k);  // the server as client k sees it
  static std::string ClientAddress(int k);

 private:
  void Delete();
  bool available_ = false;
  std::string whyNot_, server_;
  std::vector<std::string> clients_;
};

// One shared network segment, as a shop's: a bridge in a hub namespace
// "hv-<pid>-<n>-hub" and members "hv-<pid>-<n>-m<k>", k from 1, each with a
// veth on the bridge, eth0, at 198.19.0.k/24; no route out. Multicast (mDNS)
// reaches every member. Deleted when the object ends.
class TestLan {
 public:
  explicit TestLan(int members);
  ~TestLan();
  TestLan(const TestLan&) = delete;
  TestLan& operator=(const TestLan&) = delete;

  bool Available() const { return available_; }
  const std::string& WhyNot() const { return whyNot_; }
  const std::string& Member(int k) const { return members_.at(k - 1); }
  static std::string Address(int k);

 private:
  void Delete();
  bool available_ = false;
  std::string whyNot_, hub_;
  std::vector<std::string> members_;
};

// The bench's namespaces that exist now, of any test (names "hv-...").
std::vector<std::string> TestNamespaces();

// Enters a network namespace on the current thread and returns to the one it
// came from when it ends: sockets opened and processes started meanwhile are
// in the namespace. An empty name stays where the thread is.
class NamespaceGuard {
 public:
  explicit NamespaceGuard(const std::string& name);
  ~NamespaceGuard();
  NamespaceGuard(const NamespaceGuard&) = delete;
  NamespaceGuard& operator=(const NamespaceGuard&) = delete;
  bool Entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// Runs the function on a thread of its own that has joined the namespace,
// and waits for it; false (and the function not run) when it could not join.
bool RunInNamespace(const std::string& name, const std::function<void()>& function);

// The errno of a TCP connect from the namespace to the address, 0 when it
// connected.
int ConnectError(const std::string& netns, const std::string& address, int port);
