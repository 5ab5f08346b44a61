// The printer application as a server of a test's own, and the IPP and web
// requests the tests send it, from loopback or from a network namespace.
#pragma once

#include <cups/cups.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

struct JobAttribute {
  const char* name;
  const char* keyword;  // or
  int integer;          // when keyword is null
};

// Where the application runs: in a network namespace (TestNetwork::Server())
// or in the test's own, and on loopback only or on every address, as a shop
// runs it for phones (no listen-hostname).
// Its environment gets the given "NAME=value" entries as well.
struct AppPlace {
  std::string netns;
  bool everyAddress = false;
  std::vector<std::string> environment;
};

// The answer to a web request.
struct WebReply {
  http_status_t status = HTTP_STATUS_ERROR;  // HTTP_STATUS_ERROR: no answer
  std::string body;
  std::string setCookie;
};

using WebForm = std::vector<std::pair<std::string, std::string>>;

// A client of the application: the requests, each sent from a network
// namespace (or the test's own) to an address, on a connection of its own.
// Every socket of a request, reconnections included, is opened in that
// namespace, so nothing goes anywhere else. Copies with TLS, credentials or
// a cookie are made with the With... calls.
class AppClient {
 public:
  AppClient(std::string netns, std::string host, int port);

  AppClient WithTls() const;  // on the same port: PAPPL answers TLS there
  AppClient WithCredentials(const std::string& user, const std::string& password) const;
  AppClient WithCookie(const std::string& cookie) const;

  const std::string& Host() const { return host_; }
  std::string PrinterUri(const std::string& printer) const;
  std::string SystemUri() const;

  // Create-Printer on the system service, printing into a folder.
  bool AddPrinter(const std::string& printer, const std::string& driver,
                  const std::string& outputFolder) const;
  bool AddPrinterOn(const std::string& printer, const std::string& driver,
                    const std::string& device) const;

  // Print-Job with a document (PWG raster unless said); the job id, or 0.
  int Print(const std::string& printer, const std::vector<JobAttribute>& attributes,
            const std::string& document, const char* format = "image/pwg-raster",
            const char* jobName = nullptr) const;
  // Create-Job, then Send-Document with the document as the last one; the
  // job id, or 0 (cupsLastError() says why, on this thread).
  int CreateJobAndSend(const std::string& printer, const std::vector<JobAttribute>& attributes,
                       const std::string& document, const char* format = "image/pwg-raster") const;

  // Get-Printer-Attributes with the attributes asked for (all when empty);
  // the response, or null. The caller deletes it.
  ipp_t* PrinterAttributes(const std::string& printer,
                           const std::vector<std::string>& requested = {}) const;
  // Set-Printer-Attributes of printer attributes, as Print's job attributes
  // are given; the status of the answer, or of the HTTP refusal as libcups
  // gives it (HTTP 403 is IPP_STATUS_ERROR_FORBIDDEN).
  ipp_status_t SetPrinterAttributes(const std::string& printer,
                                    const std::vector<JobAttribute>& attributes) const;

  // printer-state-reasons, comma-separated.
  std::string StateReasons(const std::string& printer) const;

  bool Cancel(const std::string& printer, int job) const;

  // The job's final state, within the time, or 0.
  int WaitForJob(const std::string& printer, int job, int timeoutSeconds) const;

  // Sends the request (which it takes) and returns the response, or null.
  ipp_t* Request(ipp_t* request, const std::string& resource) const;
  void AddPrinterUri(ipp_t* request, const std::string& printer) const;

  // A web page, and a form posted as application/x-www-form-urlencoded.
  WebReply Get(const std::string& resource) const;
  WebReply Post(const std::string& resource, const WebForm& form) const;
  // A form posted as multipart/form-data, as a browser uploads files: the
  // fields, then each file by its field's name and its path.
  WebReply PostFiles(const std::string& resource, const WebForm& form,
                     const std::vector<std::pair<std::string, std::string>>& files) const;

  // Opens a connection in the client's namespace: for a caller that is in
  // that namespace itself (any reconnection opens its socket where the
  // caller's thread is). Null when the server does not answer.
  http_t* Connect() const;

 private:
  std::string Uri(const std::string& resource) const;
  bool Succeeds(ipp_t* request, const std::string& resource) const;
  WebReply Web(http_state_t method, const std::string& resource, const std::string& body,
               const std::string& contentType = "application/x-www-form-urlencoded") const;

  std::string netns_, host_;
  int port_ = 0;
  http_encryption_t encryption_ = HTTP_ENCRYPTION_NEVER;
  std::string user_, password_, cookie_;
};

// The hidden "session" value of a web page's form (PAPPL's CSRF token), or "".
std::string FormSession(const std::string& page);

// The application as a server of the test's own: a name of its own (PAPPL
// names its local socket after it), a free port, private folders. Extra
// "-o name=value" server options come after the test's own. Its own requests
// come from loopback in its namespace.
class PrinterApp {
 public:
  // program: the server's program file, the built one when empty.
  explicit PrinterApp(const std::string& folder, const std::vector<std::string>& options = {},
                      const AppPlace& place = {}, const std::string& program = "");
  PrinterApp(const std::string& folder, const AppPlace& place) : PrinterApp(folder, {}, place) {}
  ~PrinterApp();
  PrinterApp(const PrinterApp&) = delete;
  PrinterApp& operator=(const PrinterApp&) = delete;

  bool Running() const { return running_; }
  int Port() const { return port_; }
  int Pid() const { return pid_; }
  // Its program name, which names its local socket for the sub-commands.
  const std::string& Name() const { return name_; }
  std::string Log() const;
  // What the server wrote on its standard output and errors (sanitizer reports).
  std::string Console() const;
  // Ends the server with the signal and starts it again on the same port,
  // folders and state; whether it answers again.
  bool Restart(int signalNumber);
  // Sends the signal and waits for the server to end: its wait status, or
  // -1 when it had not ended within the time (it is killed then). Restart(0)
  // starts it again.
  int End(int signalNumber, int timeoutSeconds);

  // From loopback in the application's namespace.
  const AppClient& Local() const { return local_; }
  // From another namespace (a TestNetwork client) to the server's address there.
  AppClient ClientIn(const std::string& netns, const std::string& serverAddress) const;

  // Local()'s requests, for the tests that need no other client.
  std::string PrinterUri(const std::string& printer) const { return local_.PrinterUri(printer); }
  http_t* Connect() const { return local_.Connect(); }
  bool AddPrinter(const std::string& printer, const std::string& driver,
                  const std::string& outputFolder) const {
    return local_.AddPrinter(printer, driver, outputFolder);
  }
  bool AddPrinterOn(const std::string& printer, const std::string& driver,
                    const std::string& device) const {
    return local_.AddPrinterOn(printer, driver, device);
  }
  int Print(const std::string& printer, const std::vector<JobAttribute>& attributes,
            const std::string& document, const char* format = "image/pwg-raster",
            const char* jobName = nullptr) const {
    return local_.Print(printer, attributes, document, format, jobName);
  }
  std::string StateReasons(const std::string& printer) const {
    return local_.StateReasons(printer);
  }
  bool Cancel(const std::string& printer, int job) const { return local_.Cancel(printer, job); }
  int WaitForJob(const std::string& printer, int job, int timeoutSeconds) const {
    return local_.WaitForJob(printer, job, timeoutSeconds);
  }
  ipp_t* Request(ipp_t* request, const std::string& resource) const {
    return local_.Request(request, resource);
  }
  void AddPrinterUri(ipp_t* request, const std::string& printer) const {
    local_.AddPrinterUri(request, printer);
  }

 private:
  void Launch();
  void CheckEnd(int status) const;

  std::string folder_, name_, program_;
  std::vector<std::string> argv_;
  AppPlace place_;
  int port_ = 0;
  int pid_ = -1;
  bool running_ = false;
  AppClient local_;
};

int FreeLoopbackPort();

// What the printer got: the one job file in its output folder.
Bytes PrintedJob(const std::string& outputFolder);
