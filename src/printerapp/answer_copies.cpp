// PAPPL 1.3.1 fills its answers (Get-Printer-Attributes, Get-System-
// Attributes, Get-Job-Attributes, ...) with copies of the stored attributes
// that share their collections, which two threads may not use at once
// (attribute_copies.cpp). PAPPL reaches its copying function through the
// dynamic linker, so this definition, the program's own, is the one it
// calls: the same attributes, in copies of their own.
#include "printerapp/printerapp.h"

extern "C" void _papplCopyAttributes(ipp_t* to, ipp_t* from, cups_array_t* requested,
                                     ipp_tag_t group, int /* by reference */) {
  CopyUnshared(to, from, requested, group);
}
