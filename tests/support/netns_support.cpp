// The test's own network namespaces, made and deleted with iproute2's `ip`,
// and code run inside them with setns.
#include "support/netns_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Where `ip netns` keeps its namespaces, one mount point per name.
constexpr const char kNetnsFolder[] = "/run/netns";
constexpr const char kPrefix[] = "hv-";
// 198.18.k.0/24 for client k keeps every address inside 198.18.0.0/15.
constexpr int kMostClients = 254;

std::string IpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// Runs `ip` with the arguments; its complaint, or "" when it succeeded.
std::string Ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {IpProgram()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const FilterRun run = RunProgram(argv, {}, {});
  if (run.exitStatus == 0) return "";
  std::string command;
  for (const std::string& argument : argv) command += argument + " ";
  return command + "failed: " + run.err;
}

// The pid in a name "hv-<pid>-...", or 0.
int OwnerPid(const std::string& name) {
  if (name.compare(0, std::strlen(kPrefix), kPrefix) != 0) return 0;
  return std::atoi(name.c_str() + std::strlen(kPrefix));
}

// Namespaces of earlier runs whose process is gone: a test killed mid-way.
void DeleteStale() {
  for (const std::string& name : TestNamespaces()) {
    const int pid = OwnerPid(name);
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
      Ip({"netns", "delete", name});
  }
}

// Why no test network can be made here; empty when one can.
std::string WhyNoNamespaces() {
  if (geteuid() != 0) return "network namespaces need root";
  if (IpProgram().empty()) return "no ip command (iproute2)";
  return {};
}

// A veth pair from the namespace near (its end nearEnd, set up by the ip
// command nearSetup: an address, or a bridge to join) to far (its end eth0,
// with farAddress).
// Made inside both namespaces at once, so no end ever shows in ours; no
// IPv6 link-local address, so each end has our address and no other. The
// error of the step that failed, or empty.
std::string LinkNamespaces(const std::string& near, const std::string& nearEnd,
                           const std::vector<std::string>& nearSetup, const std::string& far,
                           const std::string& farAddress) {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "name", nearEnd, "netns", near, "type", "veth", "peer", "name", "eth0",
       "netns", far},
      {"-n", near, "link", "set", "dev", nearEnd, "addrgenmode", "none"},
      {"-n", far, "link", "set", "dev", "eth0", "addrgenmode", "none"},
      nearSetup,
      {"-n", far, "addr", "add", farAddress + "/24", "dev", "eth0"},
      {"-n", near, "link", "set", "dev", nearEnd, "up"},
      {"-n", far, "link", "set", "dev", "eth0", "up"},
      {"-n", far, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps)
    if (std::string failed = Ip(step); !failed.empty()) return failed;
  return {};
}

}  // namespace

std::vector<std::string> TestNamespaces() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kNetnsFolder, error)) {
    const std::string name = entry.path().filename().string();
    if (OwnerPid(name) > 0) names.push_back(name);
  }
  return names;
}

std::string TestNetwork::ServerAddress(int k) {
  return "198.18." + std::to_string(k) + ".1";
}

std::string TestNetwork::ClientAddress(int k) {
  return "198.18." + std::to_string(k) + ".2";
}

TestNetwork::TestNetwork(int clients) {
  if (!(whyNot_ = WhyNoNamespaces()).empty()) return;
  if (clients < 1 || clients > kMostClients) {
    whyNot_ = "between 1 and 254 clients";
    return;
  }
  DeleteStale();
  static std::atomic<int> count{0};
  const std::string base = kPrefix + std::to_string(getpid()) + "-" + std::to_string(++count) + "-";
  server_ = base + "srv";
  std::string failed = Ip({"netns", "add", server_});
  if (failed.empty()) failed = Ip({"-n", server_, "link", "set", "lo", "up"});
  for (int k = 1; k <= clients && failed.empty(); ++k) {
    const std::string client = base + "c" + std::to_string(k);
    failed = Ip({"netns", "add", client});
    if (!failed.empty()) break;
    clients_.push_back(client);
    const std::string serverEnd = "c" + std::to_string(k);
    failed =
        LinkNamespaces(server_, serverEnd,
                       {"-n", server_, "addr", "add", ServerAddress(k) + "/24", "dev", serverEnd},
                       client, ClientAddress(k));
  }
  if (!failed.empty()) {
    whyNot_ = failed;
    Delete();
    return;
  }
  available_ = true;
}

TestNetwork::~TestNetwork() {
  Delete();
}

// Deleting a namespace takes its veth ends with it.
void TestNetwork::Delete() {
  for (const std::string& client : clients_) Ip({"netns", "delete", client});
  clients_.clear();
  if (!server_.empty() && fs::exists(std::string(kNetnsFolder) + "/" + server_))
    Ip({"netns", "delete", server_});
  available_ = false;
}

std::string TestLan::Address(int k) {
  return "198.19.0." + std::to_string(k);
}

TestLan::TestLan(int members) {
  if (!(whyNot_ = WhyNoNamespaces()).empty()) return;
  if (members < 1 || members > kMostClients) {
    whyNot_ = "between 1 and 254 members";
    return;
  }
  DeleteStale();
  static std::atomic<int> count{0};
  const std::string base =
      kPrefix + std::to_string(getpid()) + "-l" + std::to_string(++count) + "-";
  hub_ = base + "hub";
  std::string failed = Ip({"netns", "add", hub_});
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-n", hub_, "link", "add", "br0", "type", "bridge"},
           {"-n", hub_, "link", "set", "dev", "br0", "addrgenmode", "none"},
           {"-n", hub_, "link", "set", "br0", "up"}})
    if (failed.empty()) failed = Ip(step);
  for (int k = 1; k <= members && failed.empty(); ++k) {
    const std::string member = base + "m" + std::to_string(k);
    failed = Ip({"netns", "add", member});
    if (!failed.empty()) break;
    members_.push_back(member);
    const std::string hubEnd = "m" + std::to_string(k);
    failed =
        LinkNamespaces(hub_, hubEnd, {"-n", hub_, "link", "set", "dev", hubEnd, "master", "br0"},
                       member, Address(k));
  }
  if (!failed.empty()) {
    whyNot_ = failed;
    Delete();
    return;
  }
  available_ = true;
}

TestLan::~TestLan() {
  Delete();
}

void TestLan::Delete() {
  for (const std::string& member : members_) Ip({"netns", "delete", member});
  members_.clear();
  if (!hub_.empty() && fs::exists(std::string(kNetnsFolder) + "/" + hub_))
    Ip({"netns", "delete", hub_});
  available_ = false;
}

NamespaceGuard::NamespaceGuard(const std::string& name) {
  if (name.empty()) {
    entered_ = true;
    return;
  }
  const int target = open((std::string(kNetnsFolder) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return;
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ >= 0 && setns(target, CLONE_NEWNET) == 0) entered_ = true;
  close(target);
  if (!entered_ && original_ >= 0) {
    close(original_);
    original_ = -1;
  }
}

NamespaceGuard::~NamespaceGuard() {
  if (original_ < 0) return;
  // A thread left in a test namespace would send the rest of the suite's
  // traffic there; nothing sensible can go on.
  if (setns(original_, CLONE_NEWNET) != 0) {
    std::perror("setns back to the original network namespace");
    std::abort();
  }
  close(original_);
}

bool RunInNamespace(const std::string& name, const std::function<void()>& function) {
  bool joined = false;
  std::thread runner([&] {
    NamespaceGuard guard(name);
    joined = guard.Entered();
    if (joined) function();
  });
  runner.join();
  return joined;
}

int ConnectError(const std::string& netns, const std::string& address, int port) {
  int error = -1;
  RunInNamespace(netns, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    error = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    close(fd);
  });
  return error;
}
