// The program's own definitions of two of PAPPL 1.3.1's functions. PAPPL
// calls them through the dynamic linker, so these definitions are the ones
// it reaches; with another PAPPL they would simply not be called.
#include "printerapp/printerapp.h"

// Its answers (Get-Printer-Attributes, Get-System-Attributes,
// Get-Job-Attributes, ...) are filled with copies of the stored attributes
// that share their collections, which two threads may not use at once
// (attribute_copies.cpp): the same attributes, in copies of their own;
// without the format that is the application's own, and without PAPPL's
// claim of a Mopria certification, which no printer here has.
extern "C" void _papplCopyAttributes(ipp_t* to, ipp_t* from, cups_array_t* requested,
                                     ipp_tag_t group, int /* by reference */) {
  CopyUnshared(to, from, requested, group);
  HideSpooledRasterFormat(to);
  ippDeleteAttribute(to, ippFindAttribute(to, "mopria-certified", IPP_TAG_ZERO));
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
