// The printer option record read from real PPD files with libcups.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "jobcontrol/jobcontrol.h"
#include "support/test_support.h"

namespace {

// Opens a fixture PPD, marks its defaults and the job options the way job
// setup does, and reads the record.
PrinterOptions ReadWithJobOptions(const std::string& ppdPath, const char* jobOptions) {
  PpdHandle ppd(ppdOpenFile(ppdPath.c_str()));
  // An ASSERT would not compile in a function that returns a value, so a PPD that fails to open is
  // only recorded here.
  EXPECT_TRUE(ppd) << ppdPath;
  // Starts as null with a count of 0, since cupsParseOptions adds to the array it is given.
  cups_option_t* options = nullptr;
  const int count = cupsParseOptions(jobOptions, 0, &options);
  // The defaults go first: marking them resets the choices, so the job options would be lost in
  // the other order.
  ppdMarkDefaults(ppd.get());
  cupsMarkOptions(ppd.get(), count, options);
  PrinterOptions record;
  std::memset(&record, 0xA5, sizeof record);  // every field must be written
  ReadPrinterOptions(ppd.get(), record);
  // The array belongs to this function. The record holds plain numbers and stays valid after the
  // options and the PPD are gone.
  cupsFreeOptions(count, options);
  return record;
}

// Distinct defaults make a keyword read into the wrong field show up as a wrong number. The odd
// ones stand where 4, 9, 10 and 11 would be.
TEST(ReadPrinterOptionsTest, EachKeywordFillsItsOwnField) {
  // Each option of this PPD defaults to its own number (row + 2), except the
  // four odd ones whose expected values are spelled out.
  const PrinterOptions o = ReadWithJobOptions(FixturePath("distinct-defaults.ppd"), "");
  EXPECT_EQ(o.modelNumber, 1003);
  EXPECT_EQ(o.printSpeed, 2);
  EXPECT_EQ(o.printDensity, 3);
  EXPECT_EQ(o.labelGap, 3);  // "3mm"
  EXPECT_EQ(o.paperSel, 5);
  EXPECT_EQ(o.mediaSel, 6);
  EXPECT_EQ(o.afterDo, 7);
  EXPECT_EQ(o.cutPage, 8);
  EXPECT_EQ(o.offset, 0);   // default names no existing choice
  EXPECT_EQ(o.rotate, -1);  // "-1"
  EXPECT_EQ(o.mirror, 0);   // "Auto"
  EXPECT_EQ(o.reversePhase, 12);
  EXPECT_EQ(o.horizontalOffset, 13);
  EXPECT_EQ(o.verticalOffset, 14);
  EXPECT_EQ(o.rememberToPrint, 15);
  EXPECT_EQ(o.printerSpeedSel, 16);
  EXPECT_EQ(o.cutterSel, 17);
  EXPECT_EQ(o.beeperSel, 18);
  EXPECT_EQ(o.cashboxSel, 19);
  EXPECT_EQ(o.beforeCutFeedPaper, 20);
  EXPECT_EQ(o.afterCutFeedPaper, 21);
  EXPECT_EQ(o.printBlankSpace, 22);
  EXPECT_EQ(o.printLogo, 23);
}

TEST(ReadPrinterOptionsTest, JobOptionsOverrideDefaults) {
  const PrinterOptions o = ReadWithJobOptions(FixturePath("distinct-defaults.ppd"),
                                              "OP_CutterSel=1 OP_PrinterSpeedSel=0 OP_Mirror=3mm");
  EXPECT_EQ(o.cutterSel, 1);
  EXPECT_EQ(o.printerSpeedSel, 0);
  // The default "Auto" reads as 0, so the 3 can only come from the job's "3mm".
  EXPECT_EQ(o.mirror, 3);
  EXPECT_EQ(o.beeperSel, 18);  // neighbours keep their defaults
  EXPECT_EQ(o.cashboxSel, 19);
}

// A choice counts by its leading number: a unit after it is ignored, a word gives 0, and a number
// beyond 32 bits stops at the nearest limit instead of wrapping.
TEST(ReadPrinterOptionsTest, ChoiceNamesAsNumbers) {
  struct Case {
    const char* choice;
    int32_t expected;
  } cases[] = {
      {"3mm", 3},
      {"Auto", 0},
      {"True", 0},
      {"-1", -1},
      {"-3", -3},
      {"10", 10},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    const std::string options = std::string("OP_AfterCutFeedPaper=") + c.choice;
    EXPECT_EQ(
        ReadWithJobOptions(FixturePath("receipt-test.ppd"), options.c_str()).afterCutFeedPaper,
        c.expected)
        << c.choice;
  }
}

// The job asks for a cut, but a PPD without that option has nothing to mark, so the field stays 0.
// Only the model number is filled.
TEST(ReadPrinterOptionsTest, PpdWithoutTheOptionsGivesZeros) {
  const PrinterOptions o = ReadWithJobOptions(FixturePath("no-options.ppd"), "OP_CutterSel=1");
  PrinterOptions expected{};
  expected.modelNumber = 1005;
  // Comparing the memory covers the fields that no test names, and shows that none of the 0xA5
  // filling is left.
  EXPECT_EQ(std::memcmp(&o, &expected, sizeof o), 0);
}

TEST(ReadPrinterOptionsTest, NoPpdGivesAllZeros) {
  PrinterOptions record;
  // Filled with a pattern first, so that zeros afterwards prove the call wrote them.
  std::memset(&record, 0x5A, sizeof record);
  ReadPrinterOptions(nullptr, record);
  PrinterOptions zero{};
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
}

TEST(LookupIntOptionTest, FallsBackToTheStatedDefaultWhenNothingIsMarked) {
  // Without ppdMarkDefaults nothing is marked, so the default choice counts.
  PpdHandle ppd(ppdOpenFile(FixturePath("distinct-defaults.ppd").c_str()));
  ASSERT_TRUE(ppd);
  EXPECT_EQ(LookupIntOption(ppd.get(), "OP_BeeperSel"), 18);
  // The default of this option names a choice that the PPD does not have; that reads as 0, as an
  // unknown option does.
  EXPECT_EQ(LookupIntOption(ppd.get(), "OP_OFFSet"), 0);
  EXPECT_EQ(LookupIntOption(ppd.get(), "OP_NoSuchOption"), 0);
}

// A sign counts only directly before a digit, so "- 5" is 0. Leading zeros are no overflow,
// however many: thirty digits ending in 17 are 17. The longest number is ten times 2^64, which
// would wrap to 0 in 64 bits; it must give INT32_MAX.
TEST(LeadingNumberTest, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"  42", 42},
      {"+7x", 7},
      {"-0", 0},
      {"12abc34", 12},
      {"- 5", 0},
      {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"000000000000000000000000000017", 17},
      {"184467440737095516160", INT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.expected) << '"' << c.text << '"';
  // Null reads as 0, where atoi itself has no defined result.
  EXPECT_EQ(LeadingNumber(nullptr), 0);
}

}  // namespace
