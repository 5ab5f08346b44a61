// halvorn-logo: puts a shop's logos into the printer's own memory (FS q),
// through a CUPS queue, straight to a network printer, or into a file, and
// shows them as they will print. The printer's memory wears out with
// writes: this is a step for when the logos change, never part of a job.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "printer_stream.h"
#include "printerstatus/printerstatus.h"
#include "storedlogos/storedlogos.h"

namespace {

void Usage(FILE* to) {
  std::fputs(
      "Usage: halvorn-logo store [-d QUEUE [-h SERVER] | -v socket://HOST[:PORT] | -o FILE]\n"
      "                          [-m 58|80|112|216] [--memory BYTES] IMAGE...\n"
      "       halvorn-logo preview [-m 58|80|112|216] IMAGE... --png OUT\n"
      "Stores up to 8 pictures (PNG, JPEG or PDF) in the printer as logos 1 to 8,\n"
      "replacing the ones it holds, in one command; a job's OP_PrintLogo (or\n"
      "halvorn-stored-logo) N then prints logo N. Each picture is made smaller to\n"
      "the printable width of the model (the queue's own with -d; 80 mm by\n"
      "default) and dithered. The printer's memory wears out with writes: store\n"
      "only when the logos change. --memory is the printer's logo memory (65536).\n",
      to);
}

struct FileClose {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileClose>;

struct Request {
  std::string command, queue, server, device, file, png;
  int rollMillimetres = 0;  // 0: the queue's model, else 80 mm
  size_t memoryBytes = kDefaultLogoMemoryBytes;
  std::vector<std::string> images;
};

bool ParseArguments(int argc, char* argv[], Request& request) {
  if (argc < 2) return false;
  request.command = argv[1];
  if (request.command != "store" && request.command != "preview") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-d" && hasValue) {
      request.queue = argv[++i];
    } else if (arg == "-h" && hasValue) {
      request.server = argv[++i];
    } else if (arg == "-v" && hasValue) {
      request.device = argv[++i];
    } else if (arg == "-o" && hasValue) {
      request.file = argv[++i];
    } else if (arg == "--png" && hasValue) {
      request.png = argv[++i];
    } else if (arg == "-m" && hasValue) {
      request.rollMillimetres = std::atoi(argv[++i]);
      if (request.rollMillimetres <= 0) return false;
    } else if (arg == "--memory" && hasValue) {
      char* end = nullptr;
      request.memoryBytes = std::strtoul(argv[++i], &end, 10);
      if (*end || request.memoryBytes == 0) return false;
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      request.images.push_back(arg);
    }
  }
  if (request.images.empty()) return false;
  if (request.command == "preview") return !request.png.empty();
  const int targets = !request.queue.empty() + !request.device.empty() + !request.file.empty();
  return targets == 1 && request.png.empty();
}

// The model number of a roll width, 0 when none of ours.
int32_t ModelOfRoll(int millimetres) {
  for (const LogoModel& model : kLogoModels)
    if (model.rollMillimetres == millimetres) return model.modelNumber;
  return 0;
}

// The printable width: the model asked for, else the queue's PPD's model,
// else 80 mm. 0, having said why, when it cannot be told.
uint32_t LogoWidth(const Request& request) {
  if (request.rollMillimetres != 0) {
    const uint32_t width = LogoWidthForModel(ModelOfRoll(request.rollMillimetres));
    if (width == 0)
      std::fprintf(stderr, "halvorn-logo: -m %d: the models are 58, 80, 112 and 216 (mm)\n",
                   request.rollMillimetres);
    return width;
  }
  if (request.queue.empty()) return LogoWidthForModel(ModelOfRoll(80));
  const char* ppdPath = cupsGetPPD2(CUPS_HTTP_DEFAULT, request.queue.c_str());
  PpdHandle ppd(ppdPath ? ppdOpenFile(ppdPath) : nullptr);
  if (ppdPath) unlink(ppdPath);
  const uint32_t width = ppd ? LogoWidthForModel(ppd->model_number) : 0;
  if (!ppd)
    std::fprintf(stderr, "halvorn-logo: %s: cannot read the queue's PPD: %s\n",
                 request.queue.c_str(), cupsLastErrorString());
  else if (width == 0)
    std::fprintf(stderr, "halvorn-logo: %s: not a Halvorn model; name one with -m\n",
                 request.queue.c_str());
  return width;
}

// Every picture as a logo, checked as a set; false, having said why, when
// any cannot be read or the set cannot be stored.
bool MakeLogoSet(const Request& request, uint32_t widthDots, std::vector<LogoImage>& set) {
  for (const std::string& path : request.images) {
    LogoPicture picture = ReadLogoPicture(path, widthDots);
    if (!picture.problem.empty()) {
      std::fprintf(stderr, "halvorn-logo: %s: %s\n", path.c_str(), picture.problem.c_str());
      return false;
    }
    set.push_back(std::move(picture.image));
  }
  const std::string problem = LogoSetProblem(set, request.memoryBytes);
  if (problem.empty()) return true;
  // A problem of one logo names it by number: add its file.
  const unsigned long number =
      problem.rfind("logo ", 0) == 0 ? std::strtoul(problem.c_str() + 5, nullptr, 10) : 0;
  if (number >= 1 && number <= request.images.size())
    std::fprintf(stderr, "halvorn-logo: %s (%s)\n", problem.c_str(),
                 request.images[number - 1].c_str());
  else
    std::fprintf(stderr, "halvorn-logo: %s\n", problem.c_str());
  return false;
}

ssize_t WriteToCups(void*, const char* bytes, size_t length) {
  return cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes, length) == HTTP_STATUS_CONTINUE
             ? static_cast<ssize_t>(length)
             : -1;
}

// Sends the set through WriteCommand on output; false when it did not all go.
bool SendTo(FILE* output, const std::vector<LogoImage>& set, size_t memoryBytes) {
  PrinterOptions options{};
  const std::atomic<uint8_t> never{0};
  const JobContext job{&options, output, &never};
  return SendLogoSet(set, memoryBytes, job).empty() && !std::ferror(output);
}

int Store(const Request& request, const std::vector<LogoImage>& set) {
  if (!request.file.empty()) {
    FileHandle file(std::fopen(request.file.c_str(), "wb"));
    if (!file || !SendTo(file.get(), set, request.memoryBytes) ||
        std::fclose(file.release()) != 0) {
      std::fprintf(stderr, "halvorn-logo: cannot write %s\n", request.file.c_str());
      return 1;
    }
  } else if (!request.device.empty()) {
    // A printer that drops the connection must end the store with its
    // message, not with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const int fd =
        request.device.rfind("socket://", 0) == 0 ? ConnectPrinterSocket(request.device) : -1;
    FileHandle stream(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!stream) {
      if (fd >= 0) close(fd);
      std::fprintf(stderr, "halvorn-logo: cannot connect to %s (socket://HOST[:PORT])\n",
                   request.device.c_str());
      return 1;
    }
    if (!SendTo(stream.get(), set, request.memoryBytes) || std::fclose(stream.release()) != 0) {
      std::fprintf(stderr, "halvorn-logo: %s stopped taking the logos\n", request.device.c_str());
      return 1;
    }
  } else {
    // One raw job: the scheduler hands the command to the backend untouched.
    const int job =
        cupsCreateJob(CUPS_HTTP_DEFAULT, request.queue.c_str(), "stored logos", 0, nullptr);
    if (job <= 0 || cupsStartDocument(CUPS_HTTP_DEFAULT, request.queue.c_str(), job, "logos",
                                      CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
      std::fprintf(stderr, "halvorn-logo: %s: %s\n", request.queue.c_str(), cupsLastErrorString());
      return 1;
    }
    FileHandle stream(OpenWriteStream(nullptr, WriteToCups));
    const bool sent = stream && SendTo(stream.get(), set, request.memoryBytes);
    stream.reset();
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, request.queue.c_str()) != IPP_STATUS_OK || !sent) {
      std::fprintf(stderr, "halvorn-logo: %s: %s\n", request.queue.c_str(), cupsLastErrorString());
      return 1;
    }
    std::printf("halvorn-logo: job %d on %s stores %zu logos\n", job, request.queue.c_str(),
                set.size());
    return 0;
  }
  std::printf("halvorn-logo: stored %zu logos (%zu bytes)\n", set.size(), LogoSetBytes(set));
  return 0;
}

// The logos as they will print, one below the other across the printable
// width, each centred as a receipt prints it, read back from the command
// that stores them.
int Preview(const Request& request, const std::vector<LogoImage>& set, uint32_t widthDots) {
  const std::vector<unsigned char> command = EncodeLogoSet(set);
  std::vector<LogoImage> stored;
  if (!DecodeLogoSet(command.data(), command.size(), stored)) return 1;
  constexpr uint32_t kGap = 24;
  Paper paper;
  paper.widthBytes = widthDots / 8;
  for (const LogoImage& logo : stored) {
    const uint32_t left = (widthDots - std::min(widthDots, logo.widthDots)) / 2;
    const uint32_t top = static_cast<uint32_t>(paper.rows.size());
    paper.rows.resize(top + logo.heightDots + kGap,
                      std::vector<unsigned char>(paper.widthBytes, 0));
    for (uint32_t y = 0; y < logo.heightDots; ++y)
      for (uint32_t x = 0; x < logo.widthDots && left + x < widthDots; ++x)
        if (logo.rows[static_cast<size_t>(y) * (logo.widthDots / 8) + x / 8] & (0x80 >> (x % 8)))
          paper.rows[top + y][(left + x) / 8] |=
              static_cast<unsigned char>(0x80 >> ((left + x) % 8));
  }
  if (!WritePaperPng(paper, request.png)) {
    std::fprintf(stderr, "halvorn-logo: cannot write %s\n", request.png.c_str());
    return 1;
  }
  for (size_t i = 0; i < stored.size(); ++i)
    std::printf("logo %zu: %u x %u dots (%s)\n", i + 1, stored[i].widthDots, stored[i].heightDots,
                request.images[i].c_str());
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    Usage(stdout);
    return 0;
  }
  Request request;
  if (!ParseArguments(argc, argv, request)) {
    Usage(stderr);
    return 2;
  }
  if (!request.server.empty()) cupsSetServer(request.server.c_str());
  const uint32_t widthDots = LogoWidth(request);
  if (widthDots == 0) return 1;
  std::vector<LogoImage> set;
  if (!MakeLogoSet(request, widthDots, set)) return 1;
  return request.command == "store" ? Store(request, set) : Preview(request, set, widthDots);
}
