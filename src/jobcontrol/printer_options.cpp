// The printer option record: every PPD option as the number its chosen
// choice's name begins with.
#include <algorithm>
#include <cctype>
#include <climits>

#include "jobcontrol/jobcontrol.h"

// Skips white space, takes at most one sign, then reads decimal digits up to the first other
// character: "80mm" gives 80, "-3x" gives -3. Null, empty or non-numeric text gives 0.
int32_t LeadingNumber(const char* text) {
  if (!text) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  // Past 2^31 the value only saturates, so keep it there while digits follow.
  constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
  // Needs 64 bits: one step from the cap reaches about 2.1e10 before min() pulls it back.
  int64_t magnitude = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
    magnitude = std::min(kCap, magnitude * 10 + (*text - '0'));
  // The cap of 2^31 negates to exactly INT32_MIN; a positive value must stop one lower, at
  // INT32_MAX.
  if (negative) return static_cast<int32_t>(-magnitude);
  return static_cast<int32_t>(std::min<int64_t>(magnitude, INT32_MAX));
}

// The marked choice wins, then the PPD's default. A missing option also gives 0, so callers cannot
// tell it from a choice whose name begins with 0.
int32_t LookupIntOption(ppd_file_t* ppd, const char* keyword) {
  if (const ppd_choice_t* marked = ppdFindMarkedChoice(ppd, keyword))
    return LeadingNumber(marked->choice);
  ppd_option_t* option = ppdFindOption(ppd, keyword);
  if (!option) return 0;
  // defchoice is only a name; if the option lists no such choice, the result is 0.
  const ppd_choice_t* fallback = ppdFindChoice(option, option->defchoice);
  return fallback ? LeadingNumber(fallback->choice) : 0;
}

// Mark the PPD with the job's options beforehand, or only its defaults are seen here.
void ReadPrinterOptions(ppd_file_t* ppd, PrinterOptions& printerOptions) {
  // Reset before the null check, so that without a PPD no earlier values remain.
  printerOptions = PrinterOptions{};
  if (!ppd) return;
  PrinterOptions& o = printerOptions;
  o.modelNumber = ppd->model_number;
  o.printDensity = LookupIntOption(ppd, "PrintDensity");
  o.printSpeed = LookupIntOption(ppd, "PrintSpeed");
  o.labelGap = LookupIntOption(ppd, "OP_LabelGAP");
  o.paperSel = LookupIntOption(ppd, "OP_PaperSel");
  o.mediaSel = LookupIntOption(ppd, "OP_MediaSel");
  o.afterDo = LookupIntOption(ppd, "OP_AfterDo");
  o.cutPage = LookupIntOption(ppd, "OP_CutPage");
  o.offset = LookupIntOption(ppd, "OP_OFFSet");
  o.rotate = LookupIntOption(ppd, "OP_Rotate");
  o.mirror = LookupIntOption(ppd, "OP_Mirror");
  o.reversePhase = LookupIntOption(ppd, "OP_ReversePhase");
  o.horizontalOffset = LookupIntOption(ppd, "OP_HorizontalOffset");
  o.verticalOffset = LookupIntOption(ppd, "OP_VerticalOffset");
  o.rememberToPrint = LookupIntOption(ppd, "OP_RememberToPrint");
  o.printerSpeedSel = LookupIntOption(ppd, "OP_PrinterSpeedSel");
  o.cutterSel = LookupIntOption(ppd, "OP_CutterSel");
  o.beeperSel = LookupIntOption(ppd, "OP_BeeperSel");
  o.cashboxSel = LookupIntOption(ppd, "OP_CashboxSel");
  o.beforeCutFeedPaper = LookupIntOption(ppd, "OP_BeforeCutFeedPaper");
  o.afterCutFeedPaper = LookupIntOption(ppd, "OP_AfterCutFeedPaper");
  o.printBlankSpace = LookupIntOption(ppd, "OP_PrintBlankSpace");
  o.printLogo = LookupIntOption(ppd, "OP_PrintLogo");
  o.paperLimit = LookupIntOption(ppd, "OP_PaperLimit");
}
