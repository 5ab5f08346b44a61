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
//                             a service name entered there goes to the
//                             application's advertising, not to PAPPL's
//                             (which would announce it itself)
//
// The pages, and the saving of a configuration form, are PAPPL's functions,
// which are not part of its API: the one way to keep PAPPL's pages while
// mending them.
#include <cstdlib>

#include "printerapp/printerapp.h"

extern "C" {
void _papplPrinterWebHome(pappl_client_t* client, pappl_printer_t* printer);
void _papplPrinterWebConfig(pappl_client_t* client, pappl_printer_t* printer);
void _papplPrinterWebConfigFinalize(pappl_printer_t* printer, int numForm, cups_option_t* form);
void _papplSystemWebConfig(pappl_client_t* client, pappl_system_t* system);
void _papplSystemWebConfigFinalize(pappl_system_t* system, int numForm, cups_option_t* form);
}

namespace {

// The fields of a form, freed when it goes.
struct Form {
  int count = 0;
  cups_option_t* options = nullptr;
  ~Form() { cupsFreeOptions(count, options); }
  Form() = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
};

// A form's fields as PAPPL's configuration form posts them, ready for PAPPL
// to save, or false (and the client answered) when there is none to save.
bool ReadConfigForm(pappl_client_t* client, Form& form, bool positionUnset) {
  if (!papplClientHTMLAuthorize(client)) return false;  // refused, and answered so
  form.count = papplClientGetForm(client, &form.options);
  if (!form.count || !papplClientIsValidForm(client, form.count, form.options)) {
    papplClientRespond(client, HTTP_STATUS_BAD_REQUEST, nullptr, nullptr, 0, 0);
    return false;
  }
  // An unset position is drawn as 0, 0: sent back so, it is still unset.
  const char* latitude = cupsGetOption("geo_location_lat", form.count, form.options);
  const char* longitude = cupsGetOption("geo_location_lon", form.count, form.options);
  if (positionUnset && latitude && longitude && std::strtod(latitude, nullptr) == 0 &&
      std::strtod(longitude, nullptr) == 0) {
    form.count = cupsRemoveOption("geo_location_lat", form.count, &form.options);
    form.count = cupsRemoveOption("geo_location_lon", form.count, &form.options);
  }
  return true;
}

bool ShowPrinterHome(pappl_client_t* client, void* printer) {
  if (papplClientGetMethod(client) == HTTP_STATE_POST && !papplClientHTMLAuthorize(client))
    return true;  // refused, and answered so
  _papplPrinterWebHome(client, static_cast<pappl_printer_t*>(printer));
  return true;
}

// The form is saved here, by PAPPL's own code, and the browser sent back to
// the page (which PAPPL draws): the service name it gives is the
// advertising's (PAPPL would announce it itself), and the field is left out
// when empty, as the page shows it so.
bool ShowPrinterConfig(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  if (papplClientGetMethod(client) != HTTP_STATE_POST) {
    _papplPrinterWebConfig(client, printer);
    return true;
  }
  char geo[256];
  Form form;
  if (!ReadConfigForm(client, form, !papplPrinterGetGeoLocation(printer, geo, sizeof geo)))
    return true;
  if (const char* name = cupsGetOption("dns_sd_name", form.count, form.options)) {
    if (*name) SetServiceName(printer, name);
    form.count = cupsRemoveOption("dns_sd_name", form.count, &form.options);
  }
  _papplPrinterWebConfigFinalize(printer, form.count, form.options);
  return papplClientRespondRedirect(client, HTTP_STATUS_SEE_OTHER, papplClientGetURI(client));
}

// The same for the system's page; the system has no service of its own.
bool ShowSystemConfig(pappl_client_t* client, void* data) {
  auto* system = static_cast<pappl_system_t*>(data);
  if (papplClientGetMethod(client) != HTTP_STATE_POST) {
    _papplSystemWebConfig(client, system);
    return true;
  }
  char geo[256];
  Form form;
  if (!ReadConfigForm(client, form, !papplSystemGetGeoLocation(system, geo, sizeof geo)))
    return true;
  form.count = cupsRemoveOption("dns_sd_name", form.count, &form.options);
  _papplSystemWebConfigFinalize(system, form.count, form.options);
  return papplClientRespondRedirect(client, HTTP_STATUS_SEE_OTHER, papplClientGetURI(client));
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
