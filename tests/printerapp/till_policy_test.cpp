// The till's policy from the shop's network: the application in a network
// namespace of its own, listening on every address as shops run it, and
// clients in namespaces of their own. Each refusal from the network stands
// beside the same request from loopback taking effect, and a user of the
// machine in the named group may do what the policy gives that group.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "printer_stream.h"
#include "printerapp/app_support.h"
#include "printerapp/raw_ipp.h"
#include "support/netns_support.h"
#include "support/picture_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A user of this machine for the test, in a group of its own when asked:
// made with useradd and chpasswd (as root), removed again on every path.
class MachineUser {
 public:
  MachineUser(const std::string& name, const std::string& password, const std::string& group)
      : name_(name), group_(group) {
    if (geteuid() != 0) return;
    if (!group_.empty() && !Run("groupadd " + group_)) return;
    made_ = Run("useradd -M -N -s /usr/sbin/nologin" + (group_.empty() ? "" : " -G " + group_) +
                " " + name_) &&
            Run("echo '" + name_ + ":" + password + "' | chpasswd");
  }
  ~MachineUser() {
    if (geteuid() != 0) return;
    Run("userdel " + name_, kNoSuchName);
    if (!group_.empty()) Run("groupdel " + group_, kNoSuchName);
  }
  MachineUser(const MachineUser&) = delete;
  MachineUser& operator=(const MachineUser&) = delete;
  bool Made() const { return made_; }

 private:
  // The exit status of userdel and groupdel for a name that is not there.
  static constexpr int kNoSuchName = 6;

  // Tests in parallel take turns at the user database's lock.
  static bool Run(const std::string& command, int alsoDone = 0) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int status = std::system((command + " >/dev/null 2>&1").c_str());
      if (status == 0 || (alsoDone && WIFEXITED(status) && WEXITSTATUS(status) == alsoDone))
        return status == 0;
      usleep(100 * 1000);
    }
    return false;
  }
  std::string name_, group_;
  bool made_ = false;
};

constexpr const char kPassword[] = "Till-Test-7";

bool OpensDrawer(const Bytes& printed) {
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  for (const auto& command : decoded.commands)
    if (command.text.rfind("ESC p", 0) == 0) return true;
  return false;
}

std::string Default(const AppClient& client, const char* name) {
  ipp_t* response = client.PrinterAttributes("till", {name});
  const char* value = ippGetString(ippFindAttribute(response, name, IPP_TAG_KEYWORD), 0, nullptr);
  const std::string result = value ? value : "";
  ippDelete(response);
  return result;
}

int PrinterState(const AppClient& client, const std::string& printer) {
  ipp_t* response = client.PrinterAttributes(printer, {"printer-state"});
  const int state = ippGetInteger(ippFindAttribute(response, "printer-state", IPP_TAG_ENUM), 0);
  ippDelete(response);
  return state;
}

std::string PrinterText(const AppClient& client, const std::string& printer, const char* name) {
  ipp_t* response = client.PrinterAttributes(printer, {name});
  const char* value = ippGetString(ippFindAttribute(response, name, IPP_TAG_ZERO), 0, nullptr);
  const std::string text = value ? value : "";
  ippDelete(response);
  return text;
}

// The jobs the printer has had, done or not.
int JobCount(const AppClient& client, const std::string& printer) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  client.AddPrinterUri(request, printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ipp_t* response = client.Request(request, "/ipp/print/" + printer);
  int count = 0;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response))
    if (ippGetName(attr) && !std::strcmp(ippGetName(attr), "job-id")) ++count;
  ippDelete(response);
  return count;
}

// The system's default printer, by name (CUPS-Get-Default).
std::string DefaultPrinter(const AppClient& client) {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
  const char* asked = "printer-name";
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                &asked);
  ipp_t* response = client.Request(request, "/ipp/system");
  const char* name =
      ippGetString(ippFindAttribute(response, "printer-name", IPP_TAG_NAME), 0, nullptr);
  const std::string result = name ? name : "";
  ippDelete(response);
  return result;
}

std::string SystemLocation(const AppClient& client) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
               client.SystemUri().c_str());
  ipp_t* response = client.Request(request, "/ipp/system");
  const char* value =
      ippGetString(ippFindAttribute(response, "system-location", IPP_TAG_TEXT), 0, nullptr);
  const std::string location = value ? value : "";
  ippDelete(response);
  return location;
}

class TillPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.Available()) GTEST_SKIP() << network_.WhyNot();
    const std::string tag = std::to_string(getpid());
    group_ = "hvtill" + tag;
    member_ = std::make_unique<MachineUser>("hvclerk" + tag, kPassword, group_);
    stranger_ = std::make_unique<MachineUser>("hvguest" + tag, kPassword, "");
    if (!member_->Made() || !stranger_->Made()) GTEST_SKIP() << "cannot make users (needs root)";
    app_ = std::make_unique<PrinterApp>(
        folder_.Path(),
        std::vector<std::string>{"admin-group=" + group_, "drawer-group=" + group_,
                                 "drawer-hosts=" + TestNetwork::ClientAddress(2)},
        AppPlace{network_.Server(), true, {}});
    ASSERT_TRUE(app_->Running()) << app_->Log();
    ASSERT_TRUE(app_->Local().AddPrinter("till", "halvorn_80", Output())) << app_->Log();
    // The first TLS connection makes the server's key, which can take
    // seconds on a busy machine: made here, not in a request under test.
    bool tls = false;
    for (int attempt = 0; attempt < 60 && !tls; ++attempt) {
      tls = Shop().WithTls().Get("/").status == HTTP_STATUS_OK;
      if (!tls) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(tls) << "no TLS connection\n" << app_->Log();
    document_ = folder_.Write("page.pwg",
                              WriteRasterStream({RandomPage(72, 200, 3)}, CUPS_RASTER_WRITE_PWG));
  }

  std::string Output() const { return folder_.Path() + "/out"; }
  std::string LogTail() const {
    const std::string log = app_->Log();
    return "\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  AppClient Shop() const { return app_->ClientIn(network_.Client(1), TestNetwork::ServerAddress(1)); }
  AppClient Tablet() const {
    return app_->ClientIn(network_.Client(2), TestNetwork::ServerAddress(2));
  }
  AppClient Clerk() const {
    return Shop().WithTls().WithCredentials("hvclerk" + std::to_string(getpid()), kPassword);
  }
  AppClient Guest() const {
    return Shop().WithTls().WithCredentials("hvguest" + std::to_string(getpid()), kPassword);
  }

  // The job's bytes at the printer, once it completed; empty otherwise.
  Bytes Printed(int job) const {
    if (job <= 0) {
      ADD_FAILURE() << "refused: " << cupsLastErrorString();
      return {};
    }
    const int state = app_->Local().WaitForJob("till", job, 30);
    if (state != IPP_JSTATE_COMPLETED) {
      ADD_FAILURE() << "job " << job << " ended in state " << state;
      return {};
    }
    Bytes printed = PrintedJob(Output());
    fs::remove_all(Output());
    fs::create_directories(Output());
    return printed;
  }

  TestNetwork network_{2};
  ScratchFolder folder_;
  std::string group_;
  std::unique_ptr<MachineUser> member_, stranger_;
  std::unique_ptr<PrinterApp> app_;
  std::string document_;
};

const std::vector<JobAttribute> kDrawer = {{"halvorn-drawer-pulse", "job-start", 0}};

// A job that asks for the drawer: refused from the network, printed with
// the pulse from loopback, from a listed address, and for a user of the
// group; refused for a user outside it.
TEST_F(TillPolicyTest, DrawerOnlyForTrustedClients) {
  // HTTP 401: libcups, with no password to give, calls it cancelled.
  EXPECT_EQ(Shop().Print("till", kDrawer, document_), 0);
  EXPECT_TRUE(cupsLastError() == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
              cupsLastError() == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED)
      << cupsLastErrorString();
  EXPECT_EQ(Shop().CreateJobAndSend("till", kDrawer, document_), 0);
  EXPECT_EQ(Guest().Print("till", kDrawer, document_), 0);
  EXPECT_EQ(cupsLastError(), IPP_STATUS_ERROR_FORBIDDEN) << cupsLastErrorString() << LogTail();
  EXPECT_TRUE(PrintedJob(Output()).empty()) << "a refused job printed";

  EXPECT_TRUE(OpensDrawer(Printed(app_->Local().Print("till", kDrawer, document_))));
  EXPECT_TRUE(OpensDrawer(Printed(Tablet().Print("till", kDrawer, document_))));
  EXPECT_TRUE(OpensDrawer(Printed(Clerk().Print("till", kDrawer, document_))));
  EXPECT_TRUE(OpensDrawer(Printed(Clerk().CreateJobAndSend("till", kDrawer, document_))));
}

// A plain IPP client on the shop's network that never upgrades to TLS (a
// POS terminal's own IPP code): its receipt prints, as cupsd would print
// it. What needs a password is answered 426, to come back over TLS, and is
// not done.
TEST_F(TillPolicyTest, PlainHttpPrintsWhatNeedsNoPassword) {
  const int port = app_->Port();
  const std::string server = TestNetwork::ServerAddress(1);
  const std::string text = ReadFile(document_);
  const Bytes document(text.begin(), text.end());
  auto send = [&](ipp_op_t op, const char* format, const std::vector<JobAttribute>& job,
                  const Bytes& data) {
    IppHandle request = NewPrinterRequest(op, port, "till", format);
    for (const JobAttribute& attribute : job)
      ippAddString(request.get(), op == IPP_OP_SET_PRINTER_ATTRIBUTES ? IPP_TAG_PRINTER : IPP_TAG_JOB,
                   IPP_TAG_KEYWORD, attribute.name, nullptr, attribute.keyword);
    HttpPost post{"/ipp/print/till", SerializeIpp(request.get())};
    post.body.insert(post.body.end(), data.begin(), data.end());
    HttpAnswer answer;
    EXPECT_TRUE(RunInNamespace(network_.Client(1), [&] {
      answer = SendRaw(port, HttpPostBytes(post, port), 10000, server.c_str());
    }));
    return answer;
  };

  const HttpAnswer receipt = send(IPP_OP_PRINT_JOB, "image/pwg-raster", {}, document);
  ASSERT_EQ(receipt.httpStatus, HTTP_STATUS_OK) << LogTail();
  EXPECT_EQ(receipt.IppStatus(), IPP_STATUS_OK);
  EXPECT_FALSE(Printed(receipt.JobId()).empty());

  const HttpAnswer drawer = send(IPP_OP_PRINT_JOB, "image/pwg-raster", kDrawer, document);
  EXPECT_EQ(drawer.httpStatus, HTTP_STATUS_UPGRADE_REQUIRED);
  const HttpAnswer setting = send(IPP_OP_SET_PRINTER_ATTRIBUTES, nullptr,
                                  {{"halvorn-beeper-default", "page-end", 0}}, {});
  EXPECT_EQ(setting.httpStatus, HTTP_STATUS_UPGRADE_REQUIRED);
  EXPECT_EQ(Default(app_->Local(), "halvorn-beeper-default"), "none");
  EXPECT_TRUE(PrintedJob(Output()).empty()) << "a refused job printed";
}

// Raw printer commands carry their own drawer pulse: the same rights.
TEST_F(TillPolicyTest, RawCommandsOnlyForTrustedClients) {
  const Bytes raw = B({0x1B, '@', 0x1B, 'p', 0, 25, 250});
  const std::string path = folder_.Write("raw.bin", raw);
  const char* format = "application/vnd.halvorn-escpos";
  EXPECT_EQ(Shop().Print("till", {}, path, format), 0);
  EXPECT_EQ(Shop().CreateJobAndSend("till", {}, path, format), 0);
  EXPECT_TRUE(PrintedJob(Output()).empty()) << "a refused job printed";
  EXPECT_BYTES_EQ(raw, Printed(app_->Local().Print("till", {}, path, format)));
  EXPECT_BYTES_EQ(raw, Printed(Clerk().Print("till", {}, path, format)));
}

// A printer whose default opens the drawer: network jobs print without the
// pulse, the till's own with it.
TEST_F(TillPolicyTest, PrinterDefaultDrawerSkipsNetworkJobs) {
  ASSERT_EQ(app_->Local().SetPrinterAttributes("till", {{"halvorn-drawer-pulse-default", "job-start", 0}}),
            IPP_STATUS_OK);
  const Bytes network = Printed(Shop().Print("till", {}, document_));
  ASSERT_FALSE(network.empty()) << "the network job did not print\n" << app_->Log();
  EXPECT_FALSE(OpensDrawer(network));
  EXPECT_TRUE(OpensDrawer(Printed(app_->Local().Print("till", {}, document_))));
}

// Settings over IPP and on the web page: refused from the network without
// a user of the admin group, taken from loopback and from that user.
TEST_F(TillPolicyTest, SettingsNeedTheAdminGroup) {
  const char* beeper = "halvorn-beeper-default";
  EXPECT_GT(Shop().SetPrinterAttributes("till", {{beeper, "page-end", 0}}), IPP_STATUS_OK_CONFLICTING);
  EXPECT_GT(Guest().SetPrinterAttributes("till", {{beeper, "page-end", 0}}), IPP_STATUS_OK_CONFLICTING);
  EXPECT_EQ(Default(app_->Local(), beeper), "none");
  EXPECT_EQ(Clerk().SetPrinterAttributes("till", {{beeper, "page-end", 0}}), IPP_STATUS_OK)
      << cupsLastErrorString();
  EXPECT_EQ(Default(app_->Local(), beeper), "page-end");

  // The printing defaults form: its session token goes only to those who
  // may post it.
  const WebReply strangerPage = Shop().WithTls().Get("/till/printing");
  EXPECT_EQ(FormSession(strangerPage.body), "") << "the form was handed to the network";
  Shop().WithTls().Post("/till/printing", {{"session", "x"}, {"halvorn-beeper", "job-end"}});
  EXPECT_EQ(Default(app_->Local(), beeper), "page-end");
  const WebReply page = Clerk().Get("/till/printing");
  ASSERT_EQ(page.status, HTTP_STATUS_OK);
  const std::string session = FormSession(page.body);
  ASSERT_NE(session, "");
  Clerk().WithCookie(page.setCookie).Post("/till/printing",
                                          {{"session", session}, {"halvorn-beeper", "job-end"}});
  EXPECT_EQ(Default(app_->Local(), beeper), "job-end");
}

// The Logos page, as every setting: its form and its store refused from
// the network without a user of the admin group, nothing sent; the same
// upload from that user stores the logo in the printer.
TEST_F(TillPolicyTest, LogosNeedTheAdminGroup) {
  const std::string logo = BlackPng(folder_, "logo.png", 64, 16);
  const WebForm store = {{"session", "x"}, {"action", "store"}};
  const WebReply strangerPage = Shop().WithTls().Get("/till/logos");
  EXPECT_EQ(strangerPage.status, HTTP_STATUS_UNAUTHORIZED);
  EXPECT_EQ(FormSession(strangerPage.body), "") << "the form was handed to the network";
  EXPECT_EQ(Shop().WithTls().PostFiles("/till/logos", store, {{"logo1", logo}}).status,
            HTTP_STATUS_UNAUTHORIZED);
  EXPECT_EQ(Guest().PostFiles("/till/logos", store, {{"logo1", logo}}).status,
            HTTP_STATUS_FORBIDDEN);
  EXPECT_TRUE(PrintedJob(Output()).empty()) << "a refused upload reached the printer";

  const WebReply page = Clerk().Get("/till/logos");
  ASSERT_EQ(page.status, HTTP_STATUS_OK);
  const std::string session = FormSession(page.body);
  ASSERT_NE(session, "");
  const WebReply stored =
      Clerk()
          .WithCookie(page.setCookie)
          .PostFiles("/till/logos", {{"session", session}, {"action", "store"}}, {{"logo1", logo}});
  EXPECT_NE(stored.body.find("Stored 1 logos in the printer."), std::string::npos) << stored.body;
  const Bytes printed = PrintedJob(Output());
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  ASSERT_TRUE(decoded.storesLogos) << LogTail();
  ASSERT_EQ(decoded.storedLogos.size(), 1u);
  EXPECT_EQ(decoded.storedLogos[0].widthDots, 64u);
  EXPECT_EQ(decoded.storedLogos[0].heightDots, 16u);
}

// Set-Printer-Attributes of printer-location from the client; the status.
ipp_status_t SetLocation(const AppClient& client, const char* location) {
  ipp_t* request = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
  client.AddPrinterUri(request, "till");
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, location);
  ipp_t* response = client.Request(request, "/ipp/print/till");
  const ipp_status_t status = response ? ippGetStatusCode(response) : cupsLastError();
  ippDelete(response);
  return status;
}

// The location over IPP (which PAPPL 1.3.1 alone would not set): refused
// from the network without a user of the admin group, set for that user.
TEST_F(TillPolicyTest, LocationOverIppNeedsTheAdminGroup) {
  EXPECT_GT(SetLocation(Shop(), "Anywhere"), IPP_STATUS_OK_CONFLICTING);
  EXPECT_GT(SetLocation(Shop().WithTls(), "Anywhere"), IPP_STATUS_OK_CONFLICTING);
  EXPECT_GT(SetLocation(Guest(), "Anywhere"), IPP_STATUS_OK_CONFLICTING);
  EXPECT_EQ(PrinterText(app_->Local(), "till", "printer-location"), "");
  EXPECT_EQ(SetLocation(Clerk(), "Front counter"), IPP_STATUS_OK) << cupsLastErrorString();
  EXPECT_EQ(PrinterText(app_->Local(), "till", "printer-location"), "Front counter");
  EXPECT_EQ(PrinterText(app_->Local(), "till", "printer-geo-location"), "");
}

// A form PAPPL draws: where it is posted, what it says (its session token is
// added), what is done from loopback first, and whether it took effect.
struct WebFormCase {
  const char* what;
  const char* page;
  WebForm form;
  std::function<void(const AppClient&)> prepare;
  std::function<bool(const AppClient&)> tookEffect;
  http_status_t done = HTTP_STATUS_OK;  // from loopback
};

// Every form of PAPPL's web pages, the printer page's buttons among them:
// refused from the network (plain HTTP, and TLS without credentials), even
// with the page's own session token, and beside it the same form from
// loopback taking effect. The rows run in turn on one server.
TEST_F(TillPolicyTest, EveryWebFormNeedsTheAdminGroup) {
  const std::string out = Output();
  int jobsBefore = 0;
  const auto post = [](const AppClient& client, const char* action) {
    const WebReply page = client.Get("/till/");
    client.Post("/till/", {{"session", FormSession(page.body)}, {"action", action}});
  };
  const std::vector<WebFormCase> cases = {
      {"Pause Printing",
       "/till/",
       {{"action", "pause-printer"}},
       nullptr,
       [](const AppClient& c) { return PrinterState(c, "till") == IPP_PSTATE_STOPPED; }},
      {"Resume Printing",
       "/till/",
       {{"action", "resume-printer"}},
       [&](const AppClient& c) { post(c, "pause-printer"); },
       [](const AppClient& c) { return PrinterState(c, "till") != IPP_PSTATE_STOPPED; }},
      {"Hold New Jobs",
       "/till/",
       {{"action", "hold-new-jobs"}},
       nullptr,
       [](const AppClient& c) {
         return c.StateReasons("till").find("hold-new-jobs") != std::string::npos;
       }},
      {"Release Held New Jobs",
       "/till/",
       {{"action", "release-held-new-jobs"}},
       [&](const AppClient& c) { post(c, "hold-new-jobs"); },
       [](const AppClient& c) {
         return c.StateReasons("till").find("hold-new-jobs") == std::string::npos;
       }},
      {"Identify Printer",
       "/till/",
       {{"action", "identify-printer"}},
       [&](const AppClient&) {
         fs::remove_all(out);
         fs::create_directories(out);
       },
       [&](const AppClient&) { return !fs::is_empty(out); }},
      {"Print Test Page",
       "/till/",
       {{"action", "print-test-page"}},
       [&](const AppClient& c) { jobsBefore = JobCount(c, "till"); },
       [&](const AppClient& c) { return JobCount(c, "till") > jobsBefore; }},
      {"Set as Default",
       "/other/",
       {{"action", "set-as-default"}},
       [&](const AppClient& c) {
         ASSERT_TRUE(c.AddPrinter("other", "halvorn_58", out + "-other"));
       },
       [](const AppClient& c) { return DefaultPrinter(c) == "other"; }},
      {"Configuration",
       "/till/config",
       {{"location", "Back office"}},
       nullptr,
       [](const AppClient& c) {
         return PrinterText(c, "till", "printer-location") == "Back office";
       },
       HTTP_STATUS_SEE_OTHER},
      {"Printing Defaults",
       "/till/printing",
       {{"halvorn-beeper", "job-end"}},
       nullptr,
       [](const AppClient& c) { return Default(c, "halvorn-beeper-default") == "job-end"; }},
      {"System Configuration",
       "/config",
       {{"location", "Shop floor"}},
       nullptr,
       [](const AppClient& c) { return SystemLocation(c) == "Shop floor"; },
       HTTP_STATUS_SEE_OTHER},
      {"Delete Printer",
       "/other/delete",
       {},
       nullptr,
       [](const AppClient& c) { return PrinterText(c, "other", "printer-name").empty(); },
       HTTP_STATUS_FOUND},
  };
  const AppClient& local = app_->Local();
  for (const WebFormCase& row : cases) {
    SCOPED_TRACE(row.what);
    if (row.prepare) row.prepare(local);
    ASSERT_FALSE(row.tookEffect(local)) << "already so before the form";
    WebForm form = row.form;
    form.insert(form.begin(), {"session", FormSession(local.Get(row.page).body)});
    ASSERT_NE(form.front().second, "");
    const WebReply plain = Shop().Post(row.page, form);
    EXPECT_TRUE(plain.status == HTTP_STATUS_UNAUTHORIZED ||
                plain.status == HTTP_STATUS_UPGRADE_REQUIRED)
        << plain.status;
    EXPECT_EQ(Shop().WithTls().Post(row.page, form).status, HTTP_STATUS_UNAUTHORIZED);
    EXPECT_FALSE(row.tookEffect(local)) << "refused, yet done" << LogTail();
    EXPECT_EQ(local.Post(row.page, form).status, row.done);
    EXPECT_TRUE(row.tookEffect(local)) << "not done from loopback" << LogTail();
  }
}

}  // namespace
