// The service's watchdog, with the test as systemd: a datagram socket of its
// own as $NOTIFY_SOCKET. READY=1 once the server answers, WATCHDOG=1 while it
// does, none while its main thread (which accepts every connection) is held,
// and STOPPING=1 on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/app_support.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pings every half second.
constexpr const char kWatchdogUsec[] = "WATCHDOG_USEC=1000000";

// The notify socket: a path, or "@name" for an abstract one.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    if (name_[0] == '/') unlink(name_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return fd_ >= 0; }
  std::string Environment() const { return "NOTIFY_SOCKET=" + name_; }

  // The next message within the time, or "".
  std::string Next(Clock::duration timeout) {
    pollfd ready{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (poll(&ready, 1, static_cast<int>(ms)) != 1) return "";
    char message[256];
    const ssize_t got = recv(fd_, message, sizeof message, 0);
    return got > 0 ? std::string(message, static_cast<size_t>(got)) : "";
  }

  // The messages that come within the time.
  std::vector<std::string> During(Clock::duration time) {
    std::vector<std::string> messages;
    const auto end = Clock::now() + time;
    for (auto now = Clock::now(); now < end; now = Clock::now())
      if (std::string message = Next(end - now); !message.empty()) messages.push_back(message);
    return messages;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The states of the process's threads ("R", "S", "t" for one held, ...).
std::vector<std::string> ThreadStates(int pid) {
  std::vector<std::string> states;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const std::string stat = ReadFile(task.path().string() + "/stat");
    // "tid (name) state ...": the name may hold spaces, not ") ".
    const size_t at = stat.rfind(") ");
    if (at != std::string::npos) states.push_back(stat.substr(at + 2, 1));
  }
  return states;
}

size_t Count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// Holds one thread of a process (the others run on) for the life of the
// object, as a thread is held that waits on a lock forever.
class HeldThread {
 public:
  explicit HeldThread(int tid) : tid_(tid) {
    int status = 0;
    held_ = ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) == 0 &&
            ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 &&
            waitpid(tid_, &status, __WALL) == tid_ && WIFSTOPPED(status);
    why_ = held_ ? "" : std::strerror(errno);
  }
  ~HeldThread() { ptrace(PTRACE_DETACH, tid_, nullptr, nullptr); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;
  bool Held() const { return held_; }
  const std::string& Why() const { return why_; }

 private:
  int tid_;
  bool held_ = false;
  std::string why_;
};

struct SocketCase {
  const char* name;
  bool abstract;
};

void PrintTo(const SocketCase& socketCase, std::ostream* out) {
  *out << socketCase.name;
}

class ServiceWatchdogTest : public testing::TestWithParam<SocketCase> {};

// READY=1 comes first, then WATCHDOG=1 about every half second, and
// STOPPING=1 when the service is told to stop.
TEST_P(ServiceWatchdogTest, ReadyThenPingsThenStopping) {
  ScratchFolder folder;
  const std::string name = GetParam().abstract ? "@halvorn-notify-" + std::to_string(getpid())
                                               : folder.Path() + "/notify";
  NotifySocket notify(name);
  ASSERT_TRUE(notify.Bound()) << std::strerror(errno);
  PrinterApp app(folder.Path() + "/app",
                 AppPlace{"", false, {notify.Environment(), kWatchdogUsec}});
  ASSERT_TRUE(app.Running());
  EXPECT_EQ(notify.Next(std::chrono::seconds(10)), "READY=1") << app.Log();
  // Printing goes on meanwhile, and a printer is asked too.
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/out")) << app.Log();
  const std::string document = folder.Write(
      "job.pwg",
      WriteRasterStream({RandomPage(72, 1598, 1), RandomPage(72, 1598, 2)}, CUPS_RASTER_WRITE_PWG));
  std::vector<int> states;
  std::thread printing([&] {
    for (int i = 0; i < 3; ++i)
      states.push_back(app.WaitForJob("till", app.Print("till", {}, document), 60));
  });
  const std::vector<std::string> pings = notify.During(std::chrono::seconds(3));
  printing.join();
  EXPECT_EQ(states, std::vector<int>(3, IPP_JSTATE_COMPLETED)) << app.Log();
  EXPECT_GE(Count(pings, "WATCHDOG=1"), 4u);
  EXPECT_EQ(Count(pings, "WATCHDOG=1"), pings.size());
  ASSERT_EQ(kill(app.Pid(), SIGTERM), 0);
  std::string message;
  while (!(message = notify.Next(std::chrono::seconds(10))).empty() && message != "STOPPING=1") {
  }
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_TRUE(notify.During(std::chrono::seconds(1)).empty());
}

INSTANTIATE_TEST_SUITE_P(NotifySockets, ServiceWatchdogTest,
                         testing::Values(SocketCase{"Path", false}, SocketCase{"Abstract", true}),
                         [](const testing::TestParamInfo<SocketCase>& param) {
                           return param.param.name;
                         });

// While the main thread is held no connection is accepted, so the probe
// gets no answer and the pings stop, though the watchdog's thread runs on;
// once the thread goes on they come again.
TEST(ServiceWatchdogPingsTest, NoPingsWhileTheServerDoesNotAnswer) {
  ScratchFolder folder;
  NotifySocket notify(folder.Path() + "/notify");
  ASSERT_TRUE(notify.Bound());
  PrinterApp app(folder.Path() + "/app",
                 AppPlace{"", false, {notify.Environment(), kWatchdogUsec}});
  ASSERT_TRUE(app.Running());
  ASSERT_EQ(notify.Next(std::chrono::seconds(10)), "READY=1") << app.Log();
  ASSERT_GE(Count(notify.During(std::chrono::seconds(2)), "WATCHDOG=1"), 2u);
  {
    HeldThread mainThread(app.Pid());
    if (!mainThread.Held())
      GTEST_SKIP() << "cannot hold a thread with ptrace: " << mainThread.Why();
    const std::vector<std::string> states = ThreadStates(app.Pid());
    EXPECT_EQ(Count(states, "t"), 1u) << "the main thread alone";
    EXPECT_GT(states.size(), 1u);
    notify.During(std::chrono::seconds(1));  // a probe that was answered before
    EXPECT_EQ(Count(notify.During(std::chrono::seconds(3)), "WATCHDOG=1"), 0u);
  }
  EXPECT_GE(Count(notify.During(std::chrono::seconds(3)), "WATCHDOG=1"), 2u) << app.Log();
}

// A watchdog meant for another process (WATCHDOG_PID) is not this one's.
TEST(ServiceWatchdogPingsTest, NoPingsForAnotherProcess) {
  ScratchFolder folder;
  NotifySocket notify(folder.Path() + "/notify");
  ASSERT_TRUE(notify.Bound());
  PrinterApp app(folder.Path() + "/app",
                 AppPlace{"", false, {notify.Environment(), kWatchdogUsec, "WATCHDOG_PID=1"}});
  ASSERT_TRUE(app.Running());
  EXPECT_EQ(notify.Next(std::chrono::seconds(10)), "READY=1") << app.Log();
  EXPECT_TRUE(notify.During(std::chrono::seconds(2)).empty());
}

}  // namespace
