// halvorn-preview: shows what a receipt printer would do with a command
// stream, without the printer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "printer_stream.h"

namespace {

// Decodes a printer command stream from a file or standard input and lists its commands on
// standard output, with errors, notes and a summary on standard error. The stream and the logo
// set, if one is named, are loaded before decoding, which takes both; the PNG is drawn last, from
// the decoded paper. The exit status is 0 for a good stream, 1 for a malformed one and 2 for wrong
// usage or a file that cannot be opened, read or written.
void Usage() {
  std::fputs(
      "Usage: halvorn-preview [--png FILE] [--width DOTS] [--logos SET] [--quiet] [FILE]\n"
      "Lists the printer commands in FILE (or standard input), one per line, and\n"
      "with --png draws the printed paper. Exits 1 when the stream is malformed.\n"
      "--logos draws stored logos from SET (the virtual printer's stored-logos.bin\n"
      "or halvorn-logo's output) rather than as placeholder boxes.\n",
      stderr);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string pngPath, inputPath, logosPath;
  uint32_t minWidth = 0;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option missing its value fails this test and falls through to the usage branch, so a
    // final "--png" exits with 2.
    if (arg == "--png" && i + 1 < argc) {
      pngPath = argv[++i];
    } else if (arg == "--width" && i + 1 < argc) {
      minWidth = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--logos" && i + 1 < argc) {
      logosPath = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--help" || arg == "-h" || (!arg.empty() && arg[0] == '-' && arg != "-")) {
      Usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    } else {
      // A later name replaces an earlier one; a lone "-" also lands here and means standard input.
      inputPath = arg;
    }
  }

  std::vector<unsigned char> bytes;
  if (inputPath.empty() || inputPath == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(inputPath, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "halvorn-preview: cannot open %s\n", inputPath.c_str());
      return 2;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  StoredImages logos;
  std::string problem;
  if (!logosPath.empty() && !ReadStoredLogos(logosPath, logos, problem)) {
    std::fprintf(stderr, "halvorn-preview: %s\n", problem.c_str());
    return 2;
  }
  // The null pointer, rather than an empty set, tells the decoder that no logos were given.
  const DecodedStream stream =
      DecodePrinterStream(bytes.data(), bytes.size(), logosPath.empty() ? nullptr : &logos);
  if (!quiet)
    for (const StreamCommand& command : stream.commands)
      std::printf("%08zu  %s\n", command.offset, command.text.c_str());
  for (const std::string& error : stream.errors)
    std::fprintf(stderr, "halvorn-preview: %s\n", error.c_str());
  for (const std::string& note : stream.notes)
    std::fprintf(stderr, "halvorn-preview: %s\n", note.c_str());
  std::fprintf(stderr, "halvorn-preview: %zu commands, %zu pieces of paper, %zu rows long\n",
               stream.commands.size(), stream.paper.cutRows.size() + 1, stream.paper.rows.size());
  if (!pngPath.empty() && !WritePaperPng(stream.paper, pngPath, minWidth)) {
    std::fprintf(stderr, "halvorn-preview: cannot write %s\n", pngPath.c_str());
    return 2;
  }
  // Reached even after decoding errors, so a malformed stream still gets its listing and picture.
  return stream.Ok() ? 0 : 1;
}
