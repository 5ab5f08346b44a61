// The service's watchdog: a thread that asks the server over its own port
// whether it still answers, and tells systemd (READY=1 once, WATCHDOG=1 after
// each answer) through $NOTIFY_SOCKET, so that a server that stops answering
// is restarted. Written here rather than taken from libsystemd: one datagram.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "printerapp/printerapp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Until the server first answers it is asked this often.
constexpr auto kStartupInterval = std::chrono::milliseconds(250);

struct WatchdogPlan {
  std::string host;
  int port = 0;
  Clock::duration interval{};  // between pings; zero: READY=1 only
};

// Gives up on a reply that is late: a hung server must not hang the probe.
int GiveUp(http_t*, void*) {
  return 0;
}

// Whether the server answers a Get-System-Attributes on a new connection
// within the time: its listener, a client thread, the system's lock and each
// printer's take part, as they do for the clients' requests.
bool ServerAnswers(const WatchdogPlan& plan, Clock::duration timeout) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  http_t* http = httpConnect2(plan.host.c_str(), plan.port, nullptr, AF_UNSPEC,
                              HTTP_ENCRYPTION_NEVER, 1, static_cast<int>(milliseconds), nullptr);
  if (!http) return false;
  httpSetTimeout(http, static_cast<double>(milliseconds) / 1000.0, GiveUp, nullptr);
  char uri[1024];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", plan.port,
                  "/ipp/system");
  ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, uri);
  // The printers' list takes each printer's lock as well as the system's.
  static const char* const kAsked[] = {"system-state", "system-configured-printers"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAsked)), nullptr, kAsked);
  ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
  const bool answered = response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING &&
                        ippFindAttribute(response, "system-state", IPP_TAG_ENUM);
  ippDelete(response);
  httpClose(http);
  return answered;
}

// The ping interval that systemd asks for: half its $WATCHDOG_USEC, when the
// watchdog is meant for this process; zero otherwise.
Clock::duration PingInterval() {
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid && std::strtol(pid, nullptr, 10) != getpid()) return Clock::duration::zero();
  const char* usec = std::getenv("WATCHDOG_USEC");
  const unsigned long long microseconds = usec ? std::strtoull(usec, nullptr, 10) : 0;
  return std::chrono::microseconds(microseconds / 2);
}

void RunWatchdog(WatchdogPlan plan) {
  bool ready = false;
  for (;;) {
    const auto start = Clock::now();
    if (ServerAnswers(plan, ready ? plan.interval : std::chrono::seconds(1))) {
      if (!ready) {
        NotifyService("READY=1");
        ready = true;
        if (plan.interval == Clock::duration::zero()) return;
      }
      NotifyService("WATCHDOG=1");
    }
    std::this_thread::sleep_until(start + (ready ? plan.interval : kStartupInterval));
  }
}

void NotifyStopping() {
  NotifyService("STOPPING=1");
}

}  // namespace

bool NotifyService(const char* state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || (name[0] != '/' && name[0] != '@')) return false;
  sockaddr_un address{};
  const size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  // "@name" is the abstract socket "\0name", whose length is exact.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address),
                              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
  return sent == static_cast<ssize_t>(std::strlen(state));
}

void StartServiceWatchdog(pappl_system_t* system, const char* listenHostname) {
  if (!std::getenv("NOTIFY_SOCKET")) return;
  WatchdogPlan plan;
  // Where it listens: every address (loopback among them), or the one named,
  // which libcups dials as PAPPL listens on it (a path is a domain socket).
  plan.host = listenHostname ? listenHostname : "localhost";
  plan.port = papplSystemGetHostPort(system);
  plan.interval = PingInterval();
  std::atexit(NotifyStopping);
  std::thread(RunWatchdog, plan).detach();
}
