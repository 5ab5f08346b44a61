// Copies of attributes that share nothing with what they were copied from.
//
// libcups copies a collection value by reference, counting its users in a
// plain integer, and walks a collection with a cursor kept inside it when
// it sends one. PAPPL 1.3.1 copies the printer's capabilities
// (media-size-supported, finishing-col-database, ...) into every answer
// under a lock that any number of readers hold at once, and sends the
// answers after releasing it. Two answers sent at the same time then move
// each other's cursor (one comes out short, and its client waits for the
// rest until the connection times out), and two copies made at the same
// time lose a count (the collection is freed while still in use). These
// copies only read what they copy, through libcups's own copying loop,
// which keeps no cursor in the source.
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include "printerapp/printerapp.h"

namespace {

// libcups's "quick copy": the strings that PAPPL marks as constant (literals
// of the program, never freed) are shared; every other value is copied.
constexpr int kConstantsShared = 1;

void AddOwnCollections(ipp_t* to, ipp_attribute_t* attr);

// Every attribute, its collections owned.
int CopyMember(void*, ipp_t* to, ipp_attribute_t* attr) {
  if (ippGetValueTag(attr) != IPP_TAG_BEGIN_COLLECTION) return 1;
  AddOwnCollections(to, attr);
  return 0;
}

ipp_t* OwnCollection(ipp_t* shared) {
  ipp_t* own = ippNew();
  ippCopyAttributes(own, shared, kConstantsShared, CopyMember, nullptr);
  return own;
}

void AddOwnCollections(ipp_t* to, ipp_attribute_t* attr) {
  std::vector<ipp_t*> values;
  for (int value = 0; value < ippGetCount(attr); ++value)
    values.push_back(OwnCollection(ippGetCollection(attr, value)));
  ippAddCollections(to, ippGetGroupTag(attr), ippGetName(attr), static_cast<int>(values.size()),
                    const_cast<const ipp_t**>(values.data()));
  for (ipp_t* value : values) ippDelete(value);
}

struct Wanted {
  cups_array_t* requested;
  ipp_tag_t group;
  CopyScreen screen;
};

// The attributes asked for (all when none are named, but the media
// database, which is only sent to whoever names it) of the group.
int CopyWanted(void* context, ipp_t* to, ipp_attribute_t* attr) {
  const Wanted& wanted = *static_cast<const Wanted*>(context);
  const char* name = ippGetName(attr);
  const ipp_tag_t group = ippGetGroupTag(attr);
  if (!name) return 0;
  if (wanted.group != IPP_TAG_ZERO && group != wanted.group && group != IPP_TAG_ZERO) return 0;
  const bool named = wanted.requested && cupsArrayFind(wanted.requested, const_cast<char*>(name));
  if (!named && (wanted.requested || !std::strcmp(name, "media-col-database"))) return 0;
  if (wanted.screen && wanted.screen(to, attr)) return 0;
  return CopyMember(nullptr, to, attr);
}

}  // namespace

void CopyUnshared(ipp_t* to, ipp_t* from, cups_array_t* requested, ipp_tag_t group,
                  CopyScreen screen) {
  Wanted wanted{requested, group, screen};
  ippCopyAttributes(to, from, kConstantsShared, CopyWanted, &wanted);
}

ipp_t* DriverAttributesNamed(pappl_printer_t* printer, const std::vector<std::string>& names) {
  cups_array_t* requested = cupsArrayNew(
      [](void* a, void* b, void*) {
        return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
      },
      nullptr);
  for (const std::string& name : names) cupsArrayAdd(requested, const_cast<char*>(name.c_str()));
  ipp_t* own = ippNew();
  {
    // PAPPL's copy shares the printer's collections: the application's
    // copies of one printer's are made and dropped one at a time, so that
    // their counts stay whole.
    static std::mutex mutexes[64];
    std::lock_guard<std::mutex> lock(mutexes[std::hash<void*>()(printer) % std::size(mutexes)]);
    ipp_t* shared = papplPrinterGetDriverAttributes(printer);
    CopyUnshared(own, shared, requested, IPP_TAG_ZERO);
    ippDelete(shared);
  }
  cupsArrayDelete(requested);
  return own;
}
