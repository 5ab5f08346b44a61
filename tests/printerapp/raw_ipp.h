// IPP requests as bytes on the wire, for the tests that send the printer
// application what no well-behaved client would: requests built with libcups
// and serialized into memory, then sent, whole, cut or altered, as an HTTP
// POST over a raw loopback connection, with the answer read back within a
// time-out. Also the small documents those requests carry.
#pragma once

#include <cups/cups.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/test_support.h"

struct IppDelete {
  void operator()(ipp_t* ipp) const noexcept { ippDelete(ipp); }
};
using IppHandle = std::unique_ptr<ipp_t, IppDelete>;

// The message as ippWriteIO puts it on the wire.
Bytes SerializeIpp(ipp_t* message);
// The message read back from the bytes with ippReadIO, or null.
IppHandle ParseIpp(const Bytes& bytes);

// A request addressed to a printer, with the operation attributes every
// request carries; a document-format when one is given.
IppHandle NewPrinterRequest(ipp_op_t op, int port, const std::string& printer,
                            const char* format = nullptr);

struct HttpPost {
  std::string resource;  // e.g. "/ipp/print/till"
  Bytes body;            // the IPP message, then the document
  bool chunked = false;  // chunks of sizes drawn from chunkSeed
  unsigned chunkSeed = 0;
  long long declaredLength = -1;  // a Content-Length that lies; -1 for the body's size
};

// The POST exactly as it goes on the wire to the port on 127.0.0.1.
Bytes HttpPostBytes(const HttpPost& post, int port);

struct HttpAnswer {
  bool complete = false;  // a whole HTTP response came back
  int httpStatus = 0;
  Bytes body;
  IppHandle ipp;  // when the body is an IPP message

  int IppStatus() const { return ipp ? ippGetStatusCode(ipp.get()) : -1; }
  int JobId() const;
};

// Sends the bytes on a connection of their own to the IPv4 address,
// closes the sending side once they are out, and reads the answer within
// the time.
HttpAnswer SendRaw(int port, const Bytes& wire, int timeoutMs, const char* host = "127.0.0.1");

// A valid Get-Printer-Attributes answered successful-ok with the printer's
// state within the time; else false, and why.
bool PrinterAnswers(int port, const std::string& printer, int timeoutMs, std::string& why);

// Documents. Each is whole unless it says otherwise; "rowsWritten" short of
// the height gives an image whose data stops there, as a client that
// disconnects mid-document sends it.
Bytes PwgRasterDocument(uint32_t bytesPerLine, uint32_t rows, uint32_t seed);
// A PWG raster stream of one 1-bit page header with the given size in
// pixels and no rows at all.
Bytes PwgHeaderOnly(uint32_t width, uint32_t height);
// An Apple raster (URF) stream of one 8-bit grey page, written with libcups.
Bytes UrfDocument(uint32_t width, uint32_t height, uint32_t seed);
Bytes PngDocument(uint32_t width, uint32_t height, uint32_t rowsWritten);
Bytes JpegDocument(uint32_t width, uint32_t height, uint32_t rowsWritten);
Bytes TextDocument();
// A raw job in the printer's own commands: reset, a line of text, a cut.
Bytes RawCommandDocument();

// The first part of the bytes.
Bytes Cut(const Bytes& bytes, size_t keep);

// The lines of a server's console that report a sanitizer finding.
std::string SanitizerReport(const std::string& console);

// What became of a server the test started, without reaping it: "running",
// "exited with N" or "killed by signal N (NAME)".
std::string ServerState(int pid);
