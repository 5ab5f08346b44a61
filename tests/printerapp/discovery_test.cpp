// Discovery as the shop's phones and computers see it: the application and
// a real Avahi of its own (a private D-Bus and avahi-daemon) in a till's
// network namespace, on one network segment with a client namespace that
// browses with an mDNS library of its own (python3-zeroconf). Printers
// added, changed, renamed and deleted follow within seconds; two tills with
// the same printer names both answer under distinct names, across restarts;
// and every TXT key says what the printer says over IPP.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/app_support.h"
#include "printerapp/raw_ipp.h"
#include "support/netns_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long a change may take to reach the client: "within seconds".
constexpr auto kFollowWithin = std::chrono::seconds(10);

bool WaitFor(const std::function<bool()>& done, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// One till's Avahi: dbus-daemon with a configuration and socket of its own,
// and avahi-daemon on that bus, both in the till's network namespace; the
// daemon in a mount namespace of its own with a /run of its own (its pid
// file and socket) and no static services, so it never meets the machine's.
class TillAvahi {
 public:
  TillAvahi(const std::string& folder, const std::string& netns, const std::string& hostName)
      : folder_(folder), netns_(netns) {
    fs::create_directories(folder_);
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << folder_ << "/bus</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder_ + "/avahi.conf")
        << "[server]\nhost-name=" << hostName
        << "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\n"
           "enable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    RunInNamespace(netns, [&] {
      dbusPid_ = StartServer(
          "/usr/bin/dbus-daemon",
          {"dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork", "--nopidfile"}, {},
          folder_ + "/dbus.console");
    });
    if (!WaitFor([&] { return fs::exists(folder_ + "/bus"); }, std::chrono::seconds(10))) return;
    running_ = StartDaemon();
  }
  ~TillAvahi() {
    StopServer(avahiPid_);
    StopServer(dbusPid_);
  }
  TillAvahi(const TillAvahi&) = delete;
  TillAvahi& operator=(const TillAvahi&) = delete;

  bool Running() const { return running_; }
  // Ends avahi-daemon and starts it again, as a package upgrade does.
  bool RestartDaemon() {
    StopServer(avahiPid_);
    return running_ = StartDaemon();
  }
  std::string BusAddress() const { return "unix:path=" + folder_ + "/bus"; }
  std::string Log() const {
    return ReadFile(folder_ + "/dbus.console") + ReadFile(folder_ + "/avahi.console");
  }

 private:
  bool StartDaemon() {
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
        "{ [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } && "
        "exec /usr/sbin/avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " +
        folder_ + "/avahi.conf";
    RunInNamespace(netns_, [&] {
      avahiPid_ =
          StartServer("/usr/bin/unshare",
                      {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                      {"DBUS_SYSTEM_BUS_ADDRESS=" + BusAddress(), "PATH=/usr/bin:/bin"},
                      folder_ + "/avahi.console");
    });
    return WaitFor(
        [&] {
          return ReadFile(folder_ + "/avahi.console").find("Server startup complete") !=
                 std::string::npos;
        },
        std::chrono::seconds(15));
  }

  std::string folder_, netns_;
  int dbusPid_ = -1, avahiPid_ = -1;
  bool running_ = false;
};

// A printer as the client last saw it.
struct SeenPrinter {
  std::string server;  // "till-a.local."
  int port = 0;
  std::vector<std::string> addresses;
  std::map<std::string, std::string> txt;
};

struct SeenEvent {
  std::string event, name;
};

// The client's browser: mdns_watch.py in the client's namespace, its lines
// read back as the printers seen now and every change seen so far.
class Browser {
 public:
  Browser(const std::string& folder, const std::string& netns, const std::string& address)
      : output_(folder + "/browsed") {
    fs::create_directories(folder);
    RunInNamespace(netns, [&] {
      pid_ = StartServer("/usr/bin/python3", {"python3", MDNS_WATCH_PATH, output_, address}, {},
                         folder + "/browser.console");
    });
  }
  ~Browser() { StopServer(pid_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  std::map<std::string, SeenPrinter> Printers() const {
    std::map<std::string, SeenPrinter> seen;
    for (const auto& fields : Lines()) {
      if (fields[0] == "removed") {
        seen.erase(fields[1]);
        continue;
      }
      if (fields.size() < 5) continue;
      SeenPrinter& printer = seen[fields[1]];
      printer = {fields[2], std::atoi(fields[3].c_str()), {}, {}};
      std::stringstream addresses(fields[4]);
      for (std::string address; std::getline(addresses, address, ',');)
        printer.addresses.push_back(address);
      for (size_t i = 5; i < fields.size(); ++i) {
        const size_t equals = fields[i].find('=');
        printer.txt[fields[i].substr(0, equals)] =
            equals == std::string::npos ? "" : fields[i].substr(equals + 1);
      }
    }
    return seen;
  }
  std::vector<SeenEvent> Events() const {
    std::vector<SeenEvent> events;
    for (const auto& fields : Lines()) events.push_back({fields[0], fields[1]});
    return events;
  }
  std::string Text() const { return ReadFile(output_); }

 private:
  std::vector<std::vector<std::string>> Lines() const {
    std::vector<std::vector<std::string>> lines;
    std::stringstream text(ReadFile(output_));
    for (std::string line; std::getline(text, line);) {
      std::vector<std::string> fields;
      std::stringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (fields.size() >= 2) lines.push_back(fields);
    }
    return lines;
  }
  std::string output_;
  int pid_ = -1;
};

std::string Joined(ipp_attribute_t* attr, const std::vector<std::string>& without = {}) {
  std::string text;
  for (int i = 0; i < ippGetCount(attr); ++i) {
    const std::string value = ippGetString(attr, i, nullptr);
    if (std::find(without.begin(), without.end(), value) != without.end()) continue;
    text += (text.empty() ? "" : ",") + value;
  }
  return text;
}

std::string Text(ipp_t* response, const char* name) {
  const char* value = ippGetString(ippFindAttribute(response, name, IPP_TAG_ZERO), 0, nullptr);
  return value ? value : "";
}

// The printer's web page "Delete Printer", from loopback; the HTTP status.
http_status_t DeletePrinter(const PrinterApp& app, const std::string& printer) {
  const WebReply page = app.Local().Get("/" + printer + "/delete");
  return app.Local().Post("/" + printer + "/delete", {{"session", FormSession(page.body)}}).status;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/avahi-daemon", X_OK) || access("/usr/bin/dbus-daemon", X_OK) ||
        std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null"))
      GTEST_SKIP() << "needs avahi-daemon, dbus and python3-zeroconf";
  }
  ScratchFolder folder_;
};

// Add, location, rename and delete, each seen by the client within seconds;
// the TXT change updated in place; every TXT key as IPP says it.
TEST_F(DiscoveryTest, PrintersFollowAddLocationRenameAndDelete) {
  TestLan lan(2);
  if (!lan.Available()) GTEST_SKIP() << lan.WhyNot();
  TillAvahi avahi(folder_.Path() + "/avahi", lan.Member(1), "till-a");
  ASSERT_TRUE(avahi.Running()) << avahi.Log();
  PrinterApp app(folder_.Path() + "/app",
                 {lan.Member(1), true, {"DBUS_SYSTEM_BUS_ADDRESS=" + avahi.BusAddress()}});
  ASSERT_TRUE(app.Running()) << app.Log();
  Browser browser(folder_.Path() + "/browser", lan.Member(2), TestLan::Address(2));

  auto start = Clock::now();
  ASSERT_TRUE(app.AddPrinter("receipt", "halvorn_80", folder_.Path() + "/out"));
  ASSERT_TRUE(WaitFor([&] { return browser.Printers().count("receipt"); }, kFollowWithin))
      << browser.Text() << app.Log();
  std::printf("added: seen after %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());

  // Every key as IPP has it.
  SeenPrinter seen = browser.Printers().at("receipt");
  ipp_t* ipp = app.Local().PrinterAttributes("receipt");
  ASSERT_NE(ipp, nullptr);
  EXPECT_EQ(seen.server, "till-a.local.");
  EXPECT_EQ(seen.port, app.Port());
  EXPECT_EQ(seen.txt["rp"], "ipp/print/receipt");
  EXPECT_EQ(seen.txt["ty"], Text(ipp, "printer-make-and-model"));
  EXPECT_EQ(seen.txt["product"], "(" + Text(ipp, "printer-make-and-model") + ")");
  EXPECT_EQ(seen.txt["note"], Text(ipp, "printer-location"));
  EXPECT_EQ("urn:uuid:" + seen.txt["UUID"], Text(ipp, "printer-uuid"));
  EXPECT_EQ(seen.txt["URF"], Joined(ippFindAttribute(ipp, "urf-supported", IPP_TAG_ZERO)));
  EXPECT_EQ(seen.txt["kind"], Joined(ippFindAttribute(ipp, "printer-kind", IPP_TAG_ZERO)));
  EXPECT_EQ(seen.txt["PaperMax"], "<legal-A4");  // a roll 80 mm wide
  EXPECT_EQ(seen.txt["TLS"], "1.2");
  EXPECT_EQ(seen.txt.count("mopria-certified"), 0u) << "no certification was made";
  EXPECT_EQ(ippFindAttribute(ipp, "mopria-certified", IPP_TAG_ZERO), nullptr);
  // What any client may send: not the internal spooled raster, not the raw
  // commands that only trusted clients may send.
  const std::string pdl = seen.txt["pdl"];
  EXPECT_EQ(pdl, Joined(ippFindAttribute(ipp, "document-format-supported", IPP_TAG_ZERO),
                        {"application/octet-stream", "application/vnd.halvorn-escpos"}));
  EXPECT_EQ(Text(ipp, "printer-device-id").find("spooled"), std::string::npos);
  EXPECT_NE(pdl.find("application/pdf"), std::string::npos);
  EXPECT_NE(pdl.find("image/urf"), std::string::npos);
  EXPECT_EQ(pdl.find("spooled"), std::string::npos);
  EXPECT_EQ(pdl.find("escpos"), std::string::npos);
  ippDelete(ipp);
  // The web page it names answers the client, at the address it resolved.
  ASSERT_FALSE(seen.addresses.empty());
  EXPECT_EQ(seen.addresses[0], TestLan::Address(1));
  EXPECT_EQ(seen.txt["adminurl"],
            "http://till-a.local:" + std::to_string(app.Port()) + "/receipt/");
  EXPECT_EQ(app.ClientIn(lan.Member(2), seen.addresses[0]).Get("/receipt/").status, HTTP_STATUS_OK);

  // The location, set over IPP, is the printer's and its TXT note, updated
  // in place: the client never sees the printer go.
  start = Clock::now();
  {
    ipp_t* request = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
    app.AddPrinterUri(request, "receipt");
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr,
                 "Front counter");
    ipp_t* response = app.Request(request, "/ipp/print/receipt");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK);
    ippDelete(response);
  }
  ipp = app.Local().PrinterAttributes("receipt", {"printer-location", "printer-geo-location"});
  EXPECT_EQ(Text(ipp, "printer-location"), "Front counter");
  EXPECT_EQ(ippGetValueTag(ippFindAttribute(ipp, "printer-geo-location", IPP_TAG_ZERO)),
            IPP_TAG_UNKNOWN);
  ippDelete(ipp);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto printers = browser.Printers();
        return printers.count("receipt") && printers["receipt"].txt["note"] == "Front counter";
      },
      kFollowWithin))
      << browser.Text();
  std::printf("location: seen after %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  for (const SeenEvent& event : browser.Events())
    EXPECT_FALSE(event.event == "removed" && event.name == "receipt") << browser.Text();

  // A new name from the printer's web page: the old one goes, the new comes.
  const WebReply page = app.Local().Get("/receipt/config");
  ASSERT_EQ(page.status, HTTP_STATUS_OK);
  start = Clock::now();
  EXPECT_EQ(app.Local()
                .Post("/receipt/config",
                      {{"session", FormSession(page.body)}, {"dns_sd_name", "Front Till"}})
                .status,
            HTTP_STATUS_SEE_OTHER);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto printers = browser.Printers();
        return printers.count("Front Till") && !printers.count("receipt");
      },
      kFollowWithin))
      << browser.Text();
  std::printf("rename: seen after %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());

  start = Clock::now();
  ASSERT_EQ(DeletePrinter(app, "receipt"), HTTP_STATUS_FOUND);
  EXPECT_TRUE(WaitFor([&] { return browser.Printers().empty(); }, kFollowWithin)) << browser.Text();
  std::printf("delete: seen after %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_EQ(SanitizerReport(app.Console()), "");
}

// avahi-daemon started again (a package upgrade): the printers are
// announced again, with no restart of the application.
TEST_F(DiscoveryTest, PrintersReturnWhenAvahiStartsAgain) {
  TestLan lan(2);
  if (!lan.Available()) GTEST_SKIP() << lan.WhyNot();
  TillAvahi avahi(folder_.Path() + "/avahi", lan.Member(1), "till-a");
  ASSERT_TRUE(avahi.Running()) << avahi.Log();
  PrinterApp app(folder_.Path() + "/app",
                 {lan.Member(1), true, {"DBUS_SYSTEM_BUS_ADDRESS=" + avahi.BusAddress()}});
  ASSERT_TRUE(app.Running()) << app.Log();
  Browser browser(folder_.Path() + "/browser", lan.Member(2), TestLan::Address(2));
  ASSERT_TRUE(app.AddPrinter("receipt", "halvorn_80", folder_.Path() + "/out"));
  ASSERT_TRUE(WaitFor([&] { return browser.Printers().count("receipt"); }, kFollowWithin))
      << browser.Text();

  ASSERT_TRUE(avahi.RestartDaemon()) << avahi.Log();
  EXPECT_TRUE(WaitFor([&] { return browser.Printers().empty(); }, kFollowWithin))
      << "Avahi said goodbye as it ended\n"
      << browser.Text();
  EXPECT_TRUE(WaitFor([&] { return browser.Printers().count("receipt"); }, kFollowWithin))
      << browser.Text() << app.Log();
  ipp_t* answer = app.Local().PrinterAttributes("receipt", {"printer-state"});
  EXPECT_NE(answer, nullptr) << "the server stopped answering";
  ippDelete(answer);
  EXPECT_EQ(SanitizerReport(app.Console()), "");
}

// Two tills on one network, each with a printer "receipt": the later one
// takes another name by DNS-SD's rule, both keep answering, and each keeps
// its name when the servers start again.
TEST_F(DiscoveryTest, TwoTillsWithTheSameNamesKeepDistinctNames) {
  TestLan lan(3);
  if (!lan.Available()) GTEST_SKIP() << lan.WhyNot();
  TillAvahi avahiA(folder_.Path() + "/avahi-a", lan.Member(1), "till-a");
  TillAvahi avahiB(folder_.Path() + "/avahi-b", lan.Member(2), "till-b");
  ASSERT_TRUE(avahiA.Running()) << avahiA.Log();
  ASSERT_TRUE(avahiB.Running()) << avahiB.Log();
  PrinterApp tillA(folder_.Path() + "/till-a",
                   {lan.Member(1), true, {"DBUS_SYSTEM_BUS_ADDRESS=" + avahiA.BusAddress()}});
  PrinterApp tillB(folder_.Path() + "/till-b",
                   {lan.Member(2), true, {"DBUS_SYSTEM_BUS_ADDRESS=" + avahiB.BusAddress()}});
  ASSERT_TRUE(tillA.Running()) << tillA.Log();
  ASSERT_TRUE(tillB.Running()) << tillB.Log();
  Browser browser(folder_.Path() + "/browser", lan.Member(3), TestLan::Address(3));

  ASSERT_TRUE(tillA.AddPrinter("receipt", "halvorn_80", folder_.Path() + "/out-a"));
  ASSERT_TRUE(WaitFor([&] { return browser.Printers().count("receipt"); }, kFollowWithin))
      << browser.Text();
  ASSERT_TRUE(tillB.AddPrinter("receipt", "halvorn_80", folder_.Path() + "/out-b"));
  const auto bothSeen = [&] {
    auto printers = browser.Printers();
    return printers.size() == 2 && printers.count("receipt") && printers.count("receipt #2") &&
           printers["receipt"].server == "till-a.local." &&
           printers["receipt #2"].server == "till-b.local.";
  };
  EXPECT_TRUE(WaitFor(bothSeen, kFollowWithin)) << browser.Text() << tillB.Log();

  // Both still answer, and print.
  for (const PrinterApp* till : {&tillA, &tillB}) {
    ipp_t* ipp = till->Local().PrinterAttributes("receipt", {"printer-state"});
    EXPECT_NE(ipp, nullptr) << till->Log();
    ippDelete(ipp);
  }

  // Started again, each with its name: no new clash (the renamed name is
  // the one registered, not found again), no third name.
  const auto clashes = [](const PrinterApp& till) {
    const std::string log = till.Log();
    int count = 0;
    for (size_t at = log.find("is taken on the network"); at != std::string::npos;
         at = log.find("is taken on the network", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(clashes(tillB), 1) << tillB.Log();
  ASSERT_TRUE(tillB.Restart(SIGTERM)) << tillB.Log();
  ASSERT_TRUE(tillA.Restart(SIGTERM)) << tillA.Log();
  const size_t before = browser.Events().size();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(WaitFor(bothSeen, kFollowWithin)) << browser.Text();
  const std::vector<SeenEvent> events = browser.Events();
  for (size_t i = before; i < events.size(); ++i)
    EXPECT_TRUE(events[i].name == "receipt" || events[i].name == "receipt #2") << browser.Text();
  EXPECT_EQ(clashes(tillA), 0) << tillA.Log();
  EXPECT_EQ(clashes(tillB), 1) << tillB.Log();

  // A till that starts with the name taken (its saved names lost, as after
  // an upgrade from a version that kept none): it answers, and renames.
  fs::remove(folder_.Path() + "/till-b/state.dns-sd");
  ASSERT_TRUE(tillB.Restart(SIGTERM)) << tillB.Log();
  EXPECT_TRUE(WaitFor([&] { return clashes(tillB) == 2; }, kFollowWithin)) << tillB.Log();
  EXPECT_TRUE(WaitFor(bothSeen, kFollowWithin)) << browser.Text();
  ipp_t* answer = tillB.Local().PrinterAttributes("receipt", {"printer-state"});
  EXPECT_NE(answer, nullptr) << "till B stopped answering\n" << tillB.Log();
  ippDelete(answer);
  EXPECT_EQ(SanitizerReport(tillA.Console()), "");
  EXPECT_EQ(SanitizerReport(tillB.Console()), "");
}

}  // namespace
