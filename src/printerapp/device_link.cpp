// The device side of the printer application for network printers
// (socket://): the connection of each job, from its first byte to the
// printer's last acknowledgement, the printer's real-time status, and what
// is done when the printer misbehaves, as the error policy says.
//
// PAPPL 1.3.1's own socket device connects in the job's start with the
// printer's lock held, for up to 30 s, and then retries every 5 s for ever
// with the printer "stopped"; it writes with no time-out, so a printer that
// stops reading holds the job (and its cancel) until it reads again; and a
// job whose writes failed, or whose bytes still sat in the system's send
// buffer, ends "completed". So the socket scheme is this file's:
// - opening the device connects to nothing; the job's first byte connects,
//   in the job's thread, waiting for the printer as long as it takes (and a
//   cancel ends the wait);
// - every write waits in short steps, so that a cancel closes the
//   connection within a moment, and a printer that takes nothing for the
//   stall time-out shows "other" (not taking data);
// - the job's bytes are kept, so that a job whose connection broke is sent
//   again whole, from its first byte, once the printer answers;
// - the job ends only once the printer has acknowledged every byte and
//   closed its side (or stayed quiet with nothing left to take), and the
//   connection is closed then: the printer may be shared.
// Beside the jobs, a thread per printer asks for the printer's status on a
// connection of its own whenever no job holds the printer, so that the state
// a client sees comes from what is known already, never from a connect made
// while the client waits. The job queue releases a job only to a printer
// that answers and has paper and its cover shut.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/printerapp.h"
#include "printerstatus/printerstatus.h"

// PAPPL 1.3.1 adds its own device schemes only while none is there, and
// never replaces one: so "socket" is added here first, and PAPPL's others
// (file, usb, dnssd, snmp) after it with the functions PAPPL itself calls
// for that, which its library exports.
extern "C" {
void _papplDeviceAddFileScheme(void);
void _papplDeviceAddNetworkSchemes(void);
void _papplDeviceAddUSBScheme(void);
}

namespace {

using Clock = std::chrono::steady_clock;

DevicePolicy Policy;

// One network printer, by its device URI.
struct Link {
  std::string uri, host;
  int port = 9100;
  // Guarded by LinksMutex:
  std::vector<pappl_printer_t*> printers;  // the printers that print to it
  bool inUse = false;                      // a job's connection is open (or opening)
  bool probed = false;                     // a status connection has been tried
  bool reachable = false;
  bool answered = false;  // it answered the status requests
  PrinterStatus status;
  std::string problem;                     // why it cannot be reached
  bool stalled = false;                    // the job's connection takes nothing
  Clock::time_point wantedUntil{};         // a job waits for it: ask often
  std::map<int, std::string> waitingSaid;  // the message each waiting job was given
  std::condition_variable wake;
};

// Never destroyed: the threads use them while the process exits.
std::mutex& LinksMutex = *new std::mutex;
std::map<std::string, std::shared_ptr<Link>>& Links =
    *new std::map<std::string, std::shared_ptr<Link>>;
// Held while PAPPL is told about a link's printers, and while a deleted
// printer is forgotten; never taken while LinksMutex is held.
std::mutex& PublishMutex = *new std::mutex;
// The system, from the first printer watched: once it shuts down, PAPPL
// frees its printers, and the links no longer tell them anything.
std::atomic<pappl_system_t*> System{nullptr};

bool ShuttingDown() {
  pappl_system_t* system = System.load();
  return system && papplSystemIsShutdown(system);
}

constexpr auto kIdleProbe = std::chrono::seconds(5);
constexpr auto kWaitingProbe = std::chrono::seconds(1);
constexpr auto kStep = std::chrono::milliseconds(200);
constexpr int kConnectMs = 5000;
constexpr int kStatusAnswerMs = 1000;
// A canceled job's last command and reset still go to a printer that takes
// them; one that takes nothing for this long is disconnected.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// host and port of a socket:// URI; false for any other URI.
bool SocketAddress(const char* uri, std::string& host, int& port) {
  char scheme[32], userpass[256], hostname[256], resource[256];
  if (!uri ||
      httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass,
                      hostname, sizeof hostname, &port, resource,
                      sizeof resource) < HTTP_URI_STATUS_OK ||
      std::strcmp(scheme, "socket") != 0)
    return false;
  host = hostname;
  if (port <= 0) port = 9100;
  return true;
}

// A TCP connection to host:port within timeoutMs, or -1 with the reason.
int ConnectWithin(const std::string& host, int port, int timeoutMs, std::string& problem) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    problem = gai_strerror(error);
    return -1;
  }
  int fd = -1;
  problem = "no address";
  for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int error = connect(fd, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd ready{fd, POLLOUT, 0};
      socklen_t length = sizeof error;
      if (poll(&ready, 1, timeoutMs) != 1)
        error = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
    if (error != 0) {
      problem = std::strerror(error);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// What the printer's state says about the link, and its paper; news, when
// given, goes to the log of the link's first printer.
void Publish(const std::shared_ptr<Link>& link, const std::string& news = "",
             pappl_loglevel_t level = PAPPL_LOGLEVEL_INFO) {
  std::lock_guard<std::mutex> publishing(PublishMutex);
  if (ShuttingDown()) return;
  std::vector<pappl_printer_t*> printers;
  int reasons = PAPPL_PREASON_NONE;
  PaperLevel paper = PaperLevel::kNotKnown;
  {
    std::lock_guard<std::mutex> lock(LinksMutex);
    if (!link->probed) return;
    printers = link->printers;
    if (!link->reachable) {
      reasons |= PAPPL_PREASON_OFFLINE;
    } else if (link->answered) {
      const PrinterStatus& status = link->status;
      paper = status.paperOut ? PaperLevel::kOut : PaperLevel::kSomeLeft;
      if (status.paperOut) reasons |= PAPPL_PREASON_MEDIA_EMPTY;
      if (status.paperNearEnd) reasons |= PAPPL_PREASON_MEDIA_LOW;
      if (status.coverOpen) reasons |= PAPPL_PREASON_COVER_OPEN;
      if (status.offline && reasons == PAPPL_PREASON_NONE) reasons |= PAPPL_PREASON_OFFLINE;
    }
    if (link->stalled) reasons |= PAPPL_PREASON_OTHER;
  }
  constexpr int kReported = PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_LOW |
                            PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_OFFLINE | PAPPL_PREASON_OTHER;
  if (!news.empty() && !printers.empty())
    papplLogPrinter(printers.front(), level, "%s", news.c_str());
  for (pappl_printer_t* printer : printers) {
    // Told only of a change: PAPPL takes every call for a change of state.
    const int now = papplPrinterGetReasons(printer) & kReported;
    if (now != reasons)
      papplPrinterSetReasons(printer, static_cast<pappl_preason_t>(reasons),
                             static_cast<pappl_preason_t>(kReported & ~reasons));
    SetPaperSupply(printer, paper);
  }
}

// Asks the printer for its real-time status on a connection of its own,
// which prints nothing and moves no paper.
void Probe(const std::shared_ptr<Link>& link) {
  std::string problem;
  const int fd = ConnectWithin(link->host, link->port, kConnectMs, problem);
  PrinterStatus status;
  bool answered = false;
  if (fd >= 0) {
    if (FILE* requests = fdopen(dup(fd), "w")) {
      const PrinterOptions none{};
      const std::atomic<uint8_t> running{0};
      answered =
          QueryPrinterStatus(fd, kStatusAnswerMs, status, JobContext{&none, requests, &running});
      std::fclose(requests);
    }
    close(fd);
  }
  bool changed;
  {
    std::lock_guard<std::mutex> lock(LinksMutex);
    changed = !link->probed || link->reachable != (fd >= 0) || (fd < 0 && link->problem != problem);
    link->probed = true;
    link->reachable = fd >= 0;
    if (fd < 0) link->problem = problem;
    link->answered = answered;
    if (answered) link->status = status;
  }
  std::string news;
  if (changed)
    news = fd < 0 ? "The printer " + link->uri + " cannot be reached: " + problem + "."
                  : "The printer " + link->uri + " answers.";
  Publish(link, news, fd < 0 ? PAPPL_LOGLEVEL_WARN : PAPPL_LOGLEVEL_INFO);
}

// The link's own thread: the printer's status, asked whenever no job holds
// it, often while a job waits for it or it has a fault. Ends once no
// printer prints to it.
void Monitor(std::shared_ptr<Link> link) {
  for (;;) {
    bool ask;
    {
      std::lock_guard<std::mutex> lock(LinksMutex);
      if (link->printers.empty() && !link->inUse) {
        Links.erase(link->uri);
        return;
      }
      ask = !link->inUse && !ShuttingDown();
    }
    if (ask) Probe(link);
    std::unique_lock<std::mutex> lock(LinksMutex);
    const bool fault = !link->reachable || link->stalled ||
                       (link->answered &&
                        (link->status.paperOut || link->status.coverOpen || link->status.offline));
    const bool wanted = Clock::now() < link->wantedUntil;
    link->wake.wait_for(lock, fault || wanted ? kWaitingProbe : kIdleProbe);
  }
}

std::shared_ptr<Link> LinkFor(const std::string& uri, const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(LinksMutex);
  std::shared_ptr<Link>& link = Links[uri];
  if (!link) {
    link = std::make_shared<Link>();
    link->uri = uri;
    link->host = host;
    link->port = port;
    std::thread(Monitor, link).detach();
  }
  return link;
}

// What a job is told while it waits for the link, or "" when it need not.
std::string WaitingMessage(const Link& link) {
  if (!link.probed) return "Waiting for the printer " + link.uri + " to answer.";
  if (!link.reachable)
    return "Waiting for the printer " + link.uri + ": it cannot be reached (" + link.problem + ").";
  if (!link.answered) return "";
  if (link.status.paperOut) return "Waiting for the printer " + link.uri + ": it is out of paper.";
  if (link.status.coverOpen) return "Waiting for the printer " + link.uri + ": its cover is open.";
  if (link.status.offline) return "Waiting for the printer " + link.uri + ": it is offline.";
  return "";
}

// One job's connection to the printer: PAPPL's device data.
struct LinkDevice {
  std::shared_ptr<Link> link;
  int fd = -1;
  pappl_job_t* job = nullptr;  // from the job's start to its end
  FILE* copy = nullptr;        // the job's bytes so far, to send again whole
  uint64_t sent = 0;           // bytes of the job written on this connection
  uint64_t total = 0;          // bytes of the job so far
  int retries = 0;
  bool gaveUp = false;    // the job ends without reaching the printer whole
  bool messaged = false;  // the job was told of a fault: told again how it ended
};

bool Canceled(const LinkDevice& device) {
  return device.job && papplJobIsCanceled(device.job);
}

void SetInUse(LinkDevice& device, bool inUse) {
  std::lock_guard<std::mutex> lock(LinksMutex);
  device.link->inUse = inUse;
  if (!inUse) device.link->wake.notify_all();
}

void SetStalled(LinkDevice& device, bool stalled) {
  {
    std::lock_guard<std::mutex> lock(LinksMutex);
    if (device.link->stalled == stalled) return;
    device.link->stalled = stalled;
  }
  if (stalled) {
    papplLogJob(device.job, PAPPL_LOGLEVEL_WARN,
                "The printer %s has taken no data for %d s (out of paper, cover open or jammed?).",
                device.link->uri.c_str(), Policy.stallSeconds);
    if (device.job)
      papplJobSetMessage(device.job, "The printer %s is not taking data.",
                         device.link->uri.c_str());
  } else if (device.job && !Canceled(device)) {
    papplJobSetMessage(device.job, "Printing.");
  }
  device.messaged = device.messaged || device.job;
  Publish(device.link);
}

void Disconnect(LinkDevice& device) {
  if (device.fd >= 0) close(device.fd);
  device.fd = -1;
  SetStalled(device, false);
  SetInUse(device, false);
}

// Sleeps for the seconds in short steps; false when the job is canceled.
bool WaitUnlessCanceled(const LinkDevice& device, int seconds) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (Canceled(device)) return false;
    std::this_thread::sleep_for(kStep);
  }
  return !Canceled(device);
}

// Connects, waiting for the printer for as long as it takes; false when
// the job is canceled meanwhile.
bool Connect(LinkDevice& device) {
  SetInUse(device, true);
  bool told = false;
  for (;;) {
    if (Canceled(device)) {
      SetInUse(device, false);
      return false;
    }
    std::string problem;
    device.fd = ConnectWithin(device.link->host, device.link->port, kConnectMs, problem);
    bool changed;
    {
      std::lock_guard<std::mutex> lock(LinksMutex);
      changed = device.link->reachable != (device.fd >= 0) || !device.link->probed;
      device.link->probed = true;
      device.link->reachable = device.fd >= 0;
      if (device.fd < 0) device.link->problem = problem;
    }
    if (changed) Publish(device.link);
    if (device.fd >= 0) break;
    // Without a job (Identify-Printer, from a client's request) once only.
    if (!device.job) {
      SetInUse(device, false);
      return false;
    }
    if (!told) {
      papplLogJob(device.job, PAPPL_LOGLEVEL_WARN,
                  "The printer %s cannot be reached (%s); trying again every %d s.",
                  device.link->uri.c_str(), problem.c_str(), Policy.retryInterval);
      papplJobSetMessage(device.job, "Waiting for the printer %s: it cannot be reached (%s).",
                         device.link->uri.c_str(), problem.c_str());
      device.messaged = true;
      told = true;
    }
    if (!WaitUnlessCanceled(device, Policy.retryInterval)) {
      SetInUse(device, false);
      return false;
    }
  }
  if (told) {
    papplLogJob(device.job, PAPPL_LOGLEVEL_INFO, "The printer %s answers again.",
                device.link->uri.c_str());
    papplJobSetMessage(device.job, "Printing.");
  }
  device.sent = 0;
  return true;
}

enum class Sent { kAll, kBroken, kCanceled };

// How many bytes the printer has not acknowledged yet.
int Unacknowledged(int fd) {
  int pending = 0;
  return ioctl(fd, SIOCOUTQ, &pending) == 0 ? pending : 0;
}

// Writes the bytes on the connection, in short waits: a cancel closes it at
// once, and a printer that takes nothing for the stall time-out is shown
// as not taking data (and waited for).
Sent SendOn(LinkDevice& device, const char* bytes, size_t length) {
  Clock::time_point progress = Clock::now();
  int unacknowledged = -1;
  while (length > 0) {
    if (Canceled(device) && Clock::now() - progress > kCancelGrace) return Sent::kCanceled;
    const ssize_t written = send(device.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written > 0) {
      bytes += written;
      length -= static_cast<size_t>(written);
      device.sent += static_cast<uint64_t>(written);
      progress = Clock::now();
      SetStalled(device, false);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return Sent::kBroken;
    pollfd ready{device.fd, POLLOUT, 0};
    if (poll(&ready, 1, static_cast<int>(kStep.count())) < 0 && errno != EINTR)
      return Sent::kBroken;
    // The printer taking what was sent before is progress too.
    const int now = Unacknowledged(device.fd);
    if (now != unacknowledged) progress = Clock::now();
    unacknowledged = now;
    if (Clock::now() - progress > std::chrono::seconds(Policy.stallSeconds))
      SetStalled(device, true);
  }
  return Sent::kAll;
}

// The connection broke: per the policy, the job is given up, or sent again
// whole once the printer answers. False when it is given up (or canceled).
bool SendAgain(LinkDevice& device) {
  for (;;) {
    const uint64_t sent = device.sent;
    Disconnect(device);
    if (!device.copy || Canceled(device)) {
      device.gaveUp = true;
      return false;
    }
    papplLogJob(
        device.job, PAPPL_LOGLEVEL_ERROR,
        "The printer %s stopped taking data: the connection broke after %llu of %llu bytes.",
        device.link->uri.c_str(), static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(device.total));
    const bool limited = Policy.policy == ErrorPolicy::kRetryJob;
    if (Policy.policy == ErrorPolicy::kAbortJob ||
        (limited && device.retries >= Policy.retryLimit)) {
      papplJobSetMessage(device.job,
                         "The printer %s stopped taking data after %llu bytes; the job did not "
                         "print whole and is aborted.",
                         device.link->uri.c_str(), static_cast<unsigned long long>(sent));
      papplJobSetReasons(device.job, PAPPL_JREASON_ABORTED_BY_SYSTEM, PAPPL_JREASON_NONE);
      device.gaveUp = true;
      return false;
    }
    ++device.retries;
    device.messaged = true;
    papplLogJob(device.job, PAPPL_LOGLEVEL_WARN,
                "Sending the job again whole in %d s (try %d), once the printer answers.",
                Policy.retryInterval, device.retries);
    papplJobSetMessage(device.job,
                       "The printer %s stopped taking data; the job is sent again whole.",
                       device.link->uri.c_str());
    if (!WaitUnlessCanceled(device, Policy.retryInterval) || !Connect(device)) {
      device.gaveUp = true;
      return false;
    }
    // Again from the first byte: the job begins by resetting the printer.
    std::rewind(device.copy);
    char buffer[16384];
    size_t got = 0;
    Sent result = Sent::kAll;
    while (result == Sent::kAll && (got = std::fread(buffer, 1, sizeof buffer, device.copy)) > 0)
      result = SendOn(device, buffer, got);
    std::fseek(device.copy, 0, SEEK_END);
    if (result == Sent::kCanceled) {
      device.gaveUp = true;
      return false;
    }
    if (result == Sent::kAll) return true;
  }
}

// Sends bytes of the job (or of a job-less use such as Identify-Printer).
bool Send(LinkDevice& device, const char* bytes, size_t length) {
  if (device.gaveUp) return false;
  if (device.copy && std::fwrite(bytes, 1, length, device.copy) != length) {
    std::fclose(device.copy);  // the job is sent on, but cannot be sent again
    device.copy = nullptr;
  }
  device.total += length;
  if (device.fd < 0 && !Connect(device)) {
    device.gaveUp = true;
    return false;
  }
  switch (SendOn(device, bytes, length)) {
    case Sent::kAll:
      return true;
    case Sent::kCanceled:
      Disconnect(device);
      device.gaveUp = true;
      return false;
    case Sent::kBroken:
      return SendAgain(device);  // the copy holds these bytes too
  }
  return false;
}

// The printer's side of the end of a job: every byte acknowledged, and its
// side closed, or quiet with nothing left to take for a second. Broken when
// the connection broke meanwhile (the printer may not have printed all).
enum class Ended { kWhole, kBroken, kCanceled };
Ended AwaitPrinted(LinkDevice& device) {
  constexpr auto kQuiet = std::chrono::seconds(1);
  shutdown(device.fd, SHUT_WR);
  Clock::time_point progress = Clock::now(), emptySince{};
  int unacknowledged = -1;
  for (;;) {
    if (Canceled(device) && Clock::now() - progress > kCancelGrace) return Ended::kCanceled;
    pollfd ready{device.fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(kStep.count()));
    if (polled < 0 && errno != EINTR) return Ended::kBroken;
    if (polled > 0) {
      char answer[256];
      const ssize_t got = recv(device.fd, answer, sizeof answer, MSG_DONTWAIT);
      if (got == 0) return Unacknowledged(device.fd) == 0 ? Ended::kWhole : Ended::kBroken;
      if (got < 0 && errno != EAGAIN && errno != EINTR) return Ended::kBroken;
    }
    const int now = Unacknowledged(device.fd);
    if (now != unacknowledged) {
      progress = Clock::now();
      SetStalled(device, false);
      if (now == 0) emptySince = Clock::now();
    }
    unacknowledged = now;
    if (now == 0 && Clock::now() - emptySince > kQuiet) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(device.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      return error == 0 ? Ended::kWhole : Ended::kBroken;
    }
    if (now > 0 && Clock::now() - progress > std::chrono::seconds(Policy.stallSeconds))
      SetStalled(device, true);
  }
}

// PAPPL's device callbacks for socket:// URIs.
bool OpenLink(pappl_device_t* device, const char* uri, const char*) {
  std::string host;
  int port = 0;
  if (!SocketAddress(uri, host, port)) {
    papplDeviceError(device, "Bad device URI '%s'.", uri);
    return false;
  }
  auto* data = new LinkDevice;
  data->link = LinkFor(uri, host, port);
  papplDeviceSetData(device, data);
  return true;
}

void CloseLink(pappl_device_t* device) {
  auto* data = static_cast<LinkDevice*>(papplDeviceGetData(device));
  if (!data) return;
  if (data->fd >= 0) Disconnect(*data);
  if (data->copy) std::fclose(data->copy);
  delete data;
}

ssize_t WriteLink(pappl_device_t* device, const void* buffer, size_t bytes) {
  auto* data = static_cast<LinkDevice*>(papplDeviceGetData(device));
  return data && Send(*data, static_cast<const char*>(buffer), bytes) ? static_cast<ssize_t>(bytes)
                                                                      : -1;
}

ssize_t ReadLink(pappl_device_t* device, void* buffer, size_t bytes) {
  auto* data = static_cast<LinkDevice*>(papplDeviceGetData(device));
  if (!data || data->fd < 0) return -1;
  pollfd ready{data->fd, POLLIN, 0};
  if (poll(&ready, 1, 1000) != 1) return -1;
  return recv(data->fd, buffer, bytes, 0);
}

// What a policy option says; false when it is not one.
bool ReadPolicy(int numOptions, cups_option_t* options) {
  const auto number = [&](const char* name, int& value, int lowest, int highest) {
    const char* text = cupsGetOption(name, numOptions, options);
    if (!text) return true;
    char* end = nullptr;
    const long read = std::strtol(text, &end, 10);
    if (end == text || *end || read < lowest || read > highest) return false;
    value = static_cast<int>(read);
    return true;
  };
  if (const char* policy = cupsGetOption("printer-error-policy", numOptions, options)) {
    if (!std::strcmp(policy, "retry-current-job"))
      Policy.policy = ErrorPolicy::kRetryCurrentJob;
    else if (!std::strcmp(policy, "retry-job"))
      Policy.policy = ErrorPolicy::kRetryJob;
    else if (!std::strcmp(policy, "abort-job"))
      Policy.policy = ErrorPolicy::kAbortJob;
    else
      return false;
  }
  return number("job-retry-interval", Policy.retryInterval, 1, 3600) &&
         number("job-retry-limit", Policy.retryLimit, 1, 1000) &&
         number("device-stall-timeout", Policy.stallSeconds, 1, 3600);
}

}  // namespace

bool SetUpDeviceLinks(int numOptions, cups_option_t* options) {
  if (!ReadPolicy(numOptions, options)) return false;
  papplDeviceAddScheme("socket", PAPPL_DEVTYPE_SOCKET, nullptr, OpenLink, CloseLink, ReadLink,
                       WriteLink, nullptr, nullptr);
  _papplDeviceAddFileScheme();
  _papplDeviceAddNetworkSchemes();
  _papplDeviceAddUSBScheme();
  return true;
}

bool WatchPrinter(pappl_printer_t* printer) {
  std::string host;
  int port = 0;
  const char* uri = papplPrinterGetDeviceURI(printer);
  const bool network = SocketAddress(uri, host, port);
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(LinksMutex);
    for (auto& entry : Links) {
      auto& printers = entry.second->printers;
      const bool here = std::find(printers.begin(), printers.end(), printer) != printers.end();
      if (here && (!network || entry.first != uri)) {
        printers.erase(std::remove(printers.begin(), printers.end(), printer), printers.end());
        entry.second->wake.notify_all();
      }
      if (here && network && entry.first == uri) return true;
    }
  }
  if (!network) return false;
  System.store(papplPrinterGetSystem(printer));
  link = LinkFor(uri, host, port);
  std::lock_guard<std::mutex> lock(LinksMutex);
  link->printers.push_back(printer);
  link->wake.notify_all();
  return true;
}

void ForgetPrinter(pappl_printer_t* printer) {
  std::lock_guard<std::mutex> publishing(PublishMutex);
  std::lock_guard<std::mutex> lock(LinksMutex);
  for (auto& entry : Links) {
    auto& printers = entry.second->printers;
    printers.erase(std::remove(printers.begin(), printers.end(), printer), printers.end());
    entry.second->wake.notify_all();
  }
}

bool DeviceReadyFor(pappl_printer_t* printer, pappl_job_t* job) {
  std::string host;
  int port = 0;
  const char* uri = papplPrinterGetDeviceURI(printer);
  if (!SocketAddress(uri, host, port)) return true;
  std::string message;
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(LinksMutex);
    const auto found = Links.find(uri);
    if (found == Links.end() ||
        std::find(found->second->printers.begin(), found->second->printers.end(), printer) ==
            found->second->printers.end()) {
      tell = true;  // watched from now on
    } else {
      Link& link = *found->second;
      if (Clock::now() >= link.wantedUntil) link.wake.notify_all();
      link.wantedUntil = Clock::now() + std::chrono::seconds(3);
      message = WaitingMessage(link);
      const int id = papplJobGetID(job);
      if (message.empty()) return true;  // the job's start forgets what it was told
      std::string& said = link.waitingSaid[id];
      if (said == message) return false;
      said = message;
    }
  }
  if (tell) {
    WatchPrinter(printer);
    return false;
  }
  papplLogJob(job, PAPPL_LOGLEVEL_WARN, "%s", message.c_str());
  papplJobSetMessage(job, "%s", message.c_str());
  return false;
}

namespace {

// The device's own data when it is one of this file's: every socket://
// device is, PAPPL's file and USB devices are not.
LinkDevice* OwnDevice(pappl_device_t* device, pappl_job_t* job) {
  std::string host;
  int port = 0;
  if (!device || !SocketAddress(papplPrinterGetDeviceURI(papplJobGetPrinter(job)), host, port))
    return nullptr;
  return static_cast<LinkDevice*>(papplDeviceGetData(device));
}

// What the device side knows of the printer, in words.
std::string ConnectionText(pappl_printer_t* printer) {
  const char* uri = papplPrinterGetDeviceURI(printer);
  std::string host;
  int port = 0;
  if (!SocketAddress(uri, host, port))
    return std::string(uri) + ": the printer is not asked for its status.";
  std::lock_guard<std::mutex> lock(LinksMutex);
  const auto found = Links.find(uri);
  if (found == Links.end() || !found->second->probed) return std::string(uri) + ": not asked yet.";
  const Link& link = *found->second;
  std::string text = link.uri;
  if (!link.reachable) return text + " cannot be reached (" + link.problem + ").";
  if (link.stalled) return text + " is not taking data.";
  text += link.inUse ? " is printing a job" : " answers";
  if (!link.answered) return text + ", but not to status requests.";
  if (link.status.paperOut) return text + "; it is out of paper.";
  if (link.status.coverOpen) return text + "; its cover is open.";
  if (link.status.offline) return text + "; it is offline.";
  return text + (link.status.paperNearEnd ? "; its paper is near its end." : "; it is ready.");
}

// The printer's "Connection" page.
bool ShowConnection(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  papplClientHTMLPrinterHeader(client, printer, "Connection", 0, nullptr, nullptr);
  papplClientHTMLPuts(client, "          <p>");
  papplClientHTMLEscape(client, ConnectionText(printer).c_str(), 0);
  papplClientHTMLPuts(client, "</p>\n");
  papplClientHTMLPrinterFooter(client);
  return true;
}

}  // namespace

void AddConnectionPage(pappl_printer_t* printer) {
  char path[256];
  if (!papplPrinterGetPath(printer, "connection", path, sizeof path)) return;
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", ShowConnection,
                                 printer);
  papplPrinterAddLink(printer, "Connection", path, PAPPL_LOPTIONS_STATUS);
}

void BeginDeviceJob(pappl_device_t* device, pappl_job_t* job) {
  LinkDevice* data = OwnDevice(device, job);
  if (!data) return;
  if (data->copy) std::fclose(data->copy);
  *data = LinkDevice{data->link, data->fd};
  data->job = job;
  data->copy = std::tmpfile();
  {
    std::lock_guard<std::mutex> lock(LinksMutex);
    data->messaged = data->link->waitingSaid.erase(papplJobGetID(job)) > 0;
  }
  // What it was told while it waited is over.
  if (data->messaged) papplJobSetMessage(job, "Printing.");
}

bool EndDeviceJob(pappl_device_t* device, pappl_job_t* job) {
  LinkDevice* data = OwnDevice(device, job);
  if (!data) return true;
  bool whole = !data->gaveUp;
  while (whole && data->fd >= 0) {
    const Ended ended = AwaitPrinted(*data);
    if (ended == Ended::kWhole) {
      Disconnect(*data);
      break;
    }
    if (ended == Ended::kCanceled) {
      Disconnect(*data);
      whole = false;
      break;
    }
    // Broken before the printer took it all: sent again whole, or given up.
    whole = SendAgain(*data);
  }
  if (data->copy) std::fclose(data->copy);
  data->copy = nullptr;
  data->job = nullptr;
  if (whole && data->retries > 0)
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "The job reached the printer whole after %d tries.",
                data->retries + 1);
  // PAPPL shows a job's last message for good, and says nothing of its own
  // once one was set.
  if (whole && data->messaged && !papplJobIsCanceled(job)) {
    if (data->retries > 0)
      papplJobSetMessage(job, "Job completed: the printer took it whole on try %d.",
                         data->retries + 1);
    else
      papplJobSetMessage(job, "Job completed.");
  }
  return whole;
}

bool DeviceTookSend(pappl_printer_t* printer, pappl_device_t* device) {
  std::string host;
  int port = 0;
  if (!device || !SocketAddress(papplPrinterGetDeviceURI(printer), host, port)) return true;
  const auto* data = static_cast<const LinkDevice*>(papplDeviceGetData(device));
  return data && !data->gaveUp && data->fd >= 0;
}

bool DeviceGaveUp(pappl_device_t* device, pappl_job_t* job) {
  const LinkDevice* data = job ? OwnDevice(device, job) : nullptr;
  return data && data->gaveUp;
}
