// The printer application started for a test, in the test's namespace or one
// of a TestNetwork's, and the IPP and web requests the tests send it.
#include "printerapp/app_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/netns_support.h"

namespace fs = std::filesystem;

// Starts the printer application as a child process and sends it IPP and web requests as a client
// would. PrinterApp picks a free port, builds the server's arguments, launches it and polls until
// it answers, then keeps an AppClient aimed at that port on loopback. An AppClient call that sends
// something enters the client's namespace through a RequestScope, opens its own connection, and
// closes it before the scope is left. IPP requests are handed over to the sending call, which
// frees them even when there is no connection. A server's end, expected or not, goes through
// CheckEnd, which turns a crash into a test failure.
int FreeLoopbackPort() {
  // Service "0" gives an address with port 0, which tells bind to let the kernel choose an unused
  // port.
  http_addrlist_t* list = httpAddrGetList("127.0.0.1", AF_INET, "0");
  int port = 0;
  if (list) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // The chosen port is known only after bind, so getsockname reads it back. It comes in network
    // byte order, hence ntohs. If either call fails, port stays 0.
    if (bind(fd, &list->addr.addr, static_cast<socklen_t>(httpAddrLength(&list->addr))) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
    close(fd);
    httpAddrFreeList(list);
  }
  return port;
}

namespace {

// The password for libcups's Basic authentication on this thread's
// requests: given once, so that a refusal ends the request.
struct Credentials {
  std::string password;
  // A new request gets a new Credentials with this flag false, so a refusal of one request does
  // not spoil the next.
  bool given = false;
};

// libcups asks again after a refused password; the null of the second call makes it give up
// instead of looping. The returned pointer is into the Credentials held by the RequestScope, so
// the scope must outlive the request.
const char* GivePassword(const char*, http_t*, const char*, const char*, void* data) {
  auto* credentials = static_cast<Credentials*>(data);
  if (credentials->given) return nullptr;
  credentials->given = true;
  return credentials->password.c_str();
}

// For the length of one request: the thread in the client's namespace, and
// libcups's user and password callback (both per thread) as the client's.
class RequestScope {
 public:
  RequestScope(const std::string& netns, const std::string& user, const std::string& password)
      : guard_(netns), credentials_{password, false} {
    // Without a user the thread's libcups settings stay as they are, and withCredentials_ stays
    // false so that the destructor leaves them alone too.
    if (user.empty()) return;
    // Copied into a string because cupsUser() points to libcups's per-thread storage, which
    // cupsSetUser overwrites on the next line.
    savedUser_ = cupsUser();
    cupsSetUser(user.c_str());
    cupsSetPasswordCB2(GivePassword, &credentials_);
    withCredentials_ = true;
  }
  ~RequestScope() {
    if (!withCredentials_) return;
    // The callback holds a pointer to credentials_, which dies with this object. Null puts
    // libcups's default callback back.
    cupsSetPasswordCB2(nullptr, nullptr);
    cupsSetUser(savedUser_.c_str());
  }
  // A copy would restore the user twice, and the callback's pointer would still lead to the first
  // object.
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  bool Entered() const { return guard_.Entered(); }

 private:
  // Declared first, so the namespace is entered before the other members exist and left after they
  // are gone.
  NamespaceGuard guard_;
  Credentials credentials_;
  std::string savedUser_;
  bool withCredentials_ = false;
};

// Chooses the IPP value type: {"finishings", nullptr, 4} becomes the enum 4, {"sides",
// "one-sided", 0} a keyword, and {"copies", nullptr, 2} the integer 2. The caller adds its
// operation attributes before this call, since that group comes first in an IPP message.
void AddJobAttributes(ipp_t* request, const std::vector<JobAttribute>& attributes,
                      ipp_tag_t group) {
  for (const JobAttribute& attribute : attributes) {
    // Tested before the keyword, because finishings values are enums in IPP and a plain integer
    // would have the wrong type.
    if (!std::strcmp(attribute.name, "finishings"))
      ippAddInteger(request, group, IPP_TAG_ENUM, "finishings", attribute.integer);
    else if (attribute.keyword)
      ippAddString(request, group, IPP_TAG_KEYWORD, attribute.name, nullptr, attribute.keyword);
    else
      ippAddInteger(request, group, IPP_TAG_INTEGER, attribute.name, attribute.integer);
  }
}

// Percent-encodes all but the unreserved characters, a space as %20 and not as a plus: {"name", "A
// b"}, {"x", "1&2"} becomes name=A%20b&x=1%262.
std::string FormEncode(const WebForm& form) {
  std::string body;
  char hex[4];
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    for (const std::string* part : {&name, &value}) {
      // Unsigned, since isalnum is undefined for negative values and a byte such as 0xC3 must
      // print as %C3, not as a sign-extended number.
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          body += static_cast<char>(c);
        } else {
          std::snprintf(hex, sizeof hex, "%%%02X", c);
          body += hex;
        }
      }
      // Compared by address, so the equals sign follows the name even when both strings are equal
      // or the value is empty.
      if (part == &name) body += '=';
    }
  }
  return body;
}

}  // namespace

AppClient::AppClient(std::string netns, std::string host, int port)
    : netns_(std::move(netns)), host_(std::move(host)), port_(port) {}

// The With... calls change a copy and leave this client as it was, so they can be chained:
// WithTls().WithCredentials(...) has both.
AppClient AppClient::WithTls() const {
  AppClient copy = *this;
  // TLS from the first byte, not an upgrade of a plain connection. Uri() reads the same field and
  // then writes ipps instead of ipp.
  copy.encryption_ = HTTP_ENCRYPTION_ALWAYS;
  return copy;
}

AppClient AppClient::WithCredentials(const std::string& user, const std::string& password) const {
  AppClient copy = *this;
  copy.user_ = user;
  copy.password_ = password;
  return copy;
}

AppClient AppClient::WithCookie(const std::string& cookie) const {
  AppClient copy = *this;
  copy.cookie_ = cookie;
  return copy;
}

std::string AppClient::PrinterUri(const std::string& printer) const {
  return Uri("/ipp/print/" + printer);
}

std::string AppClient::SystemUri() const {
  return Uri("/ipp/system");
}

std::string AppClient::Uri(const std::string& resource) const {
  char uri[1024];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri,
                  encryption_ == HTTP_ENCRYPTION_ALWAYS ? "ipps" : "ipp", nullptr, host_.c_str(),
                  port_, resource.c_str());
  return uri;
}

// Does not change the namespace itself; the sending methods call it inside a RequestScope. It
// gives up after 5000 milliseconds, and the caller closes the connection.
http_t* AppClient::Connect() const {
  http_t* http =
      httpConnect2(host_.c_str(), port_, nullptr, AF_UNSPEC, encryption_, 1, 5000, nullptr);
  if (http && !cookie_.empty()) httpSetCookie(http, cookie_.c_str());
  return http;
}

bool AppClient::AddPrinter(const std::string& printer, const std::string& driver,
                           const std::string& outputFolder) const {
  // The folder is there even if nothing is printed, so that PrintedJob can list it and return
  // empty bytes.
  fs::create_directories(outputFolder);
  return AddPrinterOn(printer, driver, "file://" + outputFolder);
}

bool AppClient::AddPrinterOn(const std::string& printer, const std::string& driver,
                             const std::string& device) const {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, SystemUri().c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr,
               "print");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr,
               driver.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr,
               device.c_str());
  // The new printer's name belongs to the printer group, so it comes after all the operation
  // attributes.
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, printer.c_str());
  return Succeeds(request, "/ipp/system");
}

int AppClient::Print(const std::string& printer, const std::vector<JobAttribute>& attributes,
                     const std::string& document, const char* format,
                     const char* jobName) const {
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  AddPrinterUri(request, printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  if (jobName) ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, jobName);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  AddJobAttributes(request, attributes, IPP_TAG_JOB);
  // Held until the method returns, so that a reconnection libcups makes to authenticate also
  // happens in the client's namespace with the client's user.
  RequestScope scope(netns_, user_, password_);
  http_t* http = scope.Entered() ? Connect() : nullptr;
  if (!http) {
    std::fprintf(stderr, "Print-Job on %s: no connection to port %d: %s\n", printer.c_str(), port_,
                 std::strerror(errno));
    // cupsDoFileRequest frees the request it is given; on this path it was never called, so the
    // request is freed here.
    ippDelete(request);
    return 0;
  }
  ipp_t* response =
      cupsDoFileRequest(http, request, ("/ipp/print/" + printer).c_str(), document.c_str());
  // A null response or a missing job-id falls through both calls to 0, which no real job has.
  const int job = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
  // An HTTP refusal brings no IPP response, so the text then comes from libcups. The message needs
  // the connection's HTTP status and so is printed before httpClose.
  if (!job)  // what a test that expected a job shows
    std::fprintf(stderr, "Print-Job on %s: %s (HTTP %d)\n", printer.c_str(),
                 response ? ippErrorString(ippGetStatusCode(response)) : cupsLastErrorString(),
                 static_cast<int>(httpGetStatus(http)));
  ippDelete(response);
  httpClose(http);
  return job;
}

int AppClient::CreateJobAndSend(const std::string& printer,
                                const std::vector<JobAttribute>& attributes,
                                const std::string& document, const char* format) const {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  AddPrinterUri(request, printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  AddJobAttributes(request, attributes, IPP_TAG_JOB);
  const std::string resource = "/ipp/print/" + printer;
  // One scope and one connection serve both the Create-Job and the Send-Document.
  RequestScope scope(netns_, user_, password_);
  http_t* http = scope.Entered() ? Connect() : nullptr;
  if (!http) {
    ippDelete(request);
    return 0;
  }
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  // The successful statuses run from 0 to IPP_STATUS_OK_CONFLICTING, which is 2. For a null
  // response ippGetStatusCode gives an error status, so job becomes 0.
  int job = ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING
                ? ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0)
                : 0;
  ippDelete(response);
  if (job > 0) {
    ipp_t* send = ippNewRequest(IPP_OP_SEND_DOCUMENT);
    AddPrinterUri(send, printer);
    ippAddInteger(send, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
    // Tells the server that no more documents follow, so it need not hold the job open for
    // another.
    ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", 1);
    ipp_t* sent = cupsDoFileRequest(http, send, resource.c_str(), document.c_str());
    // The server has already created the job at this point, but the caller gets 0 because its
    // document was not accepted.
    if (ippGetStatusCode(sent) > IPP_STATUS_OK_CONFLICTING) job = 0;
    ippDelete(sent);
  }
  httpClose(http);
  return job;
}

ipp_t* AppClient::PrinterAttributes(const std::string& printer,
                                    const std::vector<std::string>& requested) const {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  AddPrinterUri(request, printer);
  // These pointers lead into the strings of requested, which outlive the call that copies them
  // into the request.
  std::vector<const char*> names;
  for (const std::string& name : requested) names.push_back(name.c_str());
  // With no names the attribute is left out altogether, which in IPP asks for all attributes.
  if (!names.empty())
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(names.size()), nullptr, names.data());
  return Request(request, "/ipp/print/" + printer);
}

ipp_status_t AppClient::SetPrinterAttributes(const std::string& printer,
                                             const std::vector<JobAttribute>& attributes) const {
  ipp_t* request = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
  AddPrinterUri(request, printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  // The same type rules as for a job, but in the printer group, where Set-Printer-Attributes looks
  // for the new values.
  AddJobAttributes(request, attributes, IPP_TAG_PRINTER);
  ipp_t* response = Request(request, "/ipp/print/" + printer);
  // An HTTP refusal (403 and the like) has no IPP response; libcups maps it.
  const ipp_status_t status = response ? ippGetStatusCode(response) : cupsLastError();
  ippDelete(response);
  return status;
}

std::string AppClient::StateReasons(const std::string& printer) const {
  ipp_t* response = PrinterAttributes(printer, {"printer-state-reasons"});
  // Starts empty, so no response or no such attribute returns "". Longer text is cut to fit the
  // buffer.
  char text[1024] = "";
  if (ipp_attribute_t* attr = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD))
    ippAttributeString(attr, text, sizeof text);
  ippDelete(response);
  return text;
}

bool AppClient::Cancel(const std::string& printer, int job) const {
  ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
  AddPrinterUri(request, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  return Succeeds(request, "/ipp/print/" + printer);
}

// Polls on a new connection each time. A failed request reads as state 0 and is tried again. The
// deadline is checked between polls, so a slow request can overrun it, and a timeout of 0 returns
// 0 without asking.
int AppClient::WaitForJob(const std::string& printer, int job, int timeoutSeconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    AddPrinterUri(request, printer);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ipp_t* response = Request(request, "/ipp/print/" + printer);
    const int state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
    ippDelete(response);
    // The final states are the highest numbers: canceled 7, aborted 8, completed 9. Pending, held,
    // processing and stopped are 3 to 6.
    if (state >= IPP_JSTATE_CANCELED) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// The request is used up on both paths: freed here without a connection, otherwise by
// cupsDoRequest. The caller must not touch it afterwards.
ipp_t* AppClient::Request(ipp_t* request, const std::string& resource) const {
  RequestScope scope(netns_, user_, password_);
  http_t* http = scope.Entered() ? Connect() : nullptr;
  if (!http) {
    ippDelete(request);
    return nullptr;
  }
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  httpClose(http);
  return response;
}

// Call it right after ippNewRequest, which adds the charset and language: IPP wants the target URI
// directly behind those two.
void AppClient::AddPrinterUri(ipp_t* request, const std::string& printer) const {
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               PrinterUri(printer).c_str());
}

bool AppClient::Succeeds(ipp_t* request, const std::string& resource) const {
  ipp_t* response = Request(request, resource);
  // A null response, from a failed connection or an HTTP refusal, counts as failure.
  const bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
  ippDelete(response);
  return ok;
}

WebReply AppClient::Get(const std::string& resource) const {
  return Web(HTTP_STATE_GET, resource, "");
}

WebReply AppClient::Post(const std::string& resource, const WebForm& form) const {
  return Web(HTTP_STATE_POST, resource, FormEncode(form));
}

WebReply AppClient::PostFiles(const std::string& resource, const WebForm& form,
                              const std::vector<std::pair<std::string, std::string>>& files) const {
  // Names, values and file contents go into the body unescaped, so this text must not occur in
  // them, nor a quote in a name.
  const std::string boundary = "----halvorn-test-boundary-7f3a";
  std::string body;
  for (const auto& [name, value] : form)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  // The file name sent is what follows the last slash: /tmp/a.pwg gives a.pwg. Without a slash,
  // rfind gives npos, and npos + 1 wraps to 0, so the whole path is used.
  for (const auto& [name, path] : files)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"; filename=\"" + path.substr(path.rfind('/') + 1) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + ReadFile(path) + "\r\n";
  // The two closing dashes mark the end of the form. In the body the boundary has two dashes in
  // front, which the Content-Type header leaves out.
  body += "--" + boundary + "--\r\n";
  return Web(HTTP_STATE_POST, resource, body, "multipart/form-data; boundary=" + boundary);
}

// One request as a browser sends it, Basic credentials up front.
WebReply AppClient::Web(http_state_t method, const std::string& resource, const std::string& body,
                        const std::string& contentType) const {
  WebReply reply;
  // Empty user and password: the scope sets the namespace alone, since the credentials go into a
  // header below and libcups has no part in the login.
  RequestScope scope(netns_, "", "");
  http_t* http = scope.Entered() ? Connect() : nullptr;
  if (!http) return reply;
  httpClearFields(http);
  if (!user_.empty()) {
    const std::string pair = user_ + ":" + password_;
    // Base64 needs 4 characters per 3 bytes begun, and a final zero. Twice the size plus 8 covers
    // that: 10 bytes need 17 and get 28.
    std::vector<char> encoded(pair.size() * 2 + 8);
    httpEncode64_2(encoded.data(), static_cast<int>(encoded.size()), pair.data(),
                   static_cast<int>(pair.size()));
    httpSetField(http, HTTP_FIELD_AUTHORIZATION, (std::string("Basic ") + encoded.data()).c_str());
  }
  bool sent;
  if (method == HTTP_STATE_POST) {
    // The type and length go out with the headers that httpPost sends, so both are set before it.
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, contentType.c_str());
    httpSetLength(http, body.size());
    // A partly written body counts as not sent, and the reply keeps its HTTP_STATUS_ERROR.
    sent = httpPost(http, resource.c_str()) == 0 &&
           httpWrite2(http, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  } else {
    sent = httpGet(http, resource.c_str()) == 0;
  }
  if (sent) {
    http_status_t status;
    // httpUpdate returns HTTP_STATUS_CONTINUE while header lines are still coming; the loop ends
    // with the final status or an error.
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    reply.status = status;
    if (const char* cookie = httpGetCookie(http)) reply.setCookie = cookie;
    char buffer[8192];
    ssize_t got;
    // Ends at 0 for the end of the body or below 0 for an error. The length is passed to append,
    // so zero bytes in the body survive. The pages of error statuses are read too.
    while ((got = httpRead2(http, buffer, sizeof buffer)) > 0)
      reply.body.append(buffer, static_cast<size_t>(got));
  }
  httpClose(http);
  return reply;
}

// Finds the value by the exact text of the field, name directly before value. The marker is 22
// characters long, so one found at 100 has its value from 122 up to the next quote.
std::string FormSession(const std::string& page) {
  const std::string marker = "name=\"session\" value=\"";
  const size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return page.substr(from, page.find('"', from) - from);
}

// A server that does not come up leaves running_ false, so a test asks Running() before it relies
// on the server. local_ has port 0 until the loop finds one.
PrinterApp::PrinterApp(const std::string& folder, const std::vector<std::string>& options,
                       const AppPlace& place, const std::string& program)
    : folder_(folder),
      program_(program.empty() ? PRINTER_APP_PATH : program),
      place_(place),
      local_(place.netns, "127.0.0.1", 0) {
  // The process id separates test processes running at once, the count the servers within one: the
  // second server of process 4711 gets a name ending in -4711-2.
  static int count = 0;
  name_ = "halvorn-app-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
  fs::create_directories(folder_ + "/spool");
  // A port free in the namespace the application listens in; another test
  // may take it before the application does, and then the application
  // ends at once: a new port, a few times.
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    // If the namespace cannot be entered no attempt can work, so the constructor returns with
    // nothing started.
    if (!RunInNamespace(place_.netns, [&] { port_ = FreeLoopbackPort(); })) return;
    // A client keeps the port it was made with, so a new one is needed for each port tried.
    local_ = AppClient(place_.netns, "127.0.0.1", port_);
    std::vector<std::string> argv = {name_, "server", "-o", "server-port=" + std::to_string(port_)};
    if (!place_.everyAddress) argv.insert(argv.end(), {"-o", "listen-hostname=127.0.0.1"});
    argv.insert(argv.end(), {"-o", "spool-directory=" + folder_ + "/spool", "-o",
                             "log-file=" + folder_ + "/log", "-o", "log-level=debug",
                             "-o", "log-max-size=0",
                             // Else PAPPL keeps its state in a system folder.
                             "-o", "state-file=" + folder_ + "/state"});
    for (const std::string& option : options) {
      argv.push_back("-o");
      argv.push_back(option);
    }
    // Kept for Restart, which launches with the same port, folders and options.
    argv_ = argv;
    // Three outcomes: running_ is true and the loop ends; pid_ is not positive because the server
    // ended or did not start, and another port is tried; or it lives but does not answer.
    Launch();
    if (pid_ > 0 && !running_) break;  // started but never answered: no retry
  }
}

void PrinterApp::Launch() {
  running_ = false;
  std::vector<std::string> environment = {"TMPDIR=" + folder_};
  environment.insert(environment.end(), place_.environment.begin(), place_.environment.end());
  // The child inherits the namespace of the thread that starts it, so the start itself happens
  // inside.
  RunInNamespace(place_.netns,
                 [&] { pid_ = StartServer(program_, argv_, environment, folder_ + "/console"); });
  // Answering, and ours: a server that could not listen has ended, and
  // whatever answers on its port is another test's.
  const auto ended = [this] {
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the server still runs, and its pid once it has ended
    // and is reaped.
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    CheckEnd(status);
    // A reaped pid may be given to another process, so it is forgotten before anything can signal
    // it.
    pid_ = -1;
    return true;
  };
  // Up to 100 tries with 100 milliseconds before each: about 10 seconds, plus the time spent
  // connecting.
  for (int attempt = 0; pid_ > 0 && attempt < 100 && !running_; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ended()) return;
    RequestScope scope(place_.netns, "", "");
    if (http_t* http = scope.Entered() ? local_.Connect() : nullptr) {
      httpClose(http);
      // Asked again after connecting: if this server lost the port to another test's, that one
      // accepted the connection while this one was ending, and running_ must stay false.
      running_ = !ended();
    }
  }
}

// A server that died of anything but the test's own SIGTERM or SIGKILL
// crashed, whatever the test was looking at.
void PrinterApp::CheckEnd(int status) const {
  // A status of -1 means that none is known. A server that exited by itself, with whatever code,
  // is not a crash here.
  if (status == -1 || !WIFSIGNALED(status)) return;
  const int signalNumber = WTERMSIG(status);
  if (signalNumber == SIGTERM || signalNumber == SIGKILL) return;
  // ADD_FAILURE does not stop the test, so this also works from the destructor. The log goes with
  // it, since the test's folder may be gone later.
  ADD_FAILURE() << "the application died of " << strsignal(signalNumber) << "\n" << Log();
}

bool PrinterApp::Restart(int signalNumber) {
  // After End there is no process to signal, and Restart goes straight to the launch; the signal
  // number then does not matter.
  if (pid_ > 0) {
    kill(pid_, signalNumber);
    int status = -1;
    bool reaped = false;
    // Up to 200 waits of 50 milliseconds, about 10 seconds, for the server to finish by itself.
    for (int attempt = 0; attempt < 200 && !reaped; ++attempt) {
      reaped = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reaped) status = StopServer(pid_);  // kills what did not stop
    CheckEnd(status);
  }
  Launch();
  return running_;
}

int PrinterApp::End(int signalNumber, int timeoutSeconds) {
  // Nothing is running, so there is no status to give.
  if (pid_ <= 0) return -1;
  kill(pid_, signalNumber);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      StopServer(pid_);
      // The wait status of the forced stop is dropped, so the caller sees -1 for the timeout and
      // CheckEnd reports nothing.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cleared once the server is reaped, so that Restart does not signal or wait for that pid again.
  pid_ = -1;
  running_ = false;
  CheckEnd(status);
  return status;
}

PrinterApp::~PrinterApp() {
  // A crash that the test itself did not notice is still reported here, at the latest.
  CheckEnd(StopServer(pid_));
  // Its local socket, wherever PAPPL put it for this user.
  std::error_code ignored;
  // The form with an error code does not throw when the socket is not in this folder, and an
  // exception from a destructor would end the test program.
  fs::remove("/run/" + name_ + ".sock", ignored);
  fs::remove("/var/run/" + name_ + ".sock", ignored);
}

// The server's log, and what it wrote to its console (a sanitizer's report,
// a crash) when it wrote anything there.
std::string PrinterApp::Log() const {
  const std::string console = Console();
  return ReadFile(folder_ + "/log") + (console.empty() ? "" : "--- console ---\n" + console);
}

std::string PrinterApp::Console() const { return ReadFile(folder_ + "/console"); }

// The server must have been started with everyAddress for an address other than loopback to
// answer, since otherwise it listens on 127.0.0.1.
AppClient PrinterApp::ClientIn(const std::string& netns, const std::string& serverAddress) const {
  return AppClient(netns, serverAddress, port_);
}

// Returns the first entry the listing gives, in no fixed order, so the folder should hold one
// file. Wait for the job to finish first, or the file may be missing or incomplete. An empty
// folder gives empty bytes; a missing one throws.
Bytes PrintedJob(const std::string& outputFolder) {
  for (const auto& entry : fs::directory_iterator(outputFolder)) {
    const std::string text = ReadFile(entry.path().string());
    return Bytes(text.begin(), text.end());
  }
  return {};
}
