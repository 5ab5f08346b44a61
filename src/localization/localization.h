// Message language and localized error lines for the scheduler.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Makes the job's language (APPLE_LANGUAGE, else LANG) the preferred language
// of localized messages and lets LC_MESSAGES follow the environment.
void SetMessageLanguage();

// The preferred language, if one was set.
const std::optional<std::string>& PreferredLanguage();

// The translation of key in the preferred language, or a copy of key; the
// caller owns the result (release with free). Null only when out of memory.
char* CopyLocalizedString(const char* key);

// Writes "PREFIX: message\n" to standard error in one write. Takes ownership
// of format (from CopyLocalizedString) and releases it whatever happens. The
// only placeholders are %s (zero-terminated text) and %%.
void ReportLocalizedError(const char* prefix, char* format, ...);

// Longest message, in UTF-8 bytes with its terminating zero.
inline constexpr size_t kMaxMessageBytes = 2048;

// Builds a message from a format with %s and %% only; nothing on any other
// conversion.
std::optional<std::string> FormatMessage(const char* format, va_list arguments);

// Whether a translation asks for exactly the arguments its key asks for.
bool HasSamePlaceholders(const std::string& key, const std::string& translation);

// Parses a strings table ("key" = "value"; with comments and escapes).
// Malformed entries are skipped; the rest are kept.
using StringsTable = std::map<std::string, std::string>;
StringsTable ParseStringsTable(const std::string& text);

// Whether a language value may name a table: letters, digits, '_', '-',
// '.', '@', and never "..".
bool IsSafeLanguageName(const std::string& language);

// Picks the table for a language among the available ones (their names
// without ".lproj"); none for C, POSIX, empty, unsafe or unknown languages.
std::optional<std::string> MatchLanguage(const std::string& language,
                                         const std::vector<std::string>& available);

// The translation of key for a language from the tables in folder, if
// there is a usable one.
std::optional<std::string> FindTranslation(const std::string& folder, const std::string& language,
                                           const std::string& key);

// The folder holding the <language>.lproj tables: beside the program in a
// build tree, else the installed data folder.
std::string ResourceFolder();
