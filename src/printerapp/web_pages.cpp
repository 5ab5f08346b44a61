// PAPPL's own web pages, put behind pages of the application's at the same
// paths (PAPPL keeps the first page added at a path, and these come first):
// the page is still drawn by PAPPL, and the application mends what PAPPL
// 1.3.1 gets wrong around it.
//
//   the printer's home page   its buttons (Pause, Resume, Hold New Jobs,
//                             Release Held New Jobs, Identify, Print Test
//                             Page, Set as Default) are carried out for any
//                             client: here they need what PAPPL's other
//                             forms need (papplClientHTMLAuthorize, which
//                             asks the till's policy)
//   the printer's and the     saving them set printer-geo-location (and
//   system's configuration    system-geo-location) to geo:0,0 when it was
//                             not set, as the form shows an unset position
//                             as 0, 0: an unset position stays unset; and
//                             a service name entered there is taken over
//                             at once (PAPPL would advertise it itself)
//
// The pages are PAPPL's functions, which are not part of its API: the one
// way to keep PAPPL's pages while mending them.
#include <cstdio>

#include "printerapp/printerapp.h"

extern "C" {
void _papplPrinterWebHome(pappl_client_t* client, pappl_printer_t* printer);
void _papplPrinterWebConfig(pappl_client_t* client, pappl_printer_t* printer);
void _papplSystemWebConfig(pappl_client_t* client, pappl_system_t* system);
}

namespace {

// Whether a "geo:" URI is latitude 0 and longitude 0, as PAPPL's form sends
// a position nobody entered.
bool IsZeroPosition(const char* geo) {
  double latitude = 1, longitude = 1;
  return geo && std::sscanf(geo, "geo:%lf,%lf", &latitude, &longitude) == 2 && latitude == 0 &&
         longitude == 0;
}

bool ShowPrinterHome(pappl_client_t* client, void* printer) {
  if (papplClientGetMethod(client) == HTTP_STATE_POST && !papplClientHTMLAuthorize(client))
    return true;  // refused, and answered so
  _papplPrinterWebHome(client, static_cast<pappl_printer_t*>(printer));
  return true;
}

bool ShowPrinterConfig(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  char geo[256];
  const bool unset = !papplPrinterGetGeoLocation(printer, geo, sizeof geo);
  _papplPrinterWebConfig(client, printer);
  TakeServiceNames(printer);
  if (unset && IsZeroPosition(papplPrinterGetGeoLocation(printer, geo, sizeof geo)))
    papplPrinterSetGeoLocation(printer, nullptr);
  return true;
}

bool ShowSystemConfig(pappl_client_t* client, void* data) {
  auto* system = static_cast<pappl_system_t*>(data);
  char geo[256];
  const bool unset = !papplSystemGetGeoLocation(system, geo, sizeof geo);
  _papplSystemWebConfig(client, system);
  TakeServiceNames(nullptr);
  if (unset && IsZeroPosition(papplSystemGetGeoLocation(system, geo, sizeof geo)))
    papplSystemSetGeoLocation(system, nullptr);
  return true;
}

}  // namespace

void AddPrinterPages(pappl_printer_t* printer) {
  pappl_system_t* system = papplPrinterGetSystem(printer);
  char path[256];
  if (papplPrinterGetPath(printer, "", path, sizeof path))
    papplSystemAddResourceCallback(system, path, "text/html", ShowPrinterHome, printer);
  if (papplPrinterGetPath(printer, "config", path, sizeof path))
    papplSystemAddResourceCallback(system, path, "text/html", ShowPrinterConfig, printer);
}

void AddSystemPages(pappl_system_t* system) {
  papplSystemAddResourceCallback(system, "/config", "text/html", ShowSystemConfig, system);
}
