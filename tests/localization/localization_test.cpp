// Message language, strings tables and localized error lines.
#include "localization/localization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace {

// The English text itself is the key of a table entry, so a changed message needs the same change
// here and in each shipped table. ShippedTablesTranslateEveryMessage looks up all of these.
const char* const kMessageKeys[] = {
    "Unable to open PPD file: %s",
    "Page %s is too large to print.",
    "Not enough memory to print page %s.",
    "Not enough memory to print the image of page %s.",
    "The PDF document is damaged or incomplete and cannot be printed.",
    "The image is damaged or cut short and cannot be printed.",
    "The text document could not be laid out for printing.",
    "The file is not a document that can be printed: it is no PDF, image or text.",
    "The job was stopped after %s m of paper: the paper limit of this printer.",
    "File \"%s\" not available: %s",
};

std::string ShippedResources() {
  return std::string(HALVORN_SOURCE_DIR) + "/resources";
}

// The PPD error line in the given environment, from the real filter.
std::string PpdErrorLine(std::map<std::string, std::string> env) {
  // Set last, so it holds whatever the case brings. The path does not exist, which forces the
  // error line; env is a copy, so the case's own map stays as it was for the failure message.
  env["PPD"] = "/nonexistent/printer.ppd";
  // A separate process for each case keeps one language from leaking into the next through the
  // environment or the locale.
  return RunProgram(FilterArgs(DORVANE_PATH, ""), env, {}).err;
}

// The system's reason is expected in English in every language; only the message before it is
// translated.
std::string Line(const std::string& message) {
  return "ERROR: " + message + "No such file or directory\n";
}

TEST(MessageLanguageTest, ErrorLineFollowsTheJobLanguage) {
  const std::string english = Line("Unable to open PPD file: ");
  const std::string german = Line("PPD-Datei kann nicht geöffnet werden: ");
  const std::string french = Line("Impossible d’ouvrir le fichier PPD : ");
  const std::string brazilian = Line("Não é possível abrir o arquivo PPD: ");
  const std::string simplified = Line("无法打开 PPD 文件：");
  const std::string traditional = Line("無法開啟 PPD 檔案：");
  // APPLE_LANGUAGE decides whenever it is set, even when empty or malformed: an empty one beside a
  // French LANG gives English. A region without its own table uses its language's, so de-AT reads
  // German and pt_PT the Brazilian table. Chinese is told apart by script or region: zh_HK is
  // traditional. Unknown, path-like or non-ASCII values give English.
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{}, english},
      {{{"APPLE_LANGUAGE", "de"}, {"LANG", "fr_FR.UTF-8"}}, german},
      {{{"APPLE_LANGUAGE", ""}, {"LANG", "fr_FR.UTF-8"}}, english},
      {{{"LANG", "fr_FR.UTF-8"}}, french},
      {{{"LANG", "de_DE.UTF-8"}}, german},
      {{{"LANG", "de_DE@euro"}}, german},
      {{{"LANG", "de-AT"}}, german},
      {{{"LANG", "fr_CA.ISO8859-1"}}, french},
      {{{"LANG", "pt_BR.UTF-8"}}, brazilian},
      {{{"LANG", "pt-BR"}}, brazilian},
      {{{"LANG", "pt_PT"}}, brazilian},
      {{{"APPLE_LANGUAGE", "zh-Hans"}}, simplified},
      {{{"LANG", "zh_CN.UTF-8"}}, simplified},
      {{{"APPLE_LANGUAGE", "zh-Hans-CN"}}, simplified},
      {{{"APPLE_LANGUAGE", "zh-Hant"}}, traditional},
      {{{"LANG", "zh_TW.UTF-8"}}, traditional},
      {{{"LANG", "zh_HK"}}, traditional},
      {{{"LANG", "ja_JP.UTF-8"}}, Line("PPD ファイルを開けません: ")},
      {{{"LANG", "ko_KR.UTF-8"}}, Line("PPD 파일을 열 수 없습니다: ")},
      {{{"LANG", "it_IT"}}, Line("Impossibile aprire il file PPD: ")},
      {{{"LANG", "es_MX.UTF-8"}}, Line("No se puede abrir el archivo PPD: ")},
      {{{"LANG", "nl_BE"}}, Line("Kan PPD-bestand niet openen: ")},
      {{{"LANG", "C"}}, english},
      {{{"LANG", "POSIX"}}, english},
      {{{"LANG", "C.UTF-8"}}, english},
      {{{"LANG", "en_US.UTF-8"}}, english},
      {{{"LANG", "xx_YY"}}, english},
      {{{"LANG", "../de.lproj/../de"}}, english},
      {{{"LANG", "/usr/share/de"}}, english},
      {{{"LANG", "de\xff\xfe"}}, english},
      {{{"APPLE_LANGUAGE", "\xc3\x28"}, {"LANG", "de"}}, english},
  };
  for (const Case& c : cases) {
    std::string where;
    for (const auto& [name, value] : c.env) where += name + "=" + value + " ";
    EXPECT_EQ(PpdErrorLine(c.env), c.expected) << where;
  }
}

TEST(MessageLanguageTest, LanguageValueNeverLeavesTheTableFolder) {
  // A table planted elsewhere, named through a path-like language value.
  ScratchFolder folder;
  std::filesystem::create_directories(folder.Path() + "/evil.lproj");
  folder.Write("evil.lproj/Localizable.strings",
               std::string("\"Unable to open PPD file: %s\" = \"PLANTED %s\";\n"));
  // Steps up beyond the root stay at the root, so their number need not match the depth of the
  // table folder. The ".lproj" is left off because the lookup adds it to the language name.
  const std::string relative = "../../../../../../../.." + folder.Path() + "/evil";
  for (const std::string& value : {relative, folder.Path() + "/evil"}) {
    const std::string line = PpdErrorLine({{"LANG", value}});
    EXPECT_EQ(line.find("PLANTED"), std::string::npos) << value;
    // Rejecting the value must not cost the user the message: the English line still comes out.
    EXPECT_EQ(line, Line("Unable to open PPD file: "));
  }
}

TEST(MessageLanguageTest, UnsetLanguageLeavesTheLocaleAlone) {
  // This test changes its own process, unlike the ones that run the filter. LC_ALL and LC_MESSAGES
  // go as well, because they outrank LANG when a locale is taken from the environment.
  unsetenv("APPLE_LANGUAGE");
  unsetenv("LANG");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  SetMessageLanguage();
  EXPECT_FALSE(PreferredLanguage());
  // With a null name setlocale only reports the current locale; "C" is what a program starts with.
  EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C");

  setenv("LANG", "C.UTF-8", 1);
  SetMessageLanguage();
  ASSERT_TRUE(PreferredLanguage());
  EXPECT_EQ(*PreferredLanguage(), "C.UTF-8");
  EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C.UTF-8");
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_MESSAGES, "C");
  unsetenv("LANG");
}

// A language value names a folder, so it may hold nothing that walks a path. Single dots pass, as
// in "de_DE.UTF-8", but two in a row fail even inside a name, as in "de..x"; so do an empty name,
// slashes, blanks, colons and a leading tilde.
TEST(IsSafeLanguageNameTest, AcceptsOnlyPlainNames) {
  for (const char* safe : {"de", "de_DE.UTF-8", "de_DE@euro", "zh-Hans", "sr_RS@latin", "C"})
    EXPECT_TRUE(IsSafeLanguageName(safe)) << safe;
  for (const char* unsafe :
       {"", "..", "de/..", "../de", "/de", "de de", "de\n", "de:fr", "de..x", "~root", "de\\fr"})
    EXPECT_FALSE(IsSafeLanguageName(unsafe)) << unsafe;
}

TEST(StringsTableTest, ParsesEntriesCommentsAndEscapes) {
  // The text starts with a byte order mark, and the comments contain whole entries that must not
  // count. Broken entries are dropped without taking a later good one along: "after junk" survives
  // the four bad lines before it. An entry without its semicolon is lost, also at the very end of
  // the text.
  const StringsTable table = ParseStringsTable(
      "\xEF\xBB\xBF/* A block comment\n spanning lines with \"quotes\" = \"x\"; */\n"
      "\"plain\" = \"value\";\n"
      "// a line comment \"no\" = \"entry\";\n"
      "\"escapes\" = \"a \\\"quoted\\\" \\\\ back\\nslash\\ttab \\U00E9 \\u4E2D\";\n"
      "  \"spaced\"   =\t\"out\" ;  \"second on the line\" = \"yes\";\n"
      "\"unterminated = \"oops\";\n"
      "\"no semicolon\" = \"lost\"\n"
      "\"no value\" = ;\n"
      "junk here\n"
      "\"after junk\" = \"kept\";\n"
      "\"utf8 ✓\" = \"日本語\";\n"
      "\"comment /* inside */ a key\" = \"fine\"; /* trailing */\n"
      "\"dangling\" = \"end");
  const StringsTable expected = {
      {"plain", "value"},
      {"escapes", "a \"quoted\" \\ back\nslash\ttab \xC3\xA9 \xE4\xB8\xAD"},
      {"spaced", "out"},
      {"second on the line", "yes"},
      {"after junk", "kept"},
      {"utf8 ✓", "日本語"},
      {"comment /* inside */ a key", "fine"},
  };
  // Comparing whole tables also catches an entry that should have been dropped.
  EXPECT_EQ(table, expected);
}

// A translation takes the key's place as the format, so it must ask for just the arguments the
// caller passes. One "%s" too many would read an argument that is not there, and one too few would
// lose the reason. "%%" asks for nothing and may be added; numbered arguments and a lone "%" are
// refused.
TEST(PlaceholderTest, TranslationMustAskForTheSameArguments) {
  struct Case {
    const char* key;
    const char* translation;
    bool usable;
  } cases[] = {
      {"Open %s", "Öffnen %s", true},  {"Open %s", "100%% %s", true}, {"Open %s", "Öffnen", false},
      {"Open %s", "%s %s", false},     {"Open %s", "%d", false},      {"Open %s", "%n%s", false},
      {"Open %s", "%1$s", false},      {"Open %s", "%s %", false},    {"Plain", "Schlicht", true},
      {"Plain", "Schlicht %s", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HasSamePlaceholders(c.key, c.translation), c.usable) << c.translation;
}

TEST(FindTranslationTest, UnusableTranslationFallsBackToTheKey) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.Path() + "/de.lproj");
  folder.Write("de.lproj/Localizable.strings",
               std::string("\"Unable to open PPD file: %s\" = \"Fehler %s %s %n\";\n"
                           "\"Page %s is too large to print.\" = \"Seite %s zu groß.\";\n"));
  // No value comes back, rather than the key: using the English text is left to the caller.
  EXPECT_FALSE(FindTranslation(folder.Path(), "de", "Unable to open PPD file: %s"));
  // Only de.lproj exists, so de_DE is found through its language alone.
  EXPECT_EQ(FindTranslation(folder.Path(), "de_DE", "Page %s is too large to print."),
            "Seite %s zu groß.");
  EXPECT_FALSE(FindTranslation(folder.Path(), "de", "Not in the table %s"));
  EXPECT_FALSE(FindTranslation(folder.Path() + "/missing", "de", "Page %s is too large to print."));
}

TEST(FindTranslationTest, ShippedTablesTranslateEveryMessage) {
  const std::vector<std::string> languages = {"de", "fr", "es",    "it",    "pt_BR",
                                              "nl", "ja", "zh_CN", "zh_TW", "ko"};
  for (const std::string& language : languages)
    for (const char* key : kMessageKeys) {
      const std::optional<std::string> translation =
          FindTranslation(ShippedResources(), language, key);
      // The test must stop here on a miss, because the next line dereferences the translation. A
      // hit also shows that its placeholders fit, as others are turned down.
      ASSERT_TRUE(translation) << language << ": " << key;
      // Catches an entry that was copied into a table and left in English.
      EXPECT_NE(*translation, key) << language;
    }
}

// Captures what is written to descriptor 2 while it lives.
class StderrCapture {
 public:
  // Members are initialised in the order of their declaration, and the body runs after them, so
  // the old descriptor 2 is saved before dup2 replaces it.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) { dup2(fileno(file_), 2); }
  ~StderrCapture() {
    // Descriptor 2 goes back first; the saved copy is then no longer needed and is closed, so that
    // a loop of captures does not use up descriptors.
    dup2(saved_, 2);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    // Descriptor 2 and file_ share one file position, so without the rewind the read would start
    // behind the text just written. Reading to the end leaves the position there again.
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  FILE* file_;
  int saved_;
};

// The format is handed over as a heap string made with malloc, which the tests do not free
// themselves.
char* Copy(const char* text) {
  return strdup(text);
}

TEST(ReportLocalizedErrorTest, WritesOneLineOrNothing) {
  // The limit is 2047 bytes for the formatted message, without the "ERROR: " prefix and the line
  // end. "a" with 2046 bytes just fits; with 2047 it makes 2048 and nothing is written, not a
  // shortened line. A format that asks for something other than a string also writes nothing.
  struct Case {
    const char* format;
    std::string argument;
    std::string expected;
  } cases[] = {
      {"Unable to open PPD file: %s", "Permission denied",
       "ERROR: Unable to open PPD file: Permission denied\n"},
      {"100%% of %s", "it", "ERROR: 100% of it\n"},
      {"%s", std::string(2047, 'x'), "ERROR: " + std::string(2047, 'x') + "\n"},
      {"%s", std::string(2048, 'x'), ""},
      {"a%s", std::string(2046, 'x'), "ERROR: a" + std::string(2046, 'x') + "\n"},
      {"a%s", std::string(2047, 'x'), ""},
      // The limit counts UTF-8 bytes, not characters.
      {"%s", "\xC3\xA9" + std::string(2045, 'x'),
       "ERROR: \xC3\xA9" + std::string(2045, 'x') + "\n"},
      {"%s", "\xC3\xA9" + std::string(2046, 'x'), ""},
      {"Bad %d format", "x", ""},
  };
  for (const Case& c : cases) {
    // A new capture for each case starts with an empty file, so Text holds that case's line alone.
    StderrCapture capture;
    ReportLocalizedError("ERROR", Copy(c.format), c.argument.c_str());
    EXPECT_EQ(capture.Text(), c.expected) << c.format << " with " << c.argument.size() << " bytes";
  }
  StderrCapture capture;
  // A null format is accepted and writes nothing.
  ReportLocalizedError("ERROR", nullptr, "x");
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
