// Hostile IPP: malformed requests and documents sent to the printer
// application over a raw connection, each to a server of its own. After each
// one the server still answers, every job it made reaches a final state
// within seconds, and where IPP defines the answer, that is the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "printerapp/app_support.h"
#include "printerapp/raw_ipp.h"
#include "support/test_support.h"

namespace {

// Bounds the Create-Job, the request of the case and the probes for whether the printer still
// answers.
constexpr int kAnswerMs = 10000;
// One allowance for the whole list of jobs, not for each: JobsAtTheirEnd works out a single
// deadline before it visits the first.
constexpr int kJobEndSeconds = 10;
// Negative, so it lies below IPP_STATUS_ERROR_BAD_REQUEST and the test's comparisons with that
// status do not take it for a refusal by IPP.
constexpr int kNoIppAnswer = -1;  // an HTTP error, or the connection closed

// What a case learns about its server at run time. The test fills it in before it calls post,
// because the port and the job number are not known when the table of cases is built.
struct Target {
  int port;
  std::string printer;
  int job;  // made by a Create-Job before the case's request, or 0
};

// Judged on the jobs the server lists after the answer. For kCompletedOrRefused and kDocumentError
// the status answered also decides which end is the right one.
enum class Outcome {
  kAnyEnd,              // whatever jobs there are end
  kNoJob,               // refused, no job made
  kCompletedOrRefused,  // printed whole, or refused as a format not supported
  kCompleted,           // a whole document, the control of the cases around it
  kDocumentError,       // ended aborted for its document, never completed
};

struct HostileCase {
  // Becomes the name of the test, so Google Test needs it unique and made of letters, digits or
  // underscores.
  const char* name;
  // Has the test send a Create-Job first and put its number in Target::job, which SendDocument
  // then names.
  bool createJobFirst;
  // A plain function pointer, so the lambdas in the table can capture nothing; whatever varies
  // from run to run has to come in through Target.
  HttpPost (*post)(const Target&);
  std::vector<int> statuses;  // the IPP answers allowed; empty for any
  Outcome outcome;
};

HttpPost Post(const Target& t, Bytes body) {
  return {"/ipp/print/" + t.printer, std::move(body)};
}

using AddAttributes = void (*)(ipp_t*);

// Builds a well-formed message, which the cases then damage byte by byte. The add function runs
// last, so attributes it puts in the job group follow the operation attributes, in the order IPP
// requires. A null format is passed for operations that carry no document.
Bytes Message(const Target& t, ipp_op_t op, const char* format, AddAttributes add = nullptr) {
  IppHandle request = NewPrinterRequest(op, t.port, t.printer, format);
  // Send-Document finds its job by printer and number together. Marking the document as the last
  // one closes the job; otherwise the job could go on waiting for more documents and reach no
  // final state.
  if (op == IPP_OP_SEND_DOCUMENT) {
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", t.job);
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "last-document", 1);
  }
  if (add) add(request.get());
  return SerializeIpp(request.get());
}

// IPP puts the document straight after the end-of-attributes byte, with no length or separator
// between them, so joining the two byte strings is the whole format.
Bytes PrintJob(const Target& t, const char* format, const Bytes& document,
               AddAttributes add = nullptr) {
  return Concat({Message(t, IPP_OP_PRINT_JOB, format, add), document});
}

Bytes SendDocument(const Target& t, const char* format, const Bytes& document) {
  return Concat({Message(t, IPP_OP_SEND_DOCUMENT, format), document});
}

Bytes GetPrinterAttributes(const Target& t) {
  return Message(t, IPP_OP_GET_PRINTER_ATTRIBUTES, nullptr);
}

// Where the attribute's name starts in a serialized message: its value tag
// is 3 bytes before, its value length right after the name.
size_t NameAt(const Bytes& message, const char* name) {
  // Finds the first occurrence. The callers that search a body with its document still find the
  // attribute, since attributes come before the document. A name that is absent gives
  // message.size(), and the callers index from the result unchecked, so the name must be in the
  // message.
  const auto found = std::search(message.begin(), message.end(), name, name + std::strlen(name));
  return static_cast<size_t>(found - message.begin());
}

// Overwrites a two-byte big-endian length in place: 3 becomes 00 03. The message keeps its size,
// so a caller that wants the value to match the new length has to erase or insert bytes itself.
void PutLength(Bytes& message, size_t at, unsigned length) {
  message[at] = static_cast<unsigned char>(length >> 8);
  message[at + 1] = static_cast<unsigned char>(length);
}

// A small page of ink.
Bytes SmallPwg() {
  return PwgRasterDocument(72, 400, 7);
}

// Where cupsColorOrder is in a PWG raster stream: after the sync word, the
// four strings of 64 bytes and 35 numbers of the page header.
constexpr size_t kPwgColorOrderAt = 4 + 4 * 64 + 35 * 4;

// An URF page header's width and height, both set to the value.
Bytes UrfClaiming(uint32_t size) {
  // A URF file opens with 12 bytes, and the width and height lie 12 and 16 bytes into the page
  // header after them, hence 24 and 28. Both are big-endian: 100000 is written as 00 01 86 A0. The
  // rows stay those of a 64 by 64 page, far fewer than the header then claims.
  Bytes urf = UrfDocument(64, 64, 5);
  for (size_t at : {24u, 28u})
    for (int i = 0; i < 4; ++i) urf[at + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
  return urf;
}

// kCases copies this list and the three after it while it is built, and globals in one file are
// built from top to bottom, so they must stay above the table.
const std::vector<int> kBadRequest = {IPP_STATUS_ERROR_BAD_REQUEST, kNoIppAnswer};
// The server may accept a job before it has read the document, so a success status is allowed even
// for a broken one; the job's own end then has to show the error.
const std::vector<int> kAcceptedOrDocumentError = {
    IPP_STATUS_OK, IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR,
    IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE};
// Plain IPP_STATUS_OK is left out on purpose: a server that does not honour the value has to say
// so, by refusing the job or by reporting the attribute as ignored or substituted.
const std::vector<int> kBadValue = {IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                                    IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED};
const std::vector<int> kPrintedOrNotSupported = {IPP_STATUS_OK,
                                                 IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED,
                                                 IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED};

// Where a row has no list of statuses, the outcome and the checks on the server are what judge it.
// The whole documents guard the test itself: if one of them fails, its broken variants prove
// nothing about how damage is handled.
const HostileCase kCases[] = {
    // The IPP message itself.
    {"TruncatedHeader", false,
     [](const Target& t) { return Post(t, Cut(GetPrinterAttributes(t), 5)); }, kBadRequest,
     Outcome::kNoJob},
    {"TruncatedInAValue", false,
     [](const Target& t) {
       const Bytes message = Message(t, IPP_OP_PRINT_JOB, "image/pwg-raster");
       // The name takes 11 bytes and the value length 2, so 20 bytes from the start of the name
       // the cut falls 7 bytes into the URI.
       return Post(t, Cut(message, NameAt(message, "printer-uri") + 20));
     },
     kBadRequest, Outcome::kNoJob},
    {"NoEndOfAttributes", false,
     [](const Target& t) {
       const Bytes message = Message(t, IPP_OP_PRINT_JOB, "image/pwg-raster");
       // No document is appended here, so the last byte is the end-of-attributes tag and dropping
       // it leaves every attribute whole.
       return Post(t, Cut(message, message.size() - 1));
     },
     kBadRequest, Outcome::kNoJob},
    {"VersionNineNine",
     false,
     [](const Target& t) {
       Bytes message = GetPrinterAttributes(t);
       // The first two bytes of an IPP message are the major and the minor version.
       message[0] = message[1] = 9;
       return Post(t, message);
     },
     {IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED},
     Outcome::kNoJob},
    {"PrintJobVersionZero",
     false,
     [](const Target& t) {
       Bytes body = PrintJob(t, "image/pwg-raster", SmallPwg());
       body[0] = body[1] = 0;
       return Post(t, body);
     },
     {IPP_STATUS_ERROR_VERSION_NOT_SUPPORTED},
     Outcome::kNoJob},
    {"CharsetAsKeyword",
     false,
     [](const Target& t) {
       Bytes body = PrintJob(t, "image/pwg-raster", SmallPwg());
       // Changes the type alone. The name, the lengths and the value stay as they were, so the
       // message can still be split into attributes and the wrong tag is what remains to be
       // refused.
       body[NameAt(body, "attributes-charset") - 3] = IPP_TAG_KEYWORD;
       return Post(t, body);
     },
     {IPP_STATUS_ERROR_BAD_REQUEST},
     Outcome::kNoJob},
    {"ReservedValueTag",
     false,
     [](const Target& t) {
       Bytes body = PrintJob(t, "image/pwg-raster", SmallPwg(), [](ipp_t* request) {
         ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "halvorn-cutter", nullptr, "none");
       });
       body[NameAt(body, "halvorn-cutter") - 3] = 0x5F;
       return Post(t, body);
     },
     {},
     Outcome::kAnyEnd},
    {"IntegerOfThreeBytes", false,
     [](const Target& t) {
       Bytes message = Message(t, IPP_OP_PRINT_JOB, "image/pwg-raster", [](ipp_t* request) {
         ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 1);
       });
       // The name has 6 letters, so this is where the value length starts.
       const size_t length = NameAt(message, "copies") + 6;
       PutLength(message, length, 3);
       // Removes the first of the value's four bytes, turning 00 00 00 01 into 00 00 01. The
       // length now says 3 and matches, so whatever follows is still found in its place and the
       // fault is the size of the integer, not a shifted message.
       message.erase(message.begin() + static_cast<long>(length + 2));
       return Post(t, Concat({message, SmallPwg()}));
     },
     kBadRequest, Outcome::kNoJob},
    {"ValueLongerThanTheMessage", false,
     [](const Target& t) {
       Bytes message = GetPrinterAttributes(t);
       // The length comes right after the 11 letters of the name. No bytes are added, so the value
       // claims to run past the end of the message.
       PutLength(message, NameAt(message, "printer-uri") + 11, 0xFFFF);
       return Post(t, message);
     },
     kBadRequest, Outcome::kNoJob},
    {"JobNameOf65535Bytes",
     false,
     [](const Target& t) {
       Bytes message = Message(t, IPP_OP_PRINT_JOB, "image/pwg-raster", [](ipp_t* request) {
         ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "x");
       });
       const size_t length = NameAt(message, "job-name") + 8;
       PutLength(message, length, 0xFFFF);
       // The value already holds one x, right after the two length bytes. Adding 0xFFFE, or 65534,
       // more makes 65535, which is what the length now says and the most its two bytes can
       // express.
       message.insert(message.begin() + static_cast<long>(length + 3), 0xFFFE, 'x');
       return Post(t, Concat({message, SmallPwg()}));
     },
     {},
     Outcome::kAnyEnd},
    {"TenThousandAttributes",
     false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/pwg-raster", SmallPwg(), [](ipp_t* request) {
                     // The numbered names are distinct, so this tests the number of attributes and
                     // not repeated ones.
                     for (int i = 0; i < 10000; ++i)
                       ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER,
                                     ("x-attribute-" + std::to_string(i)).c_str(), i);
                   }));
     },
     {},
     Outcome::kAnyEnd},
    {"TenThousandValuesOfAKeyword",
     false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/pwg-raster", SmallPwg(), [](ipp_t* request) {
                     // One attribute with many values, where the case before has many attributes
                     // with one value each.
                     const std::vector<const char*> values(10000, "every-page");
                     ippAddStrings(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "halvorn-cutter", 10000,
                                   nullptr, values.data());
                   }));
     },
     {IPP_STATUS_ERROR_BAD_REQUEST, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
      IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED},
     Outcome::kAnyEnd},
    {"StoredLogoOfIntMax", false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/pwg-raster", SmallPwg(), [](ipp_t* request) {
                     ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "halvorn-stored-logo",
                                   2147483647);
                   }));
     },
     kBadValue, Outcome::kAnyEnd},
    {"FeedBeforeCutAsText", false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/pwg-raster", SmallPwg(), [](ipp_t* request) {
                     ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "halvorn-feed-before-cut",
                                  nullptr, "lots");
                   }));
     },
     kBadValue, Outcome::kAnyEnd},
    {"CopiesOfIntMax", false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/pwg-raster", SmallPwg(), [](ipp_t* request) {
                     // The largest value an IPP integer can hold. Printing that many copies could
                     // not end within the time, so an unqualified OK is not accepted.
                     ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2147483647);
                   }));
     },
     kBadValue, Outcome::kAnyEnd},
    {"MediaColTwiceWithoutASize",
     false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/pwg-raster", SmallPwg(), [](ipp_t* request) {
                     // The collections are built from the inside out. ippAddCollection takes its
                     // own reference, so both handles may release theirs when the lambda returns.
                     IppHandle size(ippNew()), col(ippNew());
                     // A width of 0 beside a length of 20000, which in hundredths of a millimetre
                     // is 200 mm.
                     ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 0);
                     ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 20000);
                     ippAddCollection(col.get(), IPP_TAG_ZERO, "media-size", size.get());
                     ippAddCollection(request, IPP_TAG_JOB, "media-col", col.get());
                     // The same collection again, so the job group holds two attributes of one
                     // name, which IPP forbids.
                     ippAddCollection(request, IPP_TAG_JOB, "media-col", col.get());
                   }));
     },
     {IPP_STATUS_ERROR_BAD_REQUEST, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
      IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED},
     Outcome::kAnyEnd},
    {"FormatNotListed",
     false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "application/x-halvorn-unknown", TextDocument()));
     },
     {IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED},
     Outcome::kNoJob},
    // The HTTP framing.
    {"ContentLengthOfATerabyte",
     false,
     [](const Target& t) {
       HttpPost post = Post(t, GetPrinterAttributes(t));
       // Needs the long long literal: shifting a 32-bit int by 40 is undefined. The value is
       // 1099511627776 bytes, while the body is a short query.
       post.declaredLength = 1LL << 40;
       return post;
     },
     {},
     Outcome::kNoJob},
    {"ChunkedPrintJob",
     false,
     [](const Target& t) {
       // The same job as WholePwgRaster with other framing, so it must print just as well.
       HttpPost post = Post(t, PrintJob(t, "image/pwg-raster", SmallPwg()));
       post.chunked = true;
       post.chunkSeed = 3;
       return post;
     },
     {IPP_STATUS_OK},
     Outcome::kCompleted},
    {"ContentLengthShortOfTheDocument", false,
     [](const Target& t) {
       HttpPost post = Post(t, PrintJob(t, "image/pwg-raster", SmallPwg()));
       // Less than the body really has: a body of 12000 bytes would be declared as 6000.
       post.declaredLength = static_cast<long long>(post.body.size() / 2);
       return post;
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    // Documents, each format whole first, as the control of its hostile cases.
    {"WholePwgRaster",
     false,
     [](const Target& t) { return Post(t, PrintJob(t, "image/pwg-raster", SmallPwg())); },
     {IPP_STATUS_OK},
     Outcome::kCompleted},
    {"CutPwgRaster", false,
     [](const Target& t) {
       const Bytes pwg = SmallPwg();
       return Post(t, PrintJob(t, "image/pwg-raster", Cut(pwg, pwg.size() / 2)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"PwgRasterHeaderWithoutRows", false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/pwg-raster", PwgHeaderOnly(576, 400)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"PwgRasterOf100000Square", false,
     [](const Target& t) {
       // Claims 10000000000 pixels, more than an unsigned 32-bit count can hold, so a size worked
       // out in 32 bits would wrap to something small.
       return Post(t, PrintJob(t, "image/pwg-raster", PwgHeaderOnly(100000, 100000)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"PwgRasterWithoutSyncWord", false,
     [](const Target& t) {
       Bytes pwg = SmallPwg();
       // Copies 4 bytes and so leaves out the string's terminator, which would otherwise overwrite
       // the first byte of the page header.
       std::memcpy(pwg.data(), "RaSX", 4);
       return Post(t, PrintJob(t, "image/pwg-raster", pwg));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"PwgRasterOfColorOrder16384", false,
     [](const Target& t) {
       Bytes pwg = SmallPwg();
       // The field is four bytes, most significant first, so setting the third to 0x40 gives 00 00
       // 40 00.
       pwg[kPwgColorOrderAt + 2] = 0x40;  // big-endian 16384: no cups_order_e
       return Post(t, PrintJob(t, "image/pwg-raster", pwg));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"CutPwgRasterAsOctetStream", false,
     [](const Target& t) {
       const Bytes pwg = SmallPwg();
       // The format is not named here, so the server has to work it out from the content, whose
       // start is intact.
       return Post(t, PrintJob(t, "application/octet-stream", Cut(pwg, pwg.size() / 2)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"WholeUrf",
     false,
     [](const Target& t) { return Post(t, PrintJob(t, "image/urf", UrfDocument(576, 300, 2))); },
     {IPP_STATUS_OK},
     Outcome::kCompleted},
    {"CutUrf", false,
     [](const Target& t) {
       const Bytes urf = UrfDocument(576, 300, 2);
       return Post(t, PrintJob(t, "image/urf", Cut(urf, urf.size() / 2)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"UrfOf100000Square", false,
     [](const Target& t) { return Post(t, PrintJob(t, "image/urf", UrfClaiming(100000))); },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"WholePng",
     false,
     [](const Target& t) { return Post(t, PrintJob(t, "image/png", PngDocument(500, 500, 500))); },
     {IPP_STATUS_OK},
     Outcome::kCompleted},
    {"CutPng", false,
     [](const Target& t) {
       const Bytes png = PngDocument(500, 500, 500);
       return Post(t, PrintJob(t, "image/png", Cut(png, png.size() / 2)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"PngOf100000SquareCut", false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/png", PngDocument(100000, 100000, 4)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"CutPngBySendDocument", true,
     [](const Target& t) {
       const Bytes png = PngDocument(500, 500, 500);
       // Takes the same cut image through the other way of making a job: the job exists before its
       // document arrives, so a refusal leaves it behind.
       return Post(t, SendDocument(t, "image/png", Cut(png, png.size() / 2)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"WholeJpeg",
     false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "image/jpeg", JpegDocument(500, 500, 500)));
     },
     {IPP_STATUS_OK},
     Outcome::kCompleted},
    {"CutJpeg", false,
     [](const Target& t) {
       const Bytes jpeg = JpegDocument(500, 500, 500);
       return Post(t, PrintJob(t, "image/jpeg", Cut(jpeg, jpeg.size() / 2)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"JpegOf60000SquareCut", false,
     [](const Target& t) {
       // JPEG stores each side in 16 bits, so 100000 cannot be stated. At 60000 the page is
       // 3600000000 pixels, already beyond a signed 32-bit integer.
       return Post(t, PrintJob(t, "image/jpeg", JpegDocument(60000, 60000, 16)));
     },
     kAcceptedOrDocumentError, Outcome::kDocumentError},
    {"GarbageAsOctetStream",
     false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "application/octet-stream", Repeat({0xA5, 0x00, 0x17}, 3000)));
     },
     {IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR,
      IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE, IPP_STATUS_OK},
     Outcome::kDocumentError},
    // Formats a printer may offer or not: printed whole, or refused.
    {"RawCommandsByPrintJob", false,
     [](const Target& t) {
       return Post(t, PrintJob(t, "application/vnd.halvorn-escpos", RawCommandDocument()));
     },
     kPrintedOrNotSupported, Outcome::kCompletedOrRefused},
    {"RawCommandsBySendDocument", true,
     [](const Target& t) {
       return Post(t, SendDocument(t, "application/vnd.halvorn-escpos", RawCommandDocument()));
     },
     kPrintedOrNotSupported, Outcome::kCompletedOrRefused},
    {"PlainText", false,
     [](const Target& t) { return Post(t, PrintJob(t, "text/plain", TextDocument())); },
     kPrintedOrNotSupported, Outcome::kCompletedOrRefused},
};

// The state stays 0 unless a final one was seen, and no IPP job state has that number.
struct JobEnd {
  int id = 0;
  int state = 0;  // 0: not final within the time
  std::string reasons;
};

// Every job the printer has, each once final or at the deadline; false
// when the server does not list them.
bool JobsAtTheirEnd(const PrinterApp& app, const std::string& printer, int seconds,
                    std::vector<JobEnd>& ends) {
  ipp_t* list = ippNewRequest(IPP_OP_GET_JOBS);
  app.AddPrinterUri(list, printer);
  // Get-Jobs lists unfinished jobs by default, so without this a job that had already ended would
  // be missed.
  ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddString(list, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
  IppHandle jobs(app.Request(list, "/ipp/print/" + printer));
  if (!jobs || ippGetStatusCode(jobs.get()) != IPP_STATUS_OK) return false;
  // The answer has one group of attributes per job; the search runs on across the groups and so
  // collects one number from each.
  for (ipp_attribute_t* attr = ippFindAttribute(jobs.get(), "job-id", IPP_TAG_INTEGER); attr;
       attr = ippFindNextAttribute(jobs.get(), "job-id", IPP_TAG_INTEGER))
    ends.push_back({ippGetInteger(attr, 0), 0, ""});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (JobEnd& end : ends) {
    // Asks before it looks at the clock, so a job late in the list is queried at least once even
    // when earlier ones have used up the time.
    do {
      ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
      app.AddPrinterUri(request, printer);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", end.id);
      IppHandle job(app.Request(request, "/ipp/print/" + printer));
      // With no answer or no such attribute, CUPS gives 0 here, which counts as not final, so a
      // failed query is tried again until the deadline.
      const int state = ippGetInteger(ippFindAttribute(job.get(), "job-state", IPP_TAG_ENUM), 0);
      // Canceled, aborted and completed are 7, 8 and 9, the highest job states, so one comparison
      // covers the three.
      if (state >= IPP_JSTATE_CANCELED) {
        end.state = state;
        char reasons[1024] = "";
        ippAttributeString(ippFindAttribute(job.get(), "job-state-reasons", IPP_TAG_KEYWORD),
                           reasons, sizeof reasons);
        end.reasons = reasons;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
  }
  return true;
}

// The end of the server's log, where a failure's cause is.
std::string LogTail(const PrinterApp& app) {
  const std::string log = app.Log();
  // The size is compared first because it is unsigned: subtracting 3000 from a shorter log would
  // wrap round. A log of 5000 bytes is returned from byte 2000 on.
  return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

std::string StatusName(int status) {
  return status == kNoIppAnswer ? "no IPP answer"
                                : ippErrorString(static_cast<ipp_status_t>(status));
}

// Being aborted is not enough, as a job can be aborted for other causes. The reasons may be
// several keywords in one string, so they are searched rather than compared.
bool ForItsDocument(const JobEnd& end) {
  return end.state == IPP_JSTATE_ABORTED &&
         (end.reasons.find("document-format-error") != std::string::npos ||
          end.reasons.find("document-unprintable-error") != std::string::npos);
}

bool Allowed(const std::vector<int>& statuses, int status) {
  // An empty list allows kNoIppAnswer too.
  return statuses.empty() || std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Google Test calls this to show the parameter; without it, a failure would print the raw bytes of
// the struct.
void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileIppTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileIppTest, ServerAnswersAndEveryJobEnds) {
  const HostileCase& c = GetParam();
  // Declared before the application, so it is destroyed after it and the folder outlasts the
  // server that uses it.
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  Target target{app.Port(), "till", 0};
  if (c.createJobFirst) {
    // This request is well formed, so a failure here is one of the setup and ends the test before
    // the hostile request is sent.
    const HttpAnswer created = SendRaw(
        app.Port(),
        HttpPostBytes(Post(target, Message(target, IPP_OP_CREATE_JOB, nullptr)), app.Port()),
        kAnswerMs);
    target.job = created.JobId();
    ASSERT_GT(target.job, 0) << StatusName(created.IppStatus());
  }

  const HttpAnswer answer =
      SendRaw(app.Port(), HttpPostBytes(c.post(target), app.Port()), kAnswerMs);
  // Kept until the end, since what counts as a right end for a job depends on it.
  const int status = answer.IppStatus();
  std::string why;
  // Comes before the status is judged: if the server has died, its state and log explain more than
  // an unexpected status would.
  ASSERT_TRUE(PrinterAnswers(app.Port(), "till", kAnswerMs, why))
      << "after " << StatusName(status) << ": " << why << "; the server " << ServerState(app.Pid())
      << "\n"
      << app.Console() << LogTail(app);
  // A client whose Send-Document is refused cancels the job it made, as
  // IPP tells it to; the job then ends.
  if (target.job && status >= IPP_STATUS_ERROR_BAD_REQUEST) app.Cancel("till", target.job);

  // An expectation and not an assertion, so the jobs are still examined after a wrong answer.
  EXPECT_TRUE(Allowed(c.statuses, status)) << "answered " << StatusName(status);
  // Jobs are printed after the answer: the server must outlive them too.
  std::vector<JobEnd> jobs;
  // The second probe catches a server that lists its jobs and then falls while printing the last
  // of them.
  ASSERT_TRUE(JobsAtTheirEnd(app, "till", kJobEndSeconds, jobs) &&
              PrinterAnswers(app.Port(), "till", kAnswerMs, why))
      << "the server stopped answering while it printed: " << why << "; the server "
      << ServerState(app.Pid()) << "\n"
      << app.Console() << LogTail(app);
  for (const JobEnd& end : jobs) {
    SCOPED_TRACE("job " + std::to_string(end.id));
    EXPECT_NE(end.state, 0) << "not ended within " << kJobEndSeconds << " s";
    switch (c.outcome) {
      case Outcome::kAnyEnd:
        break;
      case Outcome::kNoJob:
        // Reaching this point is the failure, whatever state the job is in, because the loop runs
        // once for each job listed.
        ADD_FAILURE() << "a job was made, state " << end.state;
        break;
      case Outcome::kCompleted:
        EXPECT_EQ(end.state, IPP_JSTATE_COMPLETED) << end.reasons;
        break;
      case Outcome::kCompletedOrRefused:
        if (status == IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED) {
          // After a refused Print-Job target.job is 0, which matches no job, so any job listed
          // fails. After a refused Send-Document the job from Create-Job remains and is the one
          // allowed: if that was job 1, a job 2 would fail.
          EXPECT_EQ(end.id, target.job) << "a refused job was made";
        } else {
          EXPECT_EQ(end.state, IPP_JSTATE_COMPLETED) << end.reasons;
        }
        break;
      case Outcome::kDocumentError:
        if (status >= IPP_STATUS_ERROR_BAD_REQUEST) {
          // After a refusal the job may have been canceled by this test or aborted by the server,
          // so its reasons are not checked.
          EXPECT_NE(end.state, IPP_JSTATE_COMPLETED);
        } else {
          // An accepted document leaves the job as the one place where the client can learn of the
          // error, so the reason has to be there.
          EXPECT_TRUE(ForItsDocument(end)) << "state " << end.state << ", reasons " << end.reasons;
        }
        break;
    }
  }
  if (c.outcome == Outcome::kCompleted) {
    // The loop above passes when there are no jobs at all, so the count has to be checked on its
    // own.
    EXPECT_EQ(jobs.size(), 1u);
  }
  // Read last, so that it also takes in what the server wrote while it printed.
  EXPECT_EQ(SanitizerReport(app.Console()), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileIppTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
