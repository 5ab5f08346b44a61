// The network bench of the security and load tests: namespaces of the test's
// own, and the printer application listening on every address in one of
// them, reached from client namespaces as from a shop's network.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "printerapp/app_support.h"
#include "support/netns_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& netns) {
  const std::vector<std::string> names = TestNamespaces();
  return std::find(names.begin(), names.end(), netns) != names.end();
}

// The inode of a network namespace, as a process or a name holds it.
ino_t NamespaceInode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

constexpr const char kBeeperDefault[] = "halvorn-beeper-default";

// The till's beeper default, as the client is told it.
std::string Beeper(const AppClient& client) {
  ipp_t* response = client.PrinterAttributes("till", {kBeeperDefault});
  const char* value =
      ippGetString(ippFindAttribute(response, kBeeperDefault, IPP_TAG_KEYWORD), 0, nullptr);
  std::string beeper = value ? value : "";
  ippDelete(response);
  return beeper;
}

std::string PrinterName(ipp_t* response) {
  const char* name =
      ippGetString(ippFindAttribute(response, "printer-name", IPP_TAG_NAME), 0, nullptr);
  return name ? name : "";
}

// Each client reaches the server at its own address and nothing else: not
// the server's address of another client, not any address outside (no
// route, so no packet leaves).
TEST(TestNetworkTest, ClientsReachOnlyTheirServerAddress) {
  TestNetwork network(2);
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  int port = 0;
  int listener = -1;
  ASSERT_TRUE(RunInNamespace(network.Server(), [&] {
    port = FreeLoopbackPort();
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        listen(listener, 8) != 0)
      port = 0;
  }));
  ASSERT_GT(port, 0);
  EXPECT_EQ(ConnectError(network.Client(1), TestNetwork::ServerAddress(1), port), 0);
  EXPECT_EQ(ConnectError(network.Client(2), TestNetwork::ServerAddress(2), port), 0);
  EXPECT_EQ(ConnectError(network.Client(1), TestNetwork::ServerAddress(2), port), ENETUNREACH);
  EXPECT_EQ(ConnectError(network.Client(1), "192.0.2.1", port), ENETUNREACH);
  EXPECT_EQ(ConnectError(network.Server(), "192.0.2.1", port), ENETUNREACH);
  close(listener);
}

// The namespaces go with the object, and those of a test killed mid-way
// (its pid gone) go when the next bench is made.
TEST(TestNetworkTest, LeavesNoNamespaceBehind) {
  std::string server, client;
  {
    TestNetwork network(1);
    if (!network.Available()) GTEST_SKIP() << network.WhyNot();
    server = network.Server();
    client = network.Client(1);
    EXPECT_TRUE(Exists(server));
    EXPECT_TRUE(Exists(client));
  }
  EXPECT_FALSE(Exists(server));
  EXPECT_FALSE(Exists(client));

  // A pid that has ended, as a killed test's.
  const FilterRun ended = RunProgram({"/bin/sh", "-c", "echo $$"}, {}, {});
  const std::string deadPid(ended.out.begin(), ended.out.end() - 1);
  const std::string stale = "hv-" + deadPid + "-1-srv";
  ASSERT_EQ(RunProgram({"/usr/sbin/ip", "netns", "add", stale}, {}, {}).exitStatus, 0);
  // A bench made by a test running beside this one may sweep it first, so
  // only its being gone afterwards is checked.
  TestNetwork next(1);
  ASSERT_TRUE(next.Available()) << next.WhyNot();
  EXPECT_FALSE(Exists(stale));
}

// A guard enters the namespace on this thread and comes back.
TEST(TestNetworkTest, GuardReturnsToTheTestsNamespace) {
  TestNetwork network(1);
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  const ino_t ours = NamespaceInode("/proc/thread-self/ns/net");
  {
    NamespaceGuard guard(network.Client(1));
    ASSERT_TRUE(guard.Entered());
    EXPECT_EQ(NamespaceInode("/proc/thread-self/ns/net"),
              NamespaceInode("/run/netns/" + network.Client(1)));
  }
  EXPECT_EQ(NamespaceInode("/proc/thread-self/ns/net"), ours);
  EXPECT_FALSE(NamespaceGuard("hv-no-such-namespace").Entered());
}

// The application in the server namespace on every address: set up from
// loopback there, answered from each client, and it knows the clients for
// what they are, not loopback: it names their address and refuses them a
// setting that loopback may change.
TEST(NetworkBenchTest, AppAnswersClientsAndLoopbackApart) {
  TestNetwork network(2);
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  ScratchFolder folder;
  PrinterApp app(folder.Path(), AppPlace{network.Server(), true, {}});
  ASSERT_TRUE(app.Running()) << app.Log();
  EXPECT_EQ(NamespaceInode("/proc/" + std::to_string(app.Pid()) + "/ns/net"),
            NamespaceInode("/run/netns/" + network.Server()));
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.Local().AddPrinter("till", "halvorn_80", output)) << app.Log();

  ipp_t* response = nullptr;
  for (int k = 1; k <= network.Clients(); ++k) {
    SCOPED_TRACE("client " + std::to_string(k));
    const AppClient client = app.ClientIn(network.Client(k), TestNetwork::ServerAddress(k));
    response = client.PrinterAttributes("till", {"printer-name"});
    ASSERT_NE(response, nullptr) << cupsLastErrorString();
    EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK);
    EXPECT_EQ(PrinterName(response), "till");
    ippDelete(response);
    EXPECT_NE(app.Log().find("Accepted connection from '" + TestNetwork::ClientAddress(k) + "'"),
              std::string::npos)
        << app.Log();
    // Refused (forbidden, or credentials asked for), whatever the policy's word.
    EXPECT_GT(client.SetPrinterAttributes("till", {{kBeeperDefault, "page-end", 0}}),
              IPP_STATUS_OK_CONFLICTING);
    EXPECT_EQ(Beeper(client), "none");
    EXPECT_EQ(client.Get("/").status, HTTP_STATUS_OK);
    // PAPPL answers TLS on the same port.
    const AppClient tls = client.WithTls();
    EXPECT_EQ(tls.Get("/").status, HTTP_STATUS_OK);
    response = tls.PrinterAttributes("till", {"printer-name"});
    EXPECT_EQ(PrinterName(response), "till") << cupsLastErrorString();
    ippDelete(response);
  }
  // Credentials go with the client's requests, over IPP and on the web
  // (the application names the user it refuses).
  const AppClient stranger = app.ClientIn(network.Client(1), TestNetwork::ServerAddress(1))
                                 .WithTls()
                                 .WithCredentials("bench-stranger", "wrong");
  EXPECT_GT(stranger.SetPrinterAttributes("till", {{kBeeperDefault, "page-end", 0}}),
            IPP_STATUS_OK_CONFLICTING);
  EXPECT_NE(app.Log().find("\"bench-stranger\""), std::string::npos) << app.Log();
  const AppClient webStranger = app.ClientIn(network.Client(2), TestNetwork::ServerAddress(2))
                                    .WithTls()
                                    .WithCredentials("bench-web-stranger", "wrong");
  webStranger.Post("/till/printing", {{"session", "x"}, {kBeeperDefault, "page-end"}});
  EXPECT_NE(app.Log().find("\"bench-web-stranger\""), std::string::npos) << app.Log();

  EXPECT_EQ(Beeper(app.Local()), "none");
  EXPECT_EQ(app.Local().SetPrinterAttributes("till", {{kBeeperDefault, "job-end", 0}}),
            IPP_STATUS_OK);
  EXPECT_EQ(Beeper(app.Local()), "job-end");

  // A job from the network prints.
  const AppClient client = app.ClientIn(network.Client(1), TestNetwork::ServerAddress(1));
  const std::string document =
      folder.Write("page.pwg", WriteRasterStream({RandomPage(72, 100, 1)}, CUPS_RASTER_WRITE_PWG));
  const int job = client.Print("till", {}, document);
  ASSERT_GT(job, 0) << cupsLastErrorString();
  EXPECT_EQ(app.Local().WaitForJob("till", job, 60), IPP_JSTATE_COMPLETED) << app.Log();
  EXPECT_FALSE(PrintedJob(output).empty());
}

}  // namespace
