// The job's message language, and finding a message's translation in the
// strings tables.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "localization/localization.h"

namespace {

std::optional<std::string> preferredLanguage;

// Decodes each sequence to its code point as well as checking its shape. For E2 82 AC the lead
// gives 2, the next byte 0x82 and the last 0x20AC, which is above the three-byte minimum of 0x800.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t codePoint;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    // The lead byte and its extra bytes must all lie within the text; this also keeps the loop
    // below from reading past the end.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The smallest code point that needs this many extra bytes. C0 80 decodes to 0, below 0x80,
    // and is refused as an overlong form; surrogates are refused too.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[extra] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Table names compare with '-' and '_' alike and without regard to case.
std::string Normalized(const std::string& name) {
  std::string result;
  for (char c : name)
    result += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Without a '_' find gives npos, and substr then returns the whole name: "pt_br" gives "pt", "de"
// stays "de".
std::string LanguagePart(const std::string& normalizedName) {
  return normalizedName.substr(0, normalizedName.find('_'));
}

std::string ExecutableFolder() {
  std::string path;
#if defined(__APPLE__)
  char buffer[4096];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) == 0) path = buffer;
#else
  char buffer[4096];
  // readlink adds no terminating zero, so the path is taken by its returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length > 0) path.assign(buffer, static_cast<size_t>(length));
#endif
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> AvailableTables(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  constexpr char kSuffix[] = ".lproj";
  constexpr size_t kSuffixLength = sizeof kSuffix - 1;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Strictly longer than the suffix, so that a folder named just ".lproj" does not give an empty
    // name.
    if (name.size() > kSuffixLength &&
        name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0)
      names.push_back(name.substr(0, name.size() - kSuffixLength));
  }
  closedir(dir);
  // readdir has no fixed order; sorting makes MatchLanguage's choice among several regions of a
  // language the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Allocated with malloc because ReportLocalizedError and other owners release it with free.
char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

void SetMessageLanguage() {
  // APPLE_LANGUAGE wins whenever it is set. With neither variable set, the preference and the
  // locale both stay as they were.
  const char* value = std::getenv("APPLE_LANGUAGE");
  if (!value) value = std::getenv("LANG");
  if (!value) return;
  // A value that is not text gives no preference; the job goes on.
  const std::string language = value;
  if (IsValidUtf8(language))
    preferredLanguage = language;
  else
    preferredLanguage.reset();
  std::setlocale(LC_MESSAGES, "");
}

const std::optional<std::string>& PreferredLanguage() {
  return preferredLanguage;
}

bool IsSafeLanguageName(const std::string& language) {
  if (language.empty() || language.find("..") != std::string::npos) return false;
  for (char c : language) {
    // The cast matters: isalnum is undefined for negative values, which bytes above 0x7F can be in
    // a signed char.
    const bool allowed =
        std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@';
    if (!allowed) return false;
  }
  return true;
}

// Tries names from the most to the least specific. "de_AT.UTF-8" looks for "de_at.utf_8", then
// "de_at", then "de", then the first table of any German region. The result keeps the table's own
// spelling, since it becomes part of a path.
std::optional<std::string> MatchLanguage(const std::string& language,
                                         const std::vector<std::string>& available) {
  if (!IsSafeLanguageName(language)) return std::nullopt;
  const std::string wanted = Normalized(language);
  // Cuts the encoding and modifier, so "C.UTF-8" becomes "c" and selects no table.
  const std::string base = wanted.substr(0, wanted.find_first_of(".@"));
  if (base.empty() || base == "c" || base == "posix") return std::nullopt;

  auto find = [&](const std::string& name) -> std::optional<std::string> {
    for (const std::string& table : available)
      if (Normalized(table) == name) return table;
    return std::nullopt;
  };
  if (auto table = find(wanted)) return table;
  if (auto table = find(base)) return table;

  // Chinese is chosen by script, which regions and script tags both imply.
  if (LanguagePart(base) == "zh") {
    const bool traditional =
        base.rfind("zh_hant", 0) == 0 || base == "zh_tw" || base == "zh_hk" || base == "zh_mo";
    // Returns even when nothing is found, so a reader of one script is not given the other by the
    // region fallback below. "zh_Hant_SG" asks for zh_tw, plain "zh" for zh_cn.
    return find(traditional ? "zh_tw" : "zh_cn");
  }
  const std::string languageOnly = LanguagePart(base);
  if (auto table = find(languageOnly)) return table;
  // Another region's table reads better than none (pt_PT gets pt_BR).
  for (const std::string& table : available)
    if (LanguagePart(Normalized(table)) == languageOnly) return table;
  return std::nullopt;
}

std::string ResourceFolder() {
  // The name must be a string literal, as it is joined to "/" at compile time.
  const std::string beside = ExecutableFolder() + "/" HALVORN_BUILD_RESOURCES_NAME;
  if (IsFolder(beside)) return beside;
  return HALVORN_DATA_DIR;
}

std::optional<std::string> FindTranslation(const std::string& folder, const std::string& language,
                                           const std::string& key) {
  const std::optional<std::string> table = MatchLanguage(language, AvailableTables(folder));
  if (!table) return std::nullopt;
  std::ifstream file(folder + "/" + *table + ".lproj/Localizable.strings", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  // An empty file leaves the text empty, which parses to an empty table and so finds no
  // translation.
  text << file.rdbuf();
  const StringsTable strings = ParseStringsTable(text.str());
  const auto found = strings.find(key);
  // A translation is a format: one that asks for other arguments is unusable.
  if (found == strings.end() || !HasSamePlaceholders(key, found->second)) return std::nullopt;
  return found->second;
}

char* CopyLocalizedString(const char* key) {
  const std::optional<std::string> translation =
      preferredLanguage ? FindTranslation(ResourceFolder(), *preferredLanguage, key) : std::nullopt;
  return CopyText(translation ? *translation : std::string(key));
}
