// The printers' DNS-SD advertising, done by the application with Avahi
// rather than by PAPPL: a thread looks at the printers every second and
// brings Avahi's records in line with them (a new printer is announced, a
// deleted one withdrawn, a changed TXT value updated in place), and a name
// taken by another host on the network is given up for Avahi's alternative,
// which is kept, beside the state, for the next start.
//
// PAPPL 1.3.1 is kept out of it: it announces only the printers that exist
// when the server starts, withdraws every record and announces it again for
// any change, and on a name clash its Avahi callback waits for the system's
// lock while the main loop holds that lock and waits for Avahi's, so the
// server hangs. Its own names are therefore cleared (so it registers
// nothing), and a name given on its web page is taken over here.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/printerapp.h"

namespace {

// What one printer is to be advertised as, read from its IPP attributes so
// that every TXT key says what a client will be told over IPP.
struct Advert {
  int id = 0;
  std::string webPath;           // "/NAME", its web page's folder
  std::vector<std::string> txt;  // "key=value", for _ipp._tcp and _ipps._tcp
  std::string fingerprint;       // what it was read with: host and location
};

// What is registered with Avahi for one printer.
struct Registration {
  std::string name;              // the service name in use
  std::vector<std::string> txt;  // the TXT it was registered or updated with
  std::string fingerprint;       // the advert's
  std::string webPath;
  AvahiEntryGroup* group = nullptr;
  bool collided = false;  // set by Avahi's callback
  bool refused = false;   // Avahi refused this name and TXT: not tried again
};

struct Advertiser {
  pappl_system_t* system = nullptr;
  std::string listenHost;
  std::string namesFile;  // "" when there is no state file
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  // The service names by printer id, as saved; guarded by namesMutex.
  std::mutex namesMutex;
  std::map<int, std::string> names;
  // Guarded by Avahi's poll lock, which its callbacks run under.
  std::map<int, Registration> registrations;
  bool clientRunning = false;
};

Advertiser State;

// The saved names: one "ID<TAB>NAME" line a printer.
void LoadNames() {
  if (State.namesFile.empty()) return;
  FILE* file = std::fopen(State.namesFile.c_str(), "r");
  if (!file) return;
  char line[512];
  while (std::fgets(line, sizeof line, file)) {
    char* tab = std::strchr(line, '\t');
    if (!tab) continue;
    *tab = '\0';
    std::string name = tab + 1;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    const int id = std::atoi(line);
    if (id > 0 && !name.empty()) State.names[id] = name;
  }
  std::fclose(file);
}

// Written to a new file and renamed, as the state is, so that a crash leaves
// the last good list.
void SaveNames() {
  if (State.namesFile.empty()) return;
  const std::string fresh = State.namesFile + ".new";
  FILE* file = std::fopen(fresh.c_str(), "w");
  if (!file) return;
  for (const auto& [id, name] : State.names) std::fprintf(file, "%d\t%s\n", id, name.c_str());
  const bool written = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  if (std::fclose(file) == 0 && written) std::rename(fresh.c_str(), State.namesFile.c_str());
}

// The service name of a printer: the saved one, else the one PAPPL had for
// it (its own name), which is then cleared in PAPPL. A name PAPPL has that is
// not the printer's own was set on PAPPL's web page, and replaces the saved one.
std::string TakeName(pappl_printer_t* printer) {
  char pappl[256] = "";
  const bool papplHasOne = papplPrinterGetDNSSDName(printer, pappl, sizeof pappl) && pappl[0];
  const char* own = papplPrinterGetName(printer);
  const int id = papplPrinterGetID(printer);
  std::lock_guard<std::mutex> lock(State.namesMutex);
  auto known = State.names.find(id);
  if (papplHasOne) {
    papplPrinterSetDNSSDName(printer, nullptr);
    if (known == State.names.end() ||
        ((!own || std::strcmp(pappl, own)) && known->second != pappl)) {
      State.names[id] = pappl;
      SaveNames();
    }
  }
  known = State.names.find(id);
  return known == State.names.end() ? std::string() : known->second;
}

struct PrinterList {
  std::vector<std::pair<int, std::string>> printers;  // id, service name
};

void ListPrinter(pappl_printer_t* printer, void* data) {
  static_cast<PrinterList*>(data)->printers.emplace_back(papplPrinterGetID(printer), "");
}

// Gives up on a reply that is late: a busy server must not stall the adverts.
int GiveUp(http_t*, void*) {
  return 0;
}

std::string Joined(ipp_attribute_t* attr, bool (*keep)(const char*) = nullptr) {
  std::string text;
  for (int i = 0; i < ippGetCount(attr); ++i) {
    const char* value = ippGetString(attr, i, nullptr);
    if (!value || (keep && !keep(value))) continue;
    if (!text.empty()) text += ",";
    text += value;
  }
  return text;
}

// The formats any client may send: not the spooled raster, a name for the
// application's own use, nor the printer's commands, which only trusted
// clients may send, nor application/octet-stream (as PAPPL leaves it out).
bool IsFormatForEveryone(const char* format) {
  return strcasecmp(format, kSpooledRasterFormat) && strcasecmp(format, kRawFormat) &&
         strcasecmp(format, "application/octet-stream");
}

// DNS-SD's legacy PaperMax key from the widest medium, in hundredths of a mm.
const char* PaperMax(ipp_attribute_t* sizes) {
  int widest = 0;
  for (int i = 0; i < ippGetCount(sizes); ++i) {
    ipp_t* size = ippGetCollection(sizes, i);
    ipp_attribute_t* x = ippFindAttribute(size, "x-dimension", IPP_TAG_ZERO);
    int width = 0;
    if (ippGetValueTag(x) == IPP_TAG_INTEGER) width = ippGetInteger(x, 0);
    if (ippGetValueTag(x) == IPP_TAG_RANGE) ippGetRange(x, 0, &width);
    widest = std::max(widest, width);
  }
  if (widest < 21000) return "<legal-A4";
  if (widest < 29700) return "legal-A4";
  if (widest < 42000) return "tabloid-A3";
  if (widest < 59400) return "isoC-A2";
  return ">isoC-A2";
}

// A printer's advert from its Get-Printer-Attributes, asked of the server
// over loopback as any client asks; false when it did not answer.
bool ReadAdvert(http_t* http, const std::string& host, int id, Advert& advert) {
  pappl_printer_t* printer = papplSystemFindPrinter(State.system, nullptr, id, nullptr);
  // The web pages are at "/NAME", IPP at "/ipp/print/NAME".
  char webPath[256];
  if (!printer || !papplPrinterGetPath(printer, nullptr, webPath, sizeof webPath)) return false;
  const std::string ippPath = std::string("/ipp/print") + webPath;
  const char* path = ippPath.c_str();
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  char uri[1024];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                  papplSystemGetHostPort(State.system), path);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  static const char* const kAsked[] = {
      "printer-make-and-model", "printer-location", "document-format-supported",
      "printer-kind",           "printer-uuid",     "urf-supported",
      "color-supported",        "sides-supported",  "media-size-supported"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAsked)), nullptr, kAsked);
  ipp_t* response = cupsDoRequest(http, request, path);
  if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(response);
    return false;
  }
  auto text = [&](const char* name) {
    const char* value = ippGetString(ippFindAttribute(response, name, IPP_TAG_ZERO), 0, nullptr);
    return std::string(value ? value : "");
  };
  const std::string model = text("printer-make-and-model");
  const std::string uuid = text("printer-uuid");
  const std::string kind = Joined(ippFindAttribute(response, "printer-kind", IPP_TAG_KEYWORD));
  const std::string urf = Joined(ippFindAttribute(response, "urf-supported", IPP_TAG_KEYWORD));
  bool duplex = false;
  ipp_attribute_t* sides = ippFindAttribute(response, "sides-supported", IPP_TAG_KEYWORD);
  for (int i = 0; i < ippGetCount(sides); ++i)
    duplex = duplex || !std::strcmp(ippGetString(sides, i, nullptr), "two-sided-long-edge");
  char adminUrl[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, adminUrl, sizeof adminUrl, "http", nullptr, host.c_str(),
                   papplSystemGetHostPort(State.system), "%s/", webPath);
  advert.id = id;
  advert.webPath = webPath;
  advert.txt = {
      "rp=" + std::string(path + 1), "ty=" + model, "adminurl=" + std::string(adminUrl),
      "note=" + text("printer-location"),
      "pdl=" + Joined(ippFindAttribute(response, "document-format-supported", IPP_TAG_MIMETYPE),
                      IsFormatForEveryone)};
  if (!kind.empty()) advert.txt.push_back("kind=" + kind);
  if (uuid.compare(0, 9, "urn:uuid:") == 0) advert.txt.push_back("UUID=" + uuid.substr(9));
  if (!urf.empty()) advert.txt.push_back("URF=" + urf);
  const bool color =
      ippGetBoolean(ippFindAttribute(response, "color-supported", IPP_TAG_BOOLEAN), 0);
  advert.txt.insert(
      advert.txt.end(),
      {"TLS=1.2", std::string("Color=") + (color ? "T" : "F"),
       std::string("Duplex=") + (duplex ? "T" : "F"), "txtvers=1", "qtotal=1", "priority=0",
       "product=(" + model + ")", "Fax=F",
       std::string("PaperMax=") +
           PaperMax(ippFindAttribute(response, "media-size-supported", IPP_TAG_BEGIN_COLLECTION)),
       "Scan=F"});
  ippDelete(response);
  return true;
}

struct StringList {
  AvahiStringList* list = nullptr;
  explicit StringList(const std::vector<std::string>& items) {
    for (auto item = items.rbegin(); item != items.rend(); ++item)
      list = avahi_string_list_add(list, item->c_str());
  }
  ~StringList() { avahi_string_list_free(list); }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
};

// Called by Avahi, under its lock: only marks the clash, which the next
// round resolves (no lock of PAPPL's is taken here).
void OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void*) {
  if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
  for (auto& [id, registration] : State.registrations)
    if (registration.group == group) registration.collided = true;
}

// Called by Avahi, under its lock. Out of the running state the records are
// gone from the daemon (it went away, or renames the host): the groups are
// dropped and made again once it runs.
void OnClientState(AvahiClient*, AvahiClientState state, void*) {
  State.clientRunning = state == AVAHI_CLIENT_S_RUNNING;
  if (state == AVAHI_CLIENT_S_RUNNING) return;
  for (auto& [id, registration] : State.registrations) {
    if (registration.group) avahi_entry_group_free(registration.group);
    registration.group = nullptr;
    registration.txt.clear();
  }
}

// The printer's services, all under one name: IPP and IPPS with the
// sub-types the server is made with (_print, _universal), the web page, and
// an LPD name with no port, as printers hold it so that no other printer
// takes the name. Avahi's own host name is the host.
bool AddServices(Registration& registration) {
  StringList txt(registration.txt);
  const uint16_t port = static_cast<uint16_t>(papplSystemGetHostPort(State.system));
  const char* name = registration.name.c_str();
  AvahiEntryGroup* group = registration.group;
  const auto flags = static_cast<AvahiPublishFlags>(0);
  int error =
      avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, flags, name,
                                           "_printer._tcp", nullptr, nullptr, 0, nullptr);
  for (const char* type : {"_ipp._tcp", "_ipps._tcp"}) {
    if (error >= 0)
      error =
          avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, flags,
                                               name, type, nullptr, nullptr, port, txt.list);
    for (const char* subtype : {"_print", "_universal"}) {
      const std::string full = std::string(subtype) + "._sub." + type;
      if (error >= 0)
        error = avahi_entry_group_add_service_subtype(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      flags, name, type, nullptr, full.c_str());
    }
  }
  StringList path({"path=" + registration.webPath + "/"});
  if (error >= 0)
    error =
        avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, flags,
                                             name, "_http._tcp", nullptr, nullptr, port, path.list);
  if (error >= 0)
    error = avahi_entry_group_add_service_subtype(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, flags,
                                                  name, "_http._tcp", nullptr,
                                                  "_printer._sub._http._tcp");
  if (error >= 0) error = avahi_entry_group_commit(group);
  if (error == AVAHI_ERR_COLLISION) registration.collided = true;
  if (error < 0 && error != AVAHI_ERR_COLLISION)
    papplLog(State.system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: unable to advertise \"%s\": %s", name,
             avahi_strerror(error));
  return error >= 0;
}

// The printer's TXT changed: updated in place, so that clients never see it
// go (Avahi announces the new record over the old one).
void UpdateTxt(Registration& registration) {
  StringList txt(registration.txt);
  for (const char* type : {"_ipp._tcp", "_ipps._tcp"})
    avahi_entry_group_update_service_txt_strlst(
        registration.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        registration.name.c_str(), type, nullptr, txt.list);
}

// A DNS-SD service name is at most 63 bytes: a longer printer name is cut
// there, at the start of a UTF-8 character.
std::string ServiceName(std::string name) {
  if (name.size() <= 63) return name;
  size_t end = 63;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

// Brings Avahi in line with the adverts; under Avahi's lock.
void Reconcile(const std::vector<std::pair<Advert, std::string>>& adverts) {
  std::map<int, const std::pair<Advert, std::string>*> wanted;
  for (const auto& item : adverts) wanted[item.first.id] = &item;
  for (auto it = State.registrations.begin(); it != State.registrations.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second.group) avahi_entry_group_free(it->second.group);  // withdrawn (goodbye)
    it = State.registrations.erase(it);
  }
  if (!State.clientRunning) return;
  for (const auto& [id, item] : wanted) {
    const Advert& advert = item->first;
    Registration& registration = State.registrations[id];
    const std::string name = ServiceName(item->second);
    const bool renamed = !registration.name.empty() && registration.name != name;
    if (renamed || registration.webPath != advert.webPath) {
      if (registration.group) avahi_entry_group_reset(registration.group);
      registration.txt.clear();
    }
    if (renamed || registration.txt != advert.txt) registration.refused = false;
    registration.name = name;
    registration.webPath = advert.webPath;
    if (registration.collided) {
      // DNS-SD's rule: the later one takes another name, "NAME #2" and on.
      char* other = avahi_alternative_service_name(registration.name.c_str());
      papplLog(State.system, PAPPL_LOGLEVEL_INFO,
               "DNS-SD: \"%s\" is taken on the network, now \"%s\".", registration.name.c_str(),
               other);
      registration.name = other;
      avahi_free(other);
      {
        std::lock_guard<std::mutex> lock(State.namesMutex);
        State.names[id] = registration.name;
        SaveNames();
      }
      if (registration.group) avahi_entry_group_reset(registration.group);
      registration.collided = false;
      registration.txt.clear();
    }
    if (!registration.group)
      registration.group = avahi_entry_group_new(State.client, OnGroupState, nullptr);
    if (!registration.group) continue;
    registration.fingerprint = advert.fingerprint;
    if (avahi_entry_group_is_empty(registration.group)) {
      if (registration.refused) continue;
      registration.txt = advert.txt;
      if (!AddServices(registration)) {
        avahi_entry_group_reset(registration.group);
        registration.refused = !registration.collided;
      }
    } else if (registration.txt != advert.txt) {
      registration.txt = advert.txt;
      UpdateTxt(registration);
    }
  }
}

// One round: the printers as they are now, then Avahi in line with them.
void Round() {
  // A system name would be announced by PAPPL, with the same clash.
  char systemName[256] = "";
  if (papplSystemGetDNSSDName(State.system, systemName, sizeof systemName) && systemName[0])
    papplSystemSetDNSSDName(State.system, nullptr);
  PrinterList list;
  papplSystemIteratePrinters(State.system, ListPrinter, &list);
  for (auto& [id, name] : list.printers) {
    pappl_printer_t* printer = papplSystemFindPrinter(State.system, nullptr, id, nullptr);
    if (printer) name = TakeName(printer);
  }
  // Printers that were deleted lose their saved names.
  {
    std::lock_guard<std::mutex> lock(State.namesMutex);
    bool dropped = false;
    for (auto it = State.names.begin(); it != State.names.end();) {
      bool exists = false;
      for (const auto& item : list.printers) exists = exists || item.first == it->first;
      if (exists) {
        ++it;
      } else {
        it = State.names.erase(it);
        dropped = true;
      }
    }
    if (dropped) SaveNames();
  }
  avahi_threaded_poll_lock(State.poll);
  // A client that failed stays so; a new one waits for the daemon.
  if (State.client && avahi_client_get_state(State.client) == AVAHI_CLIENT_FAILURE) {
    avahi_client_free(State.client);
    int error = 0;
    State.client = avahi_client_new(avahi_threaded_poll_get(State.poll), AVAHI_CLIENT_NO_FAIL,
                                    OnClientState, nullptr, &error);
  }
  const char* fqdn =
      State.client && State.clientRunning ? avahi_client_get_host_name_fqdn(State.client) : nullptr;
  const std::string host = fqdn ? fqdn : "";
  std::map<int, Advert> known;
  for (const auto& [id, registration] : State.registrations)
    if (!registration.txt.empty())
      known[id] = {id, registration.webPath, registration.txt, registration.fingerprint};
  avahi_threaded_poll_unlock(State.poll);
  // With no answer from Avahi there is nothing to do: it holds nothing.
  if (host.empty()) return;
  // Of a TXT record only the location and the host can change while the
  // server runs (the rest comes with the driver): the printer is asked over
  // IPP when one of them did, and its advert kept when it does not answer.
  std::vector<std::pair<Advert, std::string>> adverts;
  http_t* http = nullptr;
  for (const auto& [id, name] : list.printers) {
    pappl_printer_t* printer = papplSystemFindPrinter(State.system, nullptr, id, nullptr);
    char location[256] = "";
    if (!printer || name.empty()) continue;
    papplPrinterGetLocation(printer, location, sizeof location);
    const std::string fingerprint = host + "\n" + location;
    auto previous = known.find(id);
    if (previous != known.end() && previous->second.fingerprint == fingerprint) {
      adverts.emplace_back(previous->second, name);
      continue;
    }
    if (!http) {
      http = httpConnect2(State.listenHost.c_str(), papplSystemGetHostPort(State.system), nullptr,
                          AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
      if (http) httpSetTimeout(http, 5.0, GiveUp, nullptr);
    }
    Advert advert;
    if (http && ReadAdvert(http, host, id, advert)) {
      advert.fingerprint = fingerprint;
      adverts.emplace_back(advert, name);
    } else if (previous != known.end()) {
      adverts.emplace_back(previous->second, name);
    }
  }
  if (http) httpClose(http);
  avahi_threaded_poll_lock(State.poll);
  Reconcile(adverts);
  avahi_threaded_poll_unlock(State.poll);
}

// Rounds while the server runs; it ends once the server has stopped, as
// PAPPL then deletes the printers (the daemon withdraws the records when the
// process ends and its connection goes).
void RunAdvertiser() {
  bool started = false;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    const bool running = papplSystemIsRunning(State.system);
    if (started && !running) return;
    started = started || running;
    if (running) Round();
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
  }
}

}  // namespace

void SetServiceName(pappl_printer_t* printer, const std::string& name) {
  std::lock_guard<std::mutex> lock(State.namesMutex);
  State.names[papplPrinterGetID(printer)] = name;
  SaveNames();
}

void StartAdvertising(pappl_system_t* system, const char* listenHostname,
                      const std::string& stateFile) {
  State.system = system;
  State.listenHost = listenHostname ? listenHostname : "localhost";
  State.namesFile = stateFile.empty() ? "" : stateFile + ".dns-sd";
  LoadNames();
  // Before the server runs, so that PAPPL announces nothing itself.
  papplSystemSetDNSSDName(system, nullptr);
  papplSystemIteratePrinters(
      system, [](pappl_printer_t* printer, void*) { TakeName(printer); }, nullptr);
  if (!(State.poll = avahi_threaded_poll_new())) return;
  int error = 0;
  avahi_threaded_poll_lock(State.poll);
  State.client = avahi_client_new(avahi_threaded_poll_get(State.poll), AVAHI_CLIENT_NO_FAIL,
                                  OnClientState, nullptr, &error);
  avahi_threaded_poll_unlock(State.poll);
  if (!State.client) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: %s", avahi_strerror(error));
    return;
  }
  avahi_threaded_poll_start(State.poll);
  std::thread(RunAdvertiser).detach();
}
