// halvorn_ipp_fuzzer: a mutation fuzzer of IPP requests against the printer
// application. It starts the application on a free loopback port with two
// printers printing into files, builds real requests with libcups (queries,
// Validate-Job, Print-Job, Create-Job and Send-Document with small documents
// and the receipt options), serializes them, alters them (bits, tags and
// lengths, cuts, attributes repeated or dropped, versions, documents, the
// HTTP framing) and sends each over a raw connection. After every request
// both printers must answer Get-Printer-Attributes within a bounded time;
// at the end every job left must end once cancelled, and the server's
// console must hold no sanitizer report. Only print
// and query operations are sent, so nothing may legitimately remove a
// printer.
//
//   halvorn_ipp_fuzzer [--seconds N] [--seed N] [--findings DIR] [--replay FILE|DIR]...
//
// --seconds defaults to FUZZ_SECONDS, else 60; the seed, when not given,
// is drawn and printed. On a finding the last requests sent are written to
// the findings folder as they went on the wire; --replay sends such files
// (all files of a folder, in name order) before fuzzing, so they serve as
// regression cases.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/app_support.h"
#include "printerapp/raw_ipp.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRequestMs = 5000;  // for the fuzzed request's answer
constexpr int kAliveMs = 15000;   // for the check after it
// Requests kept for a finding: jobs wait their turn, so the one that brings
// the server down may have been sent a while before.
constexpr size_t kKeptRequests = 64;
constexpr int kJobsEndMs = 20000;  // for the jobs left at the end, once cancelled
const char* const kPrinters[] = {"till", "kitchen"};

// The operations it may send: printing and queries, never one that could
// take a printer away (Delete-Printer, Shutdown-*, Disable-*, Pause-*, Set-*).
const uint16_t kAllowedOps[] = {
    IPP_OP_PRINT_JOB,  IPP_OP_VALIDATE_JOB,       IPP_OP_CREATE_JOB, IPP_OP_SEND_DOCUMENT,
    IPP_OP_CANCEL_JOB, IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_GET_JOBS,   IPP_OP_GET_PRINTER_ATTRIBUTES,
    IPP_OP_CLOSE_JOB};

struct Document {
  const char* format;
  Bytes bytes;
};

struct Sent {
  std::string what;
  Bytes wire;
};

class Fuzzer {
 public:
  Fuzzer(uint32_t seed, int port) : random_(seed), port_(port) { MakeDocuments(); }

  // One request, or a Create-Job and its Send-Document; false when the
  // server stops answering.
  bool Round();
  bool EveryJobEnds();
  bool Replay(Bytes wire, const std::string& name);
  const std::deque<Sent>& Recent() const { return recent_; }
  void Summary() const;
  std::string lastWhy;

 private:
  uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(random_() % n) : 0; }
  bool Chance(int percent) { return Below(100) < static_cast<uint32_t>(percent); }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

  void MakeDocuments();
  void AddJobAttributes(ipp_t* request);
  Bytes Mutate(Bytes message);
  void MutateDocument(Bytes& document);
  void KeepAllowedOperation(Bytes& message);
  HttpAnswer Send(const std::string& what, const std::string& printer, Bytes body, bool mutate);
  bool Alive();
  std::vector<int> UnfinishedJobs(const std::string& printer);

  std::mt19937 random_;
  int port_;
  std::vector<Document> documents_;
  std::vector<int> jobs_;  // ids seen, for Get-Job-Attributes, Send-Document and Cancel-Job
  std::deque<Sent> recent_;
  std::map<std::string, int> answers_;
  long rounds_ = 0;
  int replayedJob_ = 0;
};

void Fuzzer::MakeDocuments() {
  documents_ = {
      {"image/pwg-raster", PwgRasterDocument(72, 120, 1)},
      {"image/pwg-raster",
       WriteRasterStream({RandomPage(48, 60, 2), BlankPage(48, 30)}, CUPS_RASTER_WRITE_PWG)},
      {"image/pwg-raster", PwgHeaderOnly(576, 100)},
      {"image/urf", UrfDocument(96, 40, 3)},
      {"image/png", PngDocument(64, 48, 48)},
      {"image/png", PngDocument(300, 20, 20)},
      {"image/jpeg", JpegDocument(64, 64, 64)},
      {"text/plain", TextDocument()},
      {"application/octet-stream", PngDocument(32, 32, 32)},
      {"application/octet-stream", PwgRasterDocument(72, 30, 4)},
      {"application/vnd.halvorn-escpos", RawCommandDocument()},
  };
}

void Fuzzer::AddJobAttributes(ipp_t* request) {
  static const char* const kCutter[] = {"none", "every-page", "feed-at-job-end", "sideways"};
  static const char* const kDrawer[] = {"none", "job-start"};
  static const char* const kBeeper[] = {"none", "page-start", "job-start", "page-end", "job-end"};
  static const char* const kBlank[] = {"trim", "keep", ""};
  static const char* const kImageMode[] = {"raster", "column"};
  static const char* const kMedia[] = {"om_80mm-roll_80x200mm", "om_58mm-roll_58x100mm",
                                       "roll_max_80x5000mm", "iso_a4_210x297mm", "custom_x"};
  static const char* const kScaling[] = {"auto", "auto-fit", "fill", "fit", "none", "huge"};
  static const int kNumbers[] = {0, 1, 3, 8, 9, 12, 33, 34, -3, INT_MAX, INT_MIN};
  auto keyword = [&](const char* name, const char* value) {
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, name, nullptr, value);
  };
  auto integer = [&](const char* name, int value) {
    ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, name, value);
  };
  if (Chance(40)) keyword("halvorn-cutter", Pick(kCutter));
  if (Chance(30)) keyword("halvorn-drawer-pulse", Pick(kDrawer));
  if (Chance(30)) keyword("halvorn-beeper", Pick(kBeeper));
  if (Chance(30)) integer("halvorn-stored-logo", Pick(kNumbers));
  if (Chance(30)) {
    if (Chance(20))
      keyword("halvorn-feed-before-cut", "lots");
    else
      integer("halvorn-feed-before-cut", Pick(kNumbers));
  }
  if (Chance(30)) keyword("halvorn-blank-space", Pick(kBlank));
  if (Chance(30)) keyword("halvorn-image-mode", Pick(kImageMode));
  if (Chance(30)) keyword("media", Pick(kMedia));
  if (Chance(20)) {
    ipp_t* col = ippNew();
    ipp_t* size = ippNew();
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension",
                  Chance(80) ? 8000 : Pick(kNumbers));
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension",
                  Chance(50) ? 20000 : Pick(kNumbers));
    ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
    ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "main-roll");
    ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
    ippDelete(size);
    ippDelete(col);
  }
  if (Chance(20)) {
    const int finishings[] = {IPP_FINISHINGS_NONE, IPP_FINISHINGS_TRIM, IPP_FINISHINGS_STAPLE};
    ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "finishings", Pick(finishings));
  }
  if (Chance(20)) integer("copies", Chance(70) ? 1 + static_cast<int>(Below(3)) : Pick(kNumbers));
  if (Chance(20)) keyword("print-scaling", Pick(kScaling));
}

// A few changes of one kind or another, on the message's own structure
// where that is known.
Bytes Fuzzer::Mutate(Bytes message) {
  // Where each attribute (with its extra values) and each tag, name length
  // and value length are.
  struct Field {
    size_t start, end;
  };
  std::vector<Field> attributes;
  std::vector<size_t> tags, lengths;
  for (size_t at = 8; at < message.size();) {
    tags.push_back(at);
    if (message[at] < 0x10) {
      if (message[at++] == IPP_TAG_END) break;
      continue;
    }
    if (at + 3 > message.size()) break;
    const size_t nameLength = (message[at + 1] << 8) | message[at + 2];
    const size_t valueAt = at + 3 + nameLength;
    if (valueAt + 2 > message.size()) break;
    const size_t end = valueAt + 2 + ((message[valueAt] << 8) | message[valueAt + 1]);
    lengths.push_back(at + 1);
    lengths.push_back(valueAt);
    if (nameLength || attributes.empty())
      attributes.push_back({at, end});
    else
      attributes.back().end = end;
    at = end;
  }
  auto within = [&](size_t at) { return at < message.size(); };
  const int changes = 1 + static_cast<int>(Below(3));
  for (int change = 0; change < changes && !message.empty(); ++change) {
    switch (Below(11)) {
      case 0:  // a bit
        for (int bits = 1 + Below(4); bits > 0; --bits) {
          const size_t at = Below(static_cast<uint32_t>(message.size()));
          message[at] ^= static_cast<unsigned char>(1u << Below(8));
        }
        break;
      case 1:  // a tag
        if (!tags.empty()) {
          static const unsigned char kTags[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0F, 0x10,
                                                0x12, 0x13, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32,
                                                0x33, 0x34, 0x35, 0x36, 0x37, 0x41, 0x44, 0x45,
                                                0x47, 0x48, 0x49, 0x4A, 0x5F, 0x7F, 0xFF};
          const size_t at = tags[Below(static_cast<uint32_t>(tags.size()))];
          if (within(at))
            message[at] = Chance(80) ? Pick(kTags) : static_cast<unsigned char>(Below(256));
        }
        break;
      case 2:  // a length
        if (!lengths.empty()) {
          const size_t at = lengths[Below(static_cast<uint32_t>(lengths.size()))];
          if (at + 1 < message.size()) {
            const unsigned old = (message[at] << 8) | message[at + 1];
            const unsigned kLengths[] = {0,      1,      old - 1, old + 1,
                                         0x7FFF, 0x8000, 0xFFFF,  Below(65536)};
            const unsigned length = Pick(kLengths) & 0xFFFF;
            message[at] = static_cast<unsigned char>(length >> 8);
            message[at + 1] = static_cast<unsigned char>(length);
          }
        }
        break;
      case 3:  // cut short
        message.resize(Below(static_cast<uint32_t>(message.size())));
        return message;
      case 4:  // an attribute repeated, up to thousands of times
        if (!attributes.empty()) {
          const Field f = attributes[Below(static_cast<uint32_t>(attributes.size()))];
          if (f.end <= message.size()) {
            const Bytes copy(message.begin() + static_cast<long>(f.start),
                             message.begin() + static_cast<long>(f.end));
            const uint32_t times = Chance(10) ? 10000 : 1 + Below(8);
            message.insert(message.begin() + static_cast<long>(f.end), times * copy.size(), 0);
            for (uint32_t i = 0; i < times; ++i)
              std::copy(copy.begin(), copy.end(),
                        message.begin() + static_cast<long>(f.end + i * copy.size()));
          }
        }
        return message;
      case 5:  // an attribute dropped
        if (!attributes.empty()) {
          const Field f = attributes[Below(static_cast<uint32_t>(attributes.size()))];
          if (f.end <= message.size())
            message.erase(message.begin() + static_cast<long>(f.start),
                          message.begin() + static_cast<long>(f.end));
        }
        return message;
      case 6: {  // the version
        static const unsigned char kVersions[][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 0},      {2, 1},
                                                     {2, 2}, {3, 0}, {9, 9}, {0xFF, 0xFF}};
        const auto& version = Pick(kVersions);
        if (message.size() >= 2) {
          message[0] = version[0];
          message[1] = version[1];
        }
        break;
      }
      case 7:  // the request-id
        if (message.size() >= 8) {
          const uint32_t ids[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000,
                                  static_cast<uint32_t>(random_())};
          const uint32_t id = Pick(ids);
          for (int i = 0; i < 4; ++i)
            message[4 + i] = static_cast<unsigned char>(id >> (24 - 8 * i));
        }
        break;
      case 8: {  // an attribute with a huge value, of any tag, in place
        const size_t at = tags.empty() ? 8 : tags[Below(static_cast<uint32_t>(tags.size()))];
        const uint32_t length = Chance(50) ? 0xFFFF : Below(0x10000);
        const char* names[] = {"job-name",
                               "halvorn-cutter",
                               "media",
                               "document-format",
                               "requested-attributes",
                               "printer-uri",
                               "x"};
        const char* name = Pick(names);
        Bytes attribute = {static_cast<unsigned char>(Chance(50) ? 0x44 : Below(256)), 0,
                           static_cast<unsigned char>(std::strlen(name))};
        attribute.insert(attribute.end(), name, name + std::strlen(name));
        attribute.push_back(static_cast<unsigned char>(length >> 8));
        attribute.push_back(static_cast<unsigned char>(length));
        attribute.insert(attribute.end(), length, static_cast<unsigned char>('A' + Below(26)));
        if (at <= message.size())
          message.insert(message.begin() + static_cast<long>(at), attribute.begin(),
                         attribute.end());
        return message;
      }
      case 9: {  // a group tag where none belongs
        const size_t at =
            8 + Below(static_cast<uint32_t>(message.size() > 8 ? message.size() - 8 : 1));
        if (at <= message.size())
          message.insert(message.begin() + static_cast<long>(at),
                         static_cast<unsigned char>(Below(0x10)));
        return message;
      }
      default:  // random bytes over a stretch
        for (uint32_t n = 1 + Below(16), at = Below(static_cast<uint32_t>(message.size()));
             n > 0 && at < message.size(); --n, ++at)
          message[at] = static_cast<unsigned char>(random_());
        break;
    }
  }
  return message;
}

void Fuzzer::MutateDocument(Bytes& document) {
  if (document.empty()) return;
  switch (Below(6)) {
    case 0:
      for (int bits = 1 + Below(16); bits > 0; --bits)
        document[Below(static_cast<uint32_t>(document.size()))] ^=
            static_cast<unsigned char>(1u << Below(8));
      break;
    case 1:
      document.resize(Below(static_cast<uint32_t>(document.size())));
      break;
    case 2: {  // a header field: the first 1800 bytes hold every format's header
      const size_t at = Below(static_cast<uint32_t>(std::min<size_t>(document.size(), 1800)));
      const unsigned char values[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
      for (size_t i = at; i < std::min(document.size(), at + 4); ++i) document[i] = Pick(values);
      break;
    }
    case 3:
      for (uint32_t n = Below(4096); n > 0; --n)
        document.push_back(static_cast<unsigned char>(random_()));
      break;
    case 4:
      document.clear();
      break;
    default: {  // another document's bytes under this one's format
      document = documents_[Below(static_cast<uint32_t>(documents_.size()))].bytes;
      break;
    }
  }
}

// Operation ids outside the print and query operations are put back among
// them, whatever the mutation did.
void Fuzzer::KeepAllowedOperation(Bytes& message) {
  if (message.size() < 4) return;
  const uint16_t op = static_cast<uint16_t>((message[2] << 8) | message[3]);
  for (uint16_t allowed : kAllowedOps)
    if (op == allowed) return;
  const uint16_t replacement = Pick(kAllowedOps);
  message[2] = static_cast<unsigned char>(replacement >> 8);
  message[3] = static_cast<unsigned char>(replacement);
}

HttpAnswer Fuzzer::Send(const std::string& what, const std::string& printer, Bytes body,
                        bool mutate) {
  HttpPost post;
  post.resource = Chance(97) ? "/ipp/print/" + printer : Chance(50) ? "/ipp/print" : "/ipp/system";
  post.body = std::move(body);
  if (mutate && Chance(15)) {
    post.chunked = true;
    post.chunkSeed = random_();
  } else if (mutate && Chance(5)) {
    const long long lies[] = {0, static_cast<long long>(post.body.size() / 2),
                              static_cast<long long>(post.body.size()) + 100, 1LL << 40};
    post.declaredLength = Pick(lies);
  }
  Sent sent{what, HttpPostBytes(post, port_)};
  HttpAnswer answer = SendRaw(port_, sent.wire, kRequestMs);
  recent_.push_back(std::move(sent));
  if (recent_.size() > kKeptRequests) recent_.pop_front();
  ++answers_[!answer.complete ? "no answer"
             : answer.ipp     ? ippErrorString(static_cast<ipp_status_t>(answer.IppStatus()))
                              : "HTTP " + std::to_string(answer.httpStatus)];
  if (const int job = answer.JobId()) jobs_.push_back(job);
  if (jobs_.size() > 64) jobs_.erase(jobs_.begin());
  return answer;
}

bool Fuzzer::Alive() {
  for (const char* printer : kPrinters) {
    std::string why;
    if (!PrinterAnswers(port_, printer, kAliveMs, why)) {
      lastWhy = std::string(printer) + ": " + why;
      return false;
    }
  }
  return true;
}

bool Fuzzer::Round() {
  ++rounds_;
  const std::string printer = Pick(kPrinters);
  const int kind = static_cast<int>(Below(10));
  const int job = jobs_.empty() ? 1 : jobs_[Below(static_cast<uint32_t>(jobs_.size()))];
  const Document& document = documents_[Below(static_cast<uint32_t>(documents_.size()))];
  static const ipp_op_t kQueries[] = {IPP_OP_GET_PRINTER_ATTRIBUTES, IPP_OP_GET_JOBS,
                                      IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_CANCEL_JOB,
                                      IPP_OP_VALIDATE_JOB};
  const ipp_op_t op = kind < 3 ? Pick(kQueries) : kind < 7 ? IPP_OP_PRINT_JOB : IPP_OP_CREATE_JOB;
  const bool withFormat = op == IPP_OP_PRINT_JOB || op == IPP_OP_VALIDATE_JOB;
  IppHandle request = NewPrinterRequest(op, port_, printer, withFormat ? document.format : nullptr);
  if (op == IPP_OP_GET_JOB_ATTRIBUTES || op == IPP_OP_CANCEL_JOB)
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  if (op == IPP_OP_GET_PRINTER_ATTRIBUTES && Chance(50))
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "all");
  if (op == IPP_OP_GET_JOBS)
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                 Chance(50) ? "all" : "completed");
  if (op == IPP_OP_PRINT_JOB || op == IPP_OP_VALIDATE_JOB || op == IPP_OP_CREATE_JOB) {
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "fuzz");
    AddJobAttributes(request.get());
  }
  // The sequence's first request goes unchanged now and then, so that its
  // second one is reached.
  const bool sequence = op == IPP_OP_CREATE_JOB;
  const bool mutateFirst = !sequence || Chance(30);
  Bytes message = SerializeIpp(request.get());
  if (mutateFirst) {
    message = Mutate(std::move(message));
    KeepAllowedOperation(message);
  }
  Bytes body = message;
  if (op == IPP_OP_PRINT_JOB) {
    Bytes bytes = document.bytes;
    if (Chance(50)) MutateDocument(bytes);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  const HttpAnswer first = Send(ippOpString(op), printer, body, mutateFirst);
  if (!Alive()) return false;
  if (!sequence) return true;

  const int created = first.JobId();
  IppHandle send = NewPrinterRequest(IPP_OP_SEND_DOCUMENT, port_, printer,
                                     Chance(90) ? document.format : nullptr);
  ippAddInteger(send.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", created ? created : job);
  ippAddBoolean(send.get(), IPP_TAG_OPERATION, "last-document", Chance(90));
  Bytes sendBody = Mutate(SerializeIpp(send.get()));
  KeepAllowedOperation(sendBody);
  Bytes bytes = document.bytes;
  if (Chance(60)) MutateDocument(bytes);
  sendBody.insert(sendBody.end(), bytes.begin(), bytes.end());
  const HttpAnswer second = Send("Send-Document", printer, sendBody, true);
  if (!Alive()) return false;
  // A job left waiting for its document is cancelled, as a client would.
  if (created && (!second.ipp || second.IppStatus() >= IPP_STATUS_ERROR_BAD_REQUEST)) {
    IppHandle cancel = NewPrinterRequest(IPP_OP_CANCEL_JOB, port_, printer);
    ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", created);
    Send("Cancel-Job", printer, SerializeIpp(cancel.get()), false);
    if (!Alive()) return false;
  }
  return true;
}

// A saved request sent again. Job ids differ from run to run, so a request
// that names a job gets the one that the previous request made.
bool Fuzzer::Replay(Bytes wire, const std::string& name) {
  static const unsigned char kJobId[] = {IPP_TAG_INTEGER, 0, 6, 'j', 'o', 'b', '-', 'i', 'd', 0, 4};
  const auto found = std::search(wire.begin(), wire.end(), kJobId, kJobId + sizeof kJobId);
  if (replayedJob_ && wire.end() - found >= static_cast<long>(sizeof kJobId + 4))
    for (int i = 0; i < 4; ++i)
      found[static_cast<long>(sizeof kJobId) + i] =
          static_cast<unsigned char>(replayedJob_ >> (24 - 8 * i));
  recent_.push_back({name, wire});
  if (recent_.size() > kKeptRequests) recent_.pop_front();
  if (const int job = SendRaw(port_, wire, kRequestMs).JobId()) replayedJob_ = job;
  // Its job printed first, so that what it does is put down to it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAliveMs);
  for (const char* printer : kPrinters)
    while (Alive() && !UnfinishedJobs(printer).empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return Alive();
}

std::vector<int> Fuzzer::UnfinishedJobs(const std::string& printer) {
  IppHandle request = NewPrinterRequest(IPP_OP_GET_JOBS, port_, printer);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
               "not-completed");
  const HttpAnswer answer =
      SendRaw(port_, HttpPostBytes({"/ipp/print/" + printer, SerializeIpp(request.get())}, port_),
              kRequestMs);
  std::vector<int> jobs;
  if (answer.ipp)
    for (ipp_attribute_t* attr = ippFindAttribute(answer.ipp.get(), "job-id", IPP_TAG_INTEGER);
         attr; attr = ippFindNextAttribute(answer.ipp.get(), "job-id", IPP_TAG_INTEGER))
      jobs.push_back(ippGetInteger(attr, 0));
  return jobs;
}

// Every job still waiting or printing is cancelled, and must then end: no
// request may leave a printer wedged.
bool Fuzzer::EveryJobEnds() {
  int cancelled = 0;
  for (const char* printer : kPrinters)
    for (int job : UnfinishedJobs(printer)) {
      ++cancelled;
      IppHandle cancel = NewPrinterRequest(IPP_OP_CANCEL_JOB, port_, printer);
      ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
      SendRaw(
          port_,
          HttpPostBytes({"/ipp/print/" + std::string(printer), SerializeIpp(cancel.get())}, port_),
          kRequestMs);
    }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kJobsEndMs);
  for (const char* printer : kPrinters) {
    std::vector<int> left = UnfinishedJobs(printer);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = UnfinishedJobs(printer);
    }
    if (!left.empty()) {
      lastWhy = std::string(printer) + ": job";
      for (int job : left) lastWhy += " " + std::to_string(job);
      lastWhy += " not ended " + std::to_string(kJobsEndMs / 1000) + " s after Cancel-Job";
      return false;
    }
  }
  std::printf("%d jobs left at the end, cancelled; all ended.\n", cancelled);
  return Alive();
}

void Fuzzer::Summary() const {
  std::printf("%ld rounds; answers:\n", rounds_);
  for (const auto& [answer, count] : answers_) std::printf("  %6d  %s\n", count, answer.c_str());
}

Bytes ReadBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// The requests that led to a finding, oldest first, as they went on the wire.
void WriteFindings(const std::string& folder, uint32_t seed, const std::deque<Sent>& recent) {
  fs::create_directories(folder);
  int number = 0;
  for (const Sent& sent : recent) {
    char name[64];
    std::snprintf(name, sizeof name, "seed-%u-%02d.http", seed, ++number);
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sent.wire.data()),
               static_cast<std::streamsize>(sent.wire.size()));
    std::printf("  %s  (%s, %zu bytes)\n", path.c_str(), sent.what.c_str(), sent.wire.size());
  }
}

std::string Tail(const std::string& text, size_t bytes) {
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

int Run(int argc, char* argv[]) {
  int seconds = std::getenv("FUZZ_SECONDS") ? std::atoi(std::getenv("FUZZ_SECONDS")) : 60;
  uint32_t seed = std::random_device{}();
  std::string findings = "ipp-fuzz-findings";
  std::vector<std::string> replays;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (option == "--seed")
      seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (option == "--findings")
      findings = argv[i + 1];
    else if (option == "--replay")
      replays.push_back(argv[i + 1]);
    else {
      std::fprintf(stderr, "Unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::printf("halvorn_ipp_fuzzer: seed %u, %d s (again: --seed %u)\n", seed, seconds, seed);
  std::fflush(stdout);

  // PAPPL does not free everything at exit; that leak report is not ours,
  // and would hide the reports that are. Only the server's own leak check is
  // turned off: ASan reads its options when a program starts, so this one
  // keeps its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         ((asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0").c_str(), 1);

  ScratchFolder folder;
  std::string console, log;
  bool ok = true;
  {
    PrinterApp app(folder.Path());
    if (!app.Running()) {
      std::printf("The printer application did not start:\n%s\n", app.Console().c_str());
      return 1;
    }
    for (const char* printer : kPrinters)
      if (!app.AddPrinter(printer, std::string(printer) == "till" ? "halvorn_80" : "halvorn_58",
                          folder.Path() + "/" + printer)) {
        std::printf("Could not add printer %s:\n%s\n", printer, Tail(app.Log(), 4000).c_str());
        return 1;
      }
    Fuzzer fuzzer(seed, app.Port());
    for (const std::string& replay : replays) {
      std::vector<std::string> files;
      if (fs::is_directory(replay)) {
        for (const auto& entry : fs::directory_iterator(replay))
          if (entry.path().extension() == ".http") files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
      } else {
        files.push_back(replay);
      }
      for (const std::string& file : files) {
        if (ok && !fuzzer.Replay(ReadBytes(file), file)) {
          std::printf("Regression case %s: the server stopped answering (%s; the server: %s)\n",
                      file.c_str(), fuzzer.lastWhy.c_str(), ServerState(app.Pid()).c_str());
          ok = false;
        }
      }
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (ok && std::chrono::steady_clock::now() < end) {
      if (!fuzzer.Round()) {
        std::printf("The server stopped answering (%s; the server: %s). The last requests sent:\n",
                    fuzzer.lastWhy.c_str(), ServerState(app.Pid()).c_str());
        WriteFindings(findings, seed, fuzzer.Recent());
        ok = false;
      }
    }
    if (ok && !fuzzer.EveryJobEnds()) {
      std::printf("At the end: %s. The last requests sent:\n", fuzzer.lastWhy.c_str());
      WriteFindings(findings, seed, fuzzer.Recent());
      ok = false;
    }
    fuzzer.Summary();
    log = app.Log();
  }  // the server stopped here, so its console is complete
  console = ReadFile(folder.Path() + "/console");
  const std::string report = SanitizerReport(console);
  if (!report.empty()) {
    std::printf("Sanitizer reports in the server's console:\n%s\n", report.c_str());
    ok = false;
  }
  if (!ok) {
    // The whole log and console beside the requests: the log's job lines
    // say which job the server was printing when it went.
    fs::create_directories(findings);
    const std::string prefix = findings + "/seed-" + std::to_string(seed);
    std::ofstream(prefix + "-server.log") << log;
    std::ofstream(prefix + "-server.console") << console;
    std::printf("The server's console (end):\n%s\nIts log and console: %s-server.*\n",
                Tail(console, 6000).c_str(), prefix.c_str());
  }
  std::printf("%s\n", ok ? "No finding." : "FINDING");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  return Run(argc, argv);
}
