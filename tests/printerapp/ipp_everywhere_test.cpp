// CUPS's own IPP Everywhere test file (cups-ipp-utils' ipp-everywhere.test,
// with the IPP/1.1 and IPP/2.0 files it includes), run by the real ipptool
// against the application from another host's namespace, as a phone in the
// shop reaches it; and the job-state-reasons of held jobs, which PAPPL 1.3.1
// leaves out by itself.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "printerapp/app_support.h"
#include "printerapp/raw_ipp.h"
#include "support/netns_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kIpptool = "/usr/bin/ipptool";
constexpr const char* kTestFolder = "/usr/share/cups/ipptool";

// A test of a .test file, as ipptool will list it.
struct FileTest {
  std::string file;  // the .test file's path, as ipptool prints it
  std::string name;
  std::vector<std::string> samples;       // documents it names that are not on this machine
  std::vector<std::string> needsDefined;  // its SKIP-IF-NOT-DEFINED variables
};

// The next token of a .test line: a word or a quoted string.
std::string Token(std::istringstream& line) {
  std::string token;
  line >> std::ws;
  if (line.peek() == '"') {
    line.get();
    std::getline(line, token, '"');
  } else {
    line >> token;
  }
  return token;
}

// The tests of a .test file, those of the files it includes first, in the
// order ipptool runs them; the documents they name that are missing are
// added to samples.
void ReadTests(const std::string& path, std::vector<FileTest>& tests) {
  std::ifstream file(path);
  const std::string folder = fs::path(path).parent_path().string();
  std::string text;
  int depth = 0;
  while (std::getline(file, text)) {
    std::istringstream line(text);
    const std::string word = Token(line);
    if (word.empty() || word[0] == '#') continue;
    if (depth == 0 && word == "INCLUDE") {
      ReadTests(folder + "/" + Token(line), tests);
      continue;
    }
    if (depth == 0 && word == "{") tests.push_back({path, "", {}, {}});
    if (depth == 1 && !tests.empty()) {
      if (word == "NAME") tests.back().name = Token(line);
      if (word == "SKIP-IF-NOT-DEFINED") tests.back().needsDefined.push_back(Token(line));
      if (word == "FILE" || word == "SKIP-IF-MISSING") {
        const std::string document = Token(line);
        if (document[0] != '$' && access((folder + "/" + document).c_str(), R_OK) != 0)
          tests.back().samples.push_back(document);
      }
    }
    // Braces outside quoted strings: the tests' own and their collections'.
    bool quoted = false;
    for (char c : text) {
      if (c == '"') quoted = !quoted;
      if (c == '#' && !quoted) break;
      if (!quoted && c == '{') ++depth;
      if (!quoted && c == '}') --depth;
    }
  }
}

// A test as ipptool -t reported it.
struct Reported {
  std::string file, name, result;     // result: PASS FAIL SKIP
  std::vector<std::string> expected;  // what it found missing or wrong
};

std::vector<Reported> ReadReport(const std::string& out) {
  static const std::regex kFile("^\"(.*)\":$");
  static const std::regex kTest("^    (.*?) *\\[(PASS|FAIL|SKIP)\\]$");
  static const std::regex kExpected("^        EXPECTED: (.*)$");
  std::vector<Reported> report;
  std::istringstream lines(out);
  std::string line, file;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, kFile))
      file = match[1];
    else if (std::regex_match(line, match, kTest))
      report.push_back({file, match[1], match[2], {}});
    else if (std::regex_match(line, match, kExpected) && !report.empty())
      report.back().expected.push_back(match[1]);
  }
  return report;
}

// ipptool prints a test's name in 68 columns.
std::string Listed(const std::string& name) {
  std::string listed = name.substr(0, 68);
  while (!listed.empty() && listed.back() == ' ') listed.pop_back();
  return listed;
}

// What the printer does not offer, by the variable the tests of it need:
// printing from a URI.
const std::set<std::string> kNotOffered = {"OPTIONAL_PRINT_URI", "OPTIONAL_SEND_URI"};

// The one test that cannot pass: the first of ipp-everywhere.test's own,
// the printer's attributes, asks with no condition for overrides-supported
// with "document-number" and "pages". PAPPL 1.3.1 has no page or document
// overrides, so the printer does not claim them; every other expectation
// of that test is to hold. (The file's other tests are its sample prints.)
bool IsOverridesTest(const FileTest& test) {
  return fs::path(test.file).filename() == "ipp-everywhere.test" && test.samples.empty();
}

int PrinterUpTime(const PrinterApp& app, const std::string& printer) {
  ipp_t* response = app.Local().PrinterAttributes(printer, {"printer-up-time"});
  const int upTime =
      ippGetInteger(ippFindAttribute(response, "printer-up-time", IPP_TAG_INTEGER), 0);
  ippDelete(response);
  return upTime;
}

struct IpptoolDocument {
  const char* name;  // its extension gives ipptool the document-format
  Bytes contents;
  std::set<std::string> notOffered;  // for this format, beside kNotOffered
};

TEST(IppEverywhereTest, CupsTestFilePasses) {
  if (access(kIpptool, X_OK) != 0) GTEST_SKIP() << "no ipptool (cups-ipp-utils)";
  const std::string testFile = std::string(kTestFolder) + "/ipp-everywhere.test";
  std::vector<FileTest> tests;
  ReadTests(testFile, tests);
  ASSERT_GT(tests.size(), 400u) << "cannot read " << testFile;
  ASSERT_EQ(std::count_if(tests.begin(), tests.end(), IsOverridesTest), 1);
  // Debian's cups-ipp-utils does not ship the PWG sample documents (PDF,
  // PostScript and JPEG pages, and the raster samples of 150 to 720 dpi),
  // and ipptool 2.4.2 ends a file at the first FILE it cannot read, even in
  // a test it is to skip: that would drop the hold and release tests after
  // them. So each missing sample is an empty file in ipptool's working
  // folder, where it looks first. The tests that name one need A4, Letter
  // or 4x6 media or a raster resolution this 203 dpi roll printer does not
  // have: each is to be skipped by its own conditions, so no stand-in is
  // ever sent.
  ScratchFolder folder;
  const std::string work = folder.Path() + "/ipptool";
  for (const FileTest& test : tests)
    for (const std::string& sample : test.samples) {
      fs::create_directories(fs::path(work + "/" + sample).parent_path());
      std::ofstream(work + "/" + sample).flush();
    }

  TestNetwork network(1);
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  // From another host, and from the till itself (to which PAPPL 1.3.1 alone
  // lists one printer-uri-supported beside two uri-security-supported).
  PrinterApp app(folder.Path(), AppPlace{network.Server(), true, {}});
  ASSERT_TRUE(app.Running()) << app.Log();
  const std::string output = folder.Path() + "/printed";
  ASSERT_TRUE(app.AddPrinter("receipt", "halvorn_80", output)) << app.Log();
  // printer-up-time is 1 or more, and PAPPL 1.3.1 counts whole seconds
  // from the printer's creation: not asked before its first second is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PrinterUpTime(app, "receipt") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct Client {
    const char* what;
    std::string netns;  // empty: the server's own namespace, on its loopback
    std::string address;
  };
  const std::vector<Client> clients = {
      {"from another host", network.Client(1), TestNetwork::ServerAddress(1)},
      {"from loopback", network.Server(), "127.0.0.1"},
  };

  const std::vector<IpptoolDocument> documents = {
      {"receipt.jpg", JpegDocument(576, 400, 400), {}},
      // Raster pages bring their own copies: copies-supported is 1 for them.
      {"receipt.pwg", PwgRasterDocument(72, 400, 7), {"OPTIONAL_COPIES"}},
  };
  for (const Client& client : clients)
    for (const IpptoolDocument& document : documents) {
      SCOPED_TRACE(std::string(client.what) + ", " + document.name);
      const std::string uri = app.ClientIn(client.netns, client.address).PrinterUri("receipt");
      const std::string path = folder.Write(document.name, document.contents);
      FilterRun run;
      // -I: the overrides test, the first of the file's own, would end the
      // file there, before its printing tests are listed as skipped.
      ASSERT_TRUE(RunInNamespace(client.netns, [&] {
        run = RunProgram(
            {"/usr/bin/env", "-C", work, kIpptool, "-I", "-t", "-f", path, uri, testFile}, {}, {});
      }));
      ASSERT_TRUE(run.exitStatus == 0 || run.exitStatus == 1)
          << "ipptool: " << run.exitStatus << "\n"
          << run.err;
      EXPECT_EQ(run.err, "");  // no test file cut short
      const std::string out(run.out.begin(), run.out.end());
      const std::vector<Reported> report = ReadReport(out);
      ASSERT_EQ(report.size(), tests.size()) << out;
      int passed = 0;
      for (size_t i = 0; i < tests.size(); ++i) {
        const FileTest& test = tests[i];
        const Reported& got = report[i];
        SCOPED_TRACE(test.file + ": " + test.name);
        ASSERT_EQ(got.file, test.file);
        ASSERT_EQ(got.name, Listed(test.name));
        bool offered = true;
        for (const std::string& variable : test.needsDefined)
          if (kNotOffered.count(variable) || document.notOffered.count(variable)) offered = false;
        if (!test.samples.empty() || !offered) {
          EXPECT_EQ(got.result, "SKIP");
        } else if (IsOverridesTest(test)) {
          EXPECT_EQ(got.result, "FAIL");
          EXPECT_EQ(got.expected, std::vector<std::string>(2, "overrides-supported")) << out;
        } else {
          EXPECT_EQ(got.result, "PASS") << ::testing::PrintToString(got.expected) << (got.result == "PASS" ? "" : out);
          passed += got.result == "PASS";
        }
      }
      // The printing, hold and release tests among them.
      EXPECT_GE(passed, 30) << out;
    }
  EXPECT_FALSE(fs::is_empty(output)) << "nothing printed";
  EXPECT_EQ(SanitizerReport(app.Console()), "");
}

// The job-state-reasons of a job as its client sees them.
std::vector<std::string> JobReasons(const PrinterApp& app, const std::string& printer, int job,
                                    int* lists = nullptr) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  app.AddPrinterUri(request, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ipp_t* response = app.Request(request, "/ipp/print/" + printer);
  std::vector<std::string> reasons;
  int count = 0;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr;
       attr = ippNextAttribute(response)) {
    if (!ippGetName(attr) || std::string(ippGetName(attr)) != "job-state-reasons") continue;
    ++count;
    for (int i = 0; i < ippGetCount(attr); ++i) reasons.push_back(ippGetString(attr, i, nullptr));
  }
  ippDelete(response);
  if (lists) *lists = count;
  return reasons;
}

bool JobOperation(const PrinterApp& app, ipp_op_t op, const std::string& printer, int job) {
  ipp_t* request = ippNewRequest(op);
  app.AddPrinterUri(request, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  ipp_t* response = app.Request(request, "/ipp/print/" + printer);
  const bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
  ippDelete(response);
  return ok;
}

struct HoldCase {
  const char* name;
  std::vector<JobAttribute> attributes;
  ipp_op_t then;  // on the held job
  ipp_jstate_t endState;
  const char* endReason;
};

// A job its client holds lists job-hold-until-specified, once, and once
// released or cancelled only how it ended; a job-state-reasons the client
// sends is never the job's.
TEST(IppEverywhereTest, HeldJobListsItsHoldReasonOnce) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("held", "halvorn_80", folder.Path() + "/held")) << app.Log();
  const std::string document = folder.Write("held.pwg", PwgRasterDocument(72, 200, 3));
  const std::vector<HoldCase> cases = {
      {"released",
       {{"job-hold-until", "indefinite", 0}},
       IPP_OP_RELEASE_JOB,
       IPP_JSTATE_COMPLETED,
       "job-completed-successfully"},
      {"cancelled",
       {{"job-hold-until", "indefinite", 0}},
       IPP_OP_CANCEL_JOB,
       IPP_JSTATE_CANCELED,
       "job-canceled-by-user"},
      {"a reason of the client's own",
       {{"job-hold-until", "indefinite", 0},
        {"job-state-reasons", "job-completed-successfully", 0}},
       IPP_OP_RELEASE_JOB,
       IPP_JSTATE_COMPLETED,
       "job-completed-successfully"},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int job = app.Print("held", c.attributes, document);
    ASSERT_GT(job, 0);
    int lists = 0;
    EXPECT_EQ(JobReasons(app, "held", job, &lists),
              std::vector<std::string>{"job-hold-until-specified"});
    EXPECT_EQ(lists, 1);
    ASSERT_TRUE(JobOperation(app, c.then, "held", job)) << app.Log();
    ASSERT_EQ(app.WaitForJob("held", job, 60), c.endState) << app.Log();
    EXPECT_EQ(JobReasons(app, "held", job, &lists), std::vector<std::string>{c.endReason});
    EXPECT_EQ(lists, 1);
  }
}

}  // namespace
