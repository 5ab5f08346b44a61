// The program's own definitions of four of PAPPL 1.3.1's functions. PAPPL
// calls them through the dynamic linker, so these definitions are the ones
// it reaches; with another PAPPL they would simply not be called.
#include <dlfcn.h>
#include <strings.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "printerapp/printerapp.h"

namespace {

// Adds the attribute (strings) with the values, or none when none are left.
void AddStrings(ipp_t* to, ipp_attribute_t* like, const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  for (const std::string& value : values) pointers.push_back(value.c_str());
  if (!pointers.empty())
    ippAddStrings(to, ippGetGroupTag(like), ippGetValueTag(like), ippGetName(like),
                  static_cast<int>(pointers.size()), nullptr, pointers.data());
}

// What PAPPL states that is not so: the spooled raster's name, which is the
// application's own and no client's to send (PAPPL lists every format it
// has a filter for, and its device ID the same), and a Mopria certification,
// which no printer here has.
bool LeaveOutWhatIsNotSo(ipp_t* to, ipp_attribute_t* attr) {
  const char* name = ippGetName(attr);
  if (!std::strcmp(name, "mopria-certified")) return true;
  if (!std::strcmp(name, "document-format-supported")) {
    std::vector<std::string> formats;
    for (int i = 0; i < ippGetCount(attr); ++i)
      if (strcasecmp(ippGetString(attr, i, nullptr), kSpooledRasterFormat))
        formats.push_back(ippGetString(attr, i, nullptr));
    AddStrings(to, attr, formats);
    return true;
  }
  if (!std::strcmp(name, "printer-device-id") && ippGetString(attr, 0, nullptr)) {
    std::string id = ippGetString(attr, 0, nullptr);
    for (const std::string& listed : {std::string(",") + kSpooledRasterFormat,
                                      std::string(kSpooledRasterFormat) + ","})
      for (size_t at; (at = id.find(listed)) != std::string::npos;) id.erase(at, listed.size());
    AddStrings(to, attr, {id});
    return true;
  }
  return false;
}

// A job's attributes come from its requests, and a raster document's
// request names two document-format-detected: the format the application
// spools it as, and the one PAPPL detects (or PAPPL copies a request into
// the job a second time with the document). PAPPL reads the first; the job
// lists each once: what it has already is not copied again.
bool LeaveOutWhatTheJobHas(ipp_t* job, ipp_attribute_t* attr) {
  return ippFindAttribute(job, ippGetName(attr), IPP_TAG_ZERO) || LeaveOutWhatIsNotSo(job, attr);
}

bool IsJobRequest(ipp_t* ipp) {
  switch (ippGetOperation(ipp)) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_PRINT_URI:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_SEND_URI:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Its answers (Get-Printer-Attributes, Get-System-Attributes,
// Get-Job-Attributes, ...) are filled with copies of the stored attributes
// that share their collections, which two threads may not use at once
// (attribute_copies.cpp): the same attributes, in copies of their own, less
// what is not so. The same function makes a job's attributes from its
// request.
extern "C" void _papplCopyAttributes(ipp_t* to, ipp_t* from, cups_array_t* requested,
                                     ipp_tag_t group, int /* by reference */) {
  const bool intoJob = group == IPP_TAG_JOB && IsJobRequest(from);
  CopyUnshared(to, from, requested, group, intoJob ? LeaveOutWhatTheJobHas : LeaveOutWhatIsNotSo);
}

// Its answer to "may this client do this?" is 426 Upgrade Required for
// every request over plain HTTP from the network, a print job that needs no
// password included, before the till's policy is asked: clients that cannot
// upgrade could not print at all. The policy asks for TLS itself where it
// needs a password (rights_policy.cpp).
extern "C" http_status_t _papplClientIsAuthorizedForGroup(pappl_client_t* client,
                                                          bool /* from the network too */,
                                                          const char* /* group */, gid_t) {
  return DecideRights(client);
}

// Its printer attributes list printer-uri-supported for the client (the ipp
// URI alone to a client on loopback, ipp and ipps to one on the network),
// but uri-security-supported as stored, "none" and "tls" for everyone: an
// IPP client on the till itself sees two security values for one URI. The
// library's answer, with one value for each URI it lists.
extern "C" void _papplPrinterCopyAttributesNoLock(pappl_printer_t* printer,
                                                  pappl_client_t* client,
                                                  cups_array_t* requested, const char* format) {
  using Copy = void (*)(pappl_printer_t*, pappl_client_t*, cups_array_t*, const char*);
  static const Copy libraryCopy =
      reinterpret_cast<Copy>(dlsym(RTLD_NEXT, "_papplPrinterCopyAttributesNoLock"));
  if (!libraryCopy) std::abort();  // only PAPPL calls it, so PAPPL has it
  ipp_t* answer = papplClientGetResponse(client);
  int before = 0;  // the attributes of printers listed before this one
  for (ipp_attribute_t* attr = ippFirstAttribute(answer); attr; attr = ippNextAttribute(answer))
    ++before;
  libraryCopy(printer, client, requested, format);

  ipp_attribute_t* security = nullptr;
  int index = 0;
  for (ipp_attribute_t* attr = ippFirstAttribute(answer); attr;
       attr = ippNextAttribute(answer), ++index)
    if (index >= before && ippGetName(attr) &&
        !std::strcmp(ippGetName(attr), "uri-security-supported"))
      security = attr;
  if (!security) return;
  // As PAPPL lists the URIs.
  pappl_system_t* system = papplPrinterGetSystem(printer);
  const bool loopback = httpAddrLocalhost(httpGetAddress(papplClientGetHTTP(client)));
  std::vector<std::string> values;
  if (loopback || !papplSystemGetTLSOnly(system)) values.push_back("none");
  if (!loopback && !(papplSystemGetOptions(system) & PAPPL_SOPTIONS_NO_TLS)) values.push_back("tls");
  AddStrings(answer, security, values);
  ippDeleteAttribute(answer, security);
}

// Its job threads. PAPPL starts one for the newest pending job each time it
// looks for work (a release, Release-Job even of a job not held, a job's
// end, a device closed after use), and the printer shows as busy, and the
// job as printing, only once that thread has run. Looks that come together
// start one job on several threads, or two jobs of one printer side by
// side: they print over each other on one device, and one closes it under
// the other, until the server crashes. So a printer's job threads here take
// turns, and each prints its job only if it is still pending when its turn
// comes; the others end at once. A job passed over waits: the end of the
// job before it looks for work again.
extern "C" void* _papplJobProcess(pappl_job_t* job) {
  using Process = void* (*)(pappl_job_t*);
  static const Process libraryProcess =
      reinterpret_cast<Process>(dlsym(RTLD_NEXT, "_papplJobProcess"));
  if (!libraryProcess) std::abort();  // only PAPPL calls it, so PAPPL has it
  static std::mutex& mutex = *new std::mutex;
  static std::condition_variable& turnEnded = *new std::condition_variable;
  static std::set<pappl_printer_t*>& printing = *new std::set<pappl_printer_t*>;
  pappl_printer_t* printer = papplJobGetPrinter(job);
  {
    std::unique_lock<std::mutex> lock(mutex);
    turnEnded.wait(lock, [&] { return !printing.count(printer); });
    printing.insert(printer);
  }
  // Read in this thread's turn, without our lock: PAPPL may hold the job's.
  if (papplJobGetState(job) == IPP_JSTATE_PENDING) libraryProcess(job);
  {
    std::lock_guard<std::mutex> lock(mutex);
    printing.erase(printer);
  }
  turnEnded.notify_all();
  return nullptr;
}
