// Who may do what: the till's policy, decided once per request from the
// client's address and credentials, before a job exists.
//
//   from loopback             everything, as a local user expects
//   from the network          printing, and cancelling one's own jobs;
//                             no cash drawer and no raw commands, and a
//                             printer default of "open the drawer" is
//                             turned off for the job
//   a listed address          also the drawer and raw jobs (POS tablets
//   (drawer-hosts)            that cannot authenticate)
//   a user in drawer-group    also the drawer and raw jobs
//   a user in admin-group     also the settings (web forms and IPP)
//
// Every web form goes through papplClientHTMLAuthorize, which asks the
// policy below (a web request with no IPP request is a settings form): a
// page of the application's own that changes something calls it before it
// reads its form. PAPPL's printer home page does not, so it is put behind
// one (web_pages.cpp).
//
// Credentials are asked for only over TLS: a request over plain HTTP from
// the network that needs them is answered 426 Upgrade Required, so they
// never travel in the clear. One that needs none (printing) is taken as it
// comes, as cupsd takes it.
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "printerapp/printerapp.h"

namespace {

struct AddressRange {
  int family = AF_INET;
  unsigned char bytes[16] = {};
  int prefixBits = 0;
};

struct TillPolicy {
  std::string adminGroup = "lpadmin";
  std::string drawerGroup = "lpadmin";
  std::string pamService = "halvorn-printer-app";
  std::vector<AddressRange> drawerHosts;
};

TillPolicy Policy;

// "192.0.2.7", "192.0.2.0/24", "2001:db8::/32"; false for anything else.
bool ParseRange(std::string text, AddressRange& range) {
  const size_t slash = text.find('/');
  int prefix = -1;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = std::atoi(bits.c_str());
    text.resize(slash);
  }
  if (inet_pton(AF_INET, text.c_str(), range.bytes) == 1) {
    range.family = AF_INET;
    range.prefixBits = prefix < 0 ? 32 : prefix;
    return range.prefixBits <= 32;
  }
  if (inet_pton(AF_INET6, text.c_str(), range.bytes) == 1) {
    range.family = AF_INET6;
    range.prefixBits = prefix < 0 ? 128 : prefix;
    return range.prefixBits <= 128;
  }
  return false;
}

bool InRange(const AddressRange& range, const unsigned char* bytes, int family) {
  if (family != range.family) return false;
  int bits = range.prefixBits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((bytes[i] & mask) != (range.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsListedHost(const http_addr_t* address) {
  if (!address) return false;
  const int family = httpAddrFamily(const_cast<http_addr_t*>(address));
  unsigned char bytes[16] = {};
  int asFamily = family;
  if (family == AF_INET) {
    std::memcpy(bytes, &address->ipv4.sin_addr, 4);
  } else if (family == AF_INET6) {
    const unsigned char* v6 = reinterpret_cast<const unsigned char*>(&address->ipv6.sin6_addr);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!std::memcmp(v6, kMapped, sizeof kMapped)) {
      std::memcpy(bytes, v6 + 12, 4);
      asFamily = AF_INET;
    } else {
      std::memcpy(bytes, v6, 16);
    }
  } else {
    return false;
  }
  for (const AddressRange& range : Policy.drawerHosts)
    if (InRange(range, bytes, asFamily)) return true;
  return false;
}

// The PAM conversation: the password for every prompt that hides its answer.
int AnswerWithPassword(int count, const pam_message** messages, pam_response** responses,
                       void* password) {
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count),
                                                         sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i)
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      answers[i].resp = strdup(static_cast<const char*>(password));
  *responses = answers;
  return PAM_SUCCESS;
}

bool PamAccepts(const std::string& user, const std::string& password) {
  pam_conv conversation{AnswerWithPassword, const_cast<char*>(password.c_str())};
  pam_handle_t* handle = nullptr;
  if (pam_start(Policy.pamService.c_str(), user.c_str(), &conversation, &handle) != PAM_SUCCESS)
    return false;
  int status = pam_authenticate(handle, PAM_SILENT);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT);
  pam_end(handle, status);
  return status == PAM_SUCCESS;
}

bool InGroup(const std::string& user, const std::string& groupName) {
  if (groupName.empty()) return false;
  passwd entry{}, *found = nullptr;
  char buffer[16384];
  if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
  group entryGroup{}, *foundGroup = nullptr;
  char groupBuffer[16384];
  if (getgrnam_r(groupName.c_str(), &entryGroup, groupBuffer, sizeof groupBuffer, &foundGroup) != 0 ||
      !foundGroup)
    return false;
  if (found->pw_gid == foundGroup->gr_gid) return true;
  gid_t groups[256];
  int count = static_cast<int>(std::size(groups));
  if (getgrouplist(user.c_str(), found->pw_gid, groups, &count) < 0) return false;
  for (int i = 0; i < count; ++i)
    if (groups[i] == foundGroup->gr_gid) return true;
  return false;
}

enum class Credentials { kNone, kRejected, kAccepted };

// Basic credentials checked with PAM; the user name set on the client.
Credentials CheckCredentials(pappl_client_t* client, std::string& user) {
  const char* field = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
  if (!field || std::strncmp(field, "Basic ", 6) != 0) return Credentials::kNone;
  char decoded[1024];
  int length = sizeof decoded - 1;
  httpDecode64_2(decoded, &length, field + 6);
  decoded[std::max(0, std::min(length, static_cast<int>(sizeof decoded) - 1))] = '\0';
  char* colon = std::strchr(decoded, ':');
  if (!colon) return Credentials::kRejected;
  *colon = '\0';
  user = decoded;
  const bool accepted = PamAccepts(user, colon + 1);
  explicit_bzero(decoded, sizeof decoded);
  if (!accepted) {
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Credentials of \"%s\" refused.", user.c_str());
    return Credentials::kRejected;
  }
  papplClientSetUsername(client, user.c_str());
  return Credentials::kAccepted;
}

// CONTINUE when the client is in the group, else what the client must hear:
// 426 to come back over TLS, 401 to ask for credentials, 403 when they are
// good but not enough.
http_status_t RequireGroup(pappl_client_t* client, const std::string& group) {
  if (!httpIsEncrypted(papplClientGetHTTP(client))) return HTTP_STATUS_UPGRADE_REQUIRED;
  std::string user;
  switch (CheckCredentials(client, user)) {
    case Credentials::kNone:
    case Credentials::kRejected:
      return HTTP_STATUS_UNAUTHORIZED;
    case Credentials::kAccepted:
      break;
  }
  if (InGroup(user, group)) return HTTP_STATUS_CONTINUE;
  papplLogClient(client, PAPPL_LOGLEVEL_WARN, "\"%s\" is not in group \"%s\".", user.c_str(),
                 group.c_str());
  return HTTP_STATUS_FORBIDDEN;
}

bool IsPrintOperation(ipp_op_t op) {
  switch (op) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_GET_JOBS:
    case IPP_OP_GET_JOB_ATTRIBUTES:
    case IPP_OP_CLOSE_JOB:
    case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
    case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
    case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES:
    case IPP_OP_GET_SUBSCRIPTIONS:
    case IPP_OP_RENEW_SUBSCRIPTION:
    case IPP_OP_CANCEL_SUBSCRIPTION:
    case IPP_OP_GET_NOTIFICATIONS:
      return true;
    default:
      return false;
  }
}

// Operations on a job that its owner may do, by requesting-user-name as in
// CUPS's default policy.
bool IsOwnerOperation(ipp_op_t op) {
  return op == IPP_OP_CANCEL_JOB || op == IPP_OP_HOLD_JOB || op == IPP_OP_RELEASE_JOB ||
         op == IPP_OP_CANCEL_MY_JOBS || op == IPP_OP_CLOSE_JOB;
}

// Reads what is left of a request (its document) and drops it.
void DropDocument(http_t* http) {
  char buffer[8192];
  while (httpGetState(http) == HTTP_STATE_POST_RECV && httpRead2(http, buffer, sizeof buffer) > 0) {
  }
}

// PAPPL 1.3.1 takes any document-format and aborts the job later. The
// answer here is document-format-not-supported; the document is read and
// dropped, so that PAPPL, finding none, makes no job, and its own answer
// (bad-request) ranks below ours. Its status-message then says "No file",
// so ours goes in detailed-status-message.
void RefuseDocumentFormat(pappl_client_t* client, ipp_t* request, const char* format) {
  papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Document format \"%s\" is not supported.", format);
  papplClientRespondIPP(client, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED,
                        "Document format \"%s\" is not supported.", format);
  ipp_t* response = papplClientGetResponse(client);
  ippAddStringf(response, IPP_TAG_OPERATION, IPP_TAG_TEXT, "detailed-status-message", nullptr,
                "The printer does not print documents of type %s.", format);
  ipp_attribute_t* reported =
      ippCopyAttribute(response, ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE), 0);
  ippSetGroupTag(response, &reported, IPP_TAG_UNSUPPORTED_GROUP);
  DropDocument(papplClientGetHTTP(client));
}

bool AsksForDrawer(ipp_t* request) {
  ipp_attribute_t* attr = ippFindAttribute(request, kDrawerAttr, IPP_TAG_ZERO);
  const char* value = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return attr && !(value && !std::strcmp(value, "none"));
}

bool SendsRawCommands(ipp_t* request) {
  const char* format =
      ippGetString(ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE), 0, nullptr);
  return format && !strcasecmp(format, kRawFormat);
}

// Whether avahi-daemon answers. PAPPL 1.3.1 lists network devices with a
// DNS-SD browser that it makes even when it has no connection to Avahi, and
// Avahi then aborts the process; so the pages and the operation that list
// devices wait until Avahi is there. Once it has answered, PAPPL keeps its
// own connection, so the answer is kept too.
bool DnsSdAvailable() {
  static std::atomic<bool> available{false};
  if (available) return true;
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return false;
  int error = 0;
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                         [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
  if (client) {
    available = true;
    avahi_client_free(client);
  }
  avahi_simple_poll_free(poll);
  return available;
}

bool ListsDevices(pappl_client_t* client, ipp_t* request) {
  if (request) return ippGetOperation(request) == IPP_OP_PAPPL_FIND_DEVICES;
  const char* uri = papplClientGetURI(client);
  return uri && !std::strcmp(uri, "/addprinter");
}

http_status_t Decide(pappl_client_t* client) {
  http_t* http = papplClientGetHTTP(client);
  const bool loopback = httpAddrLocalhost(httpGetAddress(http));
  ipp_t* request = papplClientGetRequest(client);
  if (ListsDevices(client, request) && !DnsSdAvailable()) {
    papplLogClient(client, PAPPL_LOGLEVEL_ERROR,
                   "Listing devices needs avahi-daemon, which is not running.");
    return HTTP_STATUS_SERVICE_UNAVAILABLE;
  }
  if (!request) {
    // A web form: the settings.
    return loopback ? HTTP_STATUS_CONTINUE : RequireGroup(client, Policy.adminGroup);
  }
  const ipp_op_t op = ippGetOperation(request);
  const bool createsOrFeedsJob =
      op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB || op == IPP_OP_SEND_DOCUMENT;
  if (createsOrFeedsJob) {
    // PAPPL 1.3.1 takes any document-format and aborts the job later.
    const char* format =
        ippGetString(ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE), 0, nullptr);
    if (op != IPP_OP_CREATE_JOB && !IsPrintableFormat(format)) {
      RefuseDocumentFormat(client, request, format);
      return HTTP_STATUS_CONTINUE;
    }
    ScreenJobRequest(client, request);
    if (!loopback && !IsListedHost(httpGetAddress(http))) {
      if (AsksForDrawer(request) || SendsRawCommands(request)) {
        const http_status_t status = RequireGroup(client, Policy.drawerGroup);
        if (status != HTTP_STATUS_CONTINUE) {
          papplLogClient(client, PAPPL_LOGLEVEL_WARN,
                         "%s refused: the cash drawer and raw commands need a trusted client.",
                         ippOpString(op));
          return status;
        }
      } else if (op != IPP_OP_SEND_DOCUMENT) {
        // The printer's own default may open the drawer; not for this job.
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, kDrawerAttr, nullptr, "none");
      }
    }
    HoldForTheQueue(request);
    return HTTP_STATUS_CONTINUE;
  }
  if (loopback || IsPrintOperation(op)) return HTTP_STATUS_CONTINUE;
  if (IsOwnerOperation(op)) {
    pappl_job_t* job = papplClientGetJob(client);
    const char* owner = job ? papplJobGetUsername(job) : nullptr;
    const char* requester = ippGetString(
        ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
    if (owner && requester && !std::strcmp(owner, requester)) return HTTP_STATUS_CONTINUE;
  }
  return RequireGroup(client, Policy.adminGroup);
}

// PAPPL 1.3.1's Set-Printer-Attributes answers successful-ok for a
// printer-location and hands the value to its geo-location setter, so the
// location stays as it was: the location is set here, and taken out of the
// request that PAPPL then acts on.
void SetLocationFromRequest(pappl_client_t* client, ipp_t* request) {
  pappl_printer_t* printer = papplClientGetPrinter(client);
  ipp_attribute_t* location = ippFindAttribute(request, "printer-location", IPP_TAG_ZERO);
  if (!printer || !location || ippGetGroupTag(location) != IPP_TAG_PRINTER) return;
  const char* value = ippGetString(location, 0, nullptr);
  const ipp_tag_t tag = ippGetValueTag(location);
  // As PAPPL checks it: one text value of at most 127 octets.
  if (ippGetCount(location) != 1 || (tag != IPP_TAG_TEXT && tag != IPP_TAG_TEXTLANG) || !value ||
      std::strlen(value) > 127)
    return;
  papplPrinterSetLocation(printer, *value ? value : nullptr);
  ippDeleteAttribute(request, location);
}

// PAPPL 1.3.1 answers a refused IPP request, and then, while the request's
// document is still unread, answers it a second time on the same
// connection, which the client reads as garbage: so the document is read
// and dropped first.
http_status_t Authorize(pappl_client_t* client, const char*, gid_t, void*) {
  const http_status_t status = Decide(client);
  http_t* http = papplClientGetHTTP(client);
  ipp_t* request = papplClientGetRequest(client);
  if (status != HTTP_STATUS_CONTINUE && request) DropDocument(http);
  if (status == HTTP_STATUS_CONTINUE && request &&
      ippGetOperation(request) == IPP_OP_SET_PRINTER_ATTRIBUTES)
    SetLocationFromRequest(client, request);
  return status;
}

}  // namespace

http_status_t DecideRights(pappl_client_t* client) {
  // The local socket is the machine's own users, as for PAPPL.
  if (httpAddrFamily(httpGetAddress(papplClientGetHTTP(client))) == AF_LOCAL)
    return HTTP_STATUS_CONTINUE;
  return Authorize(client, nullptr, 0, nullptr);
}

bool SetUpTillPolicy(pappl_system_t* system, int numOptions, cups_option_t* options) {
  auto option = [&](const char* name) { return cupsGetOption(name, numOptions, options); };
  if (const char* group = option("admin-group")) Policy.adminGroup = group;
  Policy.drawerGroup = option("drawer-group") ? option("drawer-group") : Policy.adminGroup;
  if (const char* service = option("auth-service")) Policy.pamService = service;
  if (const char* hosts = option("drawer-hosts")) {
    std::string list = hosts;
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      const std::string item = list.substr(start, end - start);
      AddressRange range;
      if (!item.empty() && !ParseRange(item, range)) {
        papplLog(system, PAPPL_LOGLEVEL_FATAL, "drawer-hosts: \"%s\" is not an address.",
                 item.c_str());
        return false;
      }
      if (!item.empty()) Policy.drawerHosts.push_back(range);
      start = end + 1;
    }
  }
  papplSystemSetAuthCallback(system, "Basic", Authorize, nullptr);
  return true;
}
