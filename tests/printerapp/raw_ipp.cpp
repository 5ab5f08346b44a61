// IPP requests on a raw loopback connection, and the documents they carry,
// all written with the real libraries (libcups, libpng, libjpeg).
#include "printerapp/raw_ipp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>

namespace {

// Read position for TakeBytes in bytes it only borrows, so the message must outlive the parse.
// `at` never passes the end, because TakeBytes clamps each step.
struct ReadCursor {
  const Bytes* bytes;
  size_t at = 0;
};

// Write callback for ippWriteIO. Returning the full length tells libcups that everything was
// taken; the vector grows as needed, so there are no short writes.
ssize_t AppendBytes(void* context, ipp_uchar_t* buffer, size_t length) {
  auto* out = static_cast<Bytes*>(context);
  out->insert(out->end(), buffer, buffer + length);
  return static_cast<ssize_t>(length);
}

// Read callback for ippReadIO. It hands out at most what is left: with 10 bytes and `at` at 8, a
// request for 4 gives 2 and the next gives 0, so a message cut short ends in a read error instead
// of running past the bytes.
ssize_t TakeBytes(void* context, ipp_uchar_t* buffer, size_t length) {
  auto* cursor = static_cast<ReadCursor*>(context);
  const size_t n = std::min(length, cursor->bytes->size() - cursor->at);
  std::memcpy(buffer, cursor->bytes->data() + cursor->at, n);
  cursor->at += n;
  return static_cast<ssize_t>(n);
}

// Closes the descriptor on every return path of its owner. A negative value, as socket or mkstemp
// give on failure, is left alone. Do not copy one that holds a descriptor: both copies would close
// it.
struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) close(fd);
  }
};

// Finds the end of the header block and the body's framing; whether the
// answer in `received` is whole (a close of the connection also ends a body
// that has no framing).
bool ParseHttpAnswer(const Bytes& received, bool closed, HttpAnswer& answer) {
  // SendRaw calls this again after each read with all the bytes so far, so nothing is remembered
  // between calls. Offsets found in the text are equally valid in `received`.
  const std::string text(received.begin(), received.end());
  const size_t headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  if (text.compare(0, 5, "HTTP/") != 0) return false;
  const size_t space = text.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200. The
  // status is stored even if the body turns out to be incomplete.
  answer.httpStatus = space == std::string::npos ? 0 : std::atoi(text.c_str() + space + 1);
  // The CRLF of the last header line is kept, because the searches below expect a CRLF before each
  // name and, for chunked, after the value. Lowercasing is for the names, which HTTP compares
  // without case; the body is taken from `received` and stays untouched.
  std::string headers = text.substr(0, headerEnd + 2);
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t bodyStart = headerEnd + 4;
  // Chunked framing is tried first and wins over a Content-Length. The chunks gather in a local
  // body, so a half-received one never reaches the answer.
  if (headers.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    Bytes body;
    size_t at = bodyStart;
    while (true) {
      const size_t lineEnd = text.find("\r\n", at);
      if (lineEnd == std::string::npos) return false;
      // The size is hexadecimal and strtoul stops at the first character that is no hex digit:
      // "1f" followed by CRLF gives 31.
      const unsigned long size = std::strtoul(text.c_str() + at, nullptr, 16);
      if (size == 0) {
        answer.body = body;
        return true;
      }
      // The chunk counts only when its data and the CRLF behind it are there. With lineEnd at 100
      // and a size of 31, the data is at 102 to 132 and the next size line starts at 135.
      if (lineEnd + 2 + size + 2 > text.size()) return false;
      body.insert(body.end(), received.begin() + static_cast<long>(lineEnd + 2),
                  received.begin() + static_cast<long>(lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
    }
  }
  const size_t lengthAt = headers.find("\r\ncontent-length:");
  if (lengthAt != std::string::npos) {
    // 17 is the length of the search string, CRLF and colon included, so the number is read from
    // just behind the colon; strtoul skips the blank.
    const size_t length = std::strtoul(headers.c_str() + lengthAt + 17, nullptr, 10);
    // Fewer bytes than announced means wait for more; bytes beyond the length are ignored.
    if (text.size() - bodyStart < length) return false;
    answer.body.assign(received.begin() + static_cast<long>(bodyStart),
                       received.begin() + static_cast<long>(bodyStart + length));
    return true;
  }
  if (!closed) return false;
  answer.body.assign(received.begin() + static_cast<long>(bodyStart), received.end());
  return true;
}

// libjpeg's output into a byte string, with whatever is still buffered
// taken at the end even when the image was never finished.
struct JpegSink {
  // Must stay the first member: libjpeg knows only the address of the manager, and the callbacks
  // cast that address back to the whole sink.
  jpeg_destination_mgr manager;
  Bytes* out;
  JOCTET buffer[4096];
};

// Offers libjpeg the whole buffer. jpeg_start_compress calls it once, and JpegEmpty uses it to
// start over after each flush.
void JpegInit(j_compress_ptr info) {
  auto* sink = reinterpret_cast<JpegSink*>(info->dest);
  sink->manager.next_output_byte = sink->buffer;
  sink->manager.free_in_buffer = sizeof sink->buffer;
}

// libjpeg calls this when the buffer is full and expects all 4096 bytes to be taken, whatever
// free_in_buffer says at that moment. TRUE means the bytes are stored and compression can go on.
boolean JpegEmpty(j_compress_ptr info) {
  auto* sink = reinterpret_cast<JpegSink*>(info->dest);
  sink->out->insert(sink->out->end(), sink->buffer, sink->buffer + sizeof sink->buffer);
  JpegInit(info);
  return TRUE;
}

// Takes only the filled part of the buffer: with 1000 bytes free, the first 3096 are appended.
void JpegTerm(j_compress_ptr info) {
  auto* sink = reinterpret_cast<JpegSink*>(info->dest);
  sink->out->insert(sink->out->end(), sink->buffer,
                    sink->buffer + (sizeof sink->buffer - sink->manager.free_in_buffer));
}

void PngWrite(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// PngWrite stores at once, so there is nothing to flush. The function must still exist: given
// null, libpng would use its default flush, which treats the io pointer as a FILE.
void PngFlush(png_structp) {}

}  // namespace

Bytes SerializeIpp(ipp_t* message) {
  Bytes out;
  // Writing resumes from the state kept in the message, so it is set back to idle to start at the
  // header, even for a message that was written or built before.
  ippSetState(message, IPP_STATE_IDLE);
  ipp_state_t state;
  // One call may write only a part of the message. The data state means that all attributes and
  // the end tag are out; on an error the partial bytes are dropped and the result is empty.
  do {
    state = ippWriteIO(&out, AppendBytes, 1, nullptr, message);
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  return state == IPP_STATE_DATA ? out : Bytes{};
}

// Reads up to the end-of-attributes tag and leaves bytes behind it, such as a document, unread. On
// an error the handle frees the half-read message and the caller gets null.
IppHandle ParseIpp(const Bytes& bytes) {
  IppHandle message(ippNew());
  ReadCursor cursor{&bytes};
  ipp_state_t state;
  do {
    state = ippReadIO(&cursor, TakeBytes, 1, nullptr, message.get());
  } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  if (state != IPP_STATE_DATA) return nullptr;
  return message;
}

IppHandle NewPrinterRequest(ipp_op_t op, int port, const std::string& printer, const char* format) {
  IppHandle request(ippNewRequest(op));
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/" + printer;
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               "test");
  if (format)
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 format);
  return request;
}

// 0 stands for no job: there was no IPP answer, or it has no job-id, for which ippGetInteger
// returns 0. IPP job ids start at 1.
int HttpAnswer::JobId() const {
  return ipp ? ippGetInteger(ippFindAttribute(ipp.get(), "job-id", IPP_TAG_INTEGER), 0) : 0;
}

Bytes HttpPostBytes(const HttpPost& post, int port) {
  std::string head = "POST " + post.resource +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/ipp\r\n";
  // A chunked request has no Content-Length, so declaredLength has no effect there. Otherwise the
  // declared number goes only into the header: a body of 200 bytes with 500 declared announces 500
  // and still sends 200.
  if (post.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " +
            std::to_string(post.declaredLength >= 0 ? post.declaredLength
                                                    : static_cast<long long>(post.body.size())) +
            "\r\n";
  head += "\r\n";
  Bytes wire(head.begin(), head.end());
  if (!post.chunked) {
    wire.insert(wire.end(), post.body.begin(), post.body.end());
    return wire;
  }
  // The standard fixes the output of mt19937, so one seed splits a body the same way on every run
  // and a failure can be repeated.
  std::mt19937 random(post.chunkSeed);
  for (size_t at = 0; at < post.body.size();) {
    // From 1 to 8192 bytes, cut to what is left. It must never be 0, since an empty chunk would
    // end the body early. Of 10000 bytes, a first chunk of 8000 leaves at most 2000 for the
    // second.
    const size_t size = std::min<size_t>(post.body.size() - at, 1 + random() % 8192);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    wire.insert(wire.end(), line, line + std::strlen(line));
    wire.insert(wire.end(), post.body.begin() + static_cast<long>(at),
                post.body.begin() + static_cast<long>(at + size));
    wire.push_back('\r');
    wire.push_back('\n');
    at += size;
  }
  const char end[] = "0\r\n\r\n";
  // 5 leaves out the array's terminating null byte.
  wire.insert(wire.end(), end, end + 5);
  return wire;
}

HttpAnswer SendRaw(int port, const Bytes& wire, int timeoutMs, const char* host) {
  HttpAnswer answer;
  // One deadline covers connecting, sending and reading together, on a clock that changes of the
  // system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&deadline] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    // Clamped at 0 because a negative time-out would make poll wait without limit.
    return static_cast<int>(std::max<long long>(ms, 0));
  };
  // Non-blocking, so that only poll waits and the deadline holds for connect, send and recv too.
  FdClose socketFd{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socketFd.fd < 0) return answer;
  const int fd = socketFd.fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only dotted IPv4 addresses. A host name gives the same empty answer as a
  // failed connection.
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A connection in progress becomes writable when it fails as well as when it succeeds; only
    // SO_ERROR tells which it was.
    if (errno != EINPROGRESS || poll(&ready, 1, left()) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return answer;
  }
  size_t sent = 0;
  bool sending = true;
  Bytes received;
  // Sends and reads at once: a server may answer (and stop reading) before
  // the whole request is in.
  while (left() > 0) {
    // The half-close tells the server that no more is coming while the answer can still be read.
    // Clearing `sending` also drops POLLOUT, which would otherwise wake poll at once on every
    // round.
    if (sending && sent == wire.size()) {
      shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd events{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&events, 1, left()) <= 0) break;
    if (events.revents & (POLLIN | POLLHUP | POLLERR)) {
      unsigned char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) received.insert(received.end(), buffer, buffer + n);
      // EAGAIN and EINTR only mean nothing to read right now; any other error counts as a close,
      // like the end of the stream.
      const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      // Parsed before the close is acted on, because the close itself can complete a body without
      // framing.
      if (ParseHttpAnswer(received, closed, answer)) {
        answer.complete = true;
        break;
      }
      if (closed) break;
    }
    if (sending && (events.revents & POLLOUT)) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process. A short send just moves `sent` on.
      const ssize_t n = send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        sending = false;  // the server has closed its side
    }
  }
  if (answer.complete && answer.httpStatus == 200) answer.ipp = ParseIpp(answer.body);
  return answer;
}

// Each check relies on the one before: the status and attributes are looked at only once there is
// an IPP message. Only successful-ok itself passes, not the other successful codes, and `why` is
// left untouched on success.
bool PrinterAnswers(int port, const std::string& printer, int timeoutMs, std::string& why) {
  IppHandle request = NewPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, port, printer);
  const char* wanted[] = {"printer-state", "printer-name"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                nullptr, wanted);
  const HttpAnswer answer = SendRaw(
      port, HttpPostBytes({"/ipp/print/" + printer, SerializeIpp(request.get())}, port), timeoutMs);
  if (!answer.complete)
    why = "no answer (waited up to " + std::to_string(timeoutMs) + " ms)";
  else if (!answer.ipp)
    why = "HTTP " + std::to_string(answer.httpStatus) + " without an IPP answer";
  else if (answer.IppStatus() != IPP_STATUS_OK)
    why =
        std::string("IPP status ") + ippErrorString(static_cast<ipp_status_t>(answer.IppStatus()));
  else if (!ippFindAttribute(answer.ipp.get(), "printer-state", IPP_TAG_ENUM))
    why = "no printer-state in the answer";
  else
    return true;
  return false;
}

Bytes PwgRasterDocument(uint32_t bytesPerLine, uint32_t rows, uint32_t seed) {
  return WriteRasterStream({RandomPage(bytesPerLine, rows, seed)}, CUPS_RASTER_WRITE_PWG);
}

namespace {

// A raster stream of one page header and the rows given, in the mode.
Bytes RasterStream(cups_mode_t mode, cups_page_header2_t header, const Bytes& rows) {
  char path[] = "/tmp/halvorn-raster-XXXXXX";
  FdClose file{mkstemp(path)};
  if (file.fd < 0) return {};
  // The open descriptor keeps the file alive without its name, so no return path leaves anything
  // in /tmp.
  unlink(path);
  cups_raster_t* raster = cupsRasterOpen(file.fd, mode);
  if (!raster) return {};
  cupsRasterWriteHeader2(raster, &header);
  if (!rows.empty())
    cupsRasterWritePixels(raster, const_cast<unsigned char*>(rows.data()),
                          static_cast<unsigned>(rows.size()));
  // Closing the raster stream leaves the descriptor open. It comes before the read back, and the
  // seek is needed because writing left the file position at the end.
  cupsRasterClose(raster);
  Bytes out;
  lseek(file.fd, 0, SEEK_SET);
  unsigned char buffer[65536];
  ssize_t n;
  while ((n = read(file.fd, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
  return out;
}

}  // namespace

Bytes PwgHeaderOnly(uint32_t width, uint32_t height) {
  cups_page_header2_t header = RasterHeader((width + 7) / 8, height);
  // Bytes per line are rounded up, so the exact width is set afterwards: 100 pixels take 13 bytes,
  // which have room for 104.
  header.cupsWidth = width;
  return RasterStream(CUPS_RASTER_WRITE_PWG, header, {});
}

Bytes UrfDocument(uint32_t width, uint32_t height, uint32_t seed) {
  cups_page_header2_t header = RasterHeader(width, height);
  header.cupsWidth = width;
  // At 8 bits a pixel is one byte, so pixels per line, bytes per line and the rows from RandomPage
  // all use the same width. Change them together, or the rows no longer fit the header.
  header.cupsBitsPerColor = header.cupsBitsPerPixel = 8;
  header.cupsBytesPerLine = width;
  header.cupsColorSpace = CUPS_CSPACE_SW;
  // libcups takes the page count in the URF file header from this field of the first page.
  header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = 1;
  return RasterStream(CUPS_RASTER_WRITE_APPLE, header, RandomPage(width, height, seed).pixels);
}

Bytes PngDocument(uint32_t width, uint32_t height, uint32_t rowsWritten) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  // The header announces the full height whatever rowsWritten is; that is what makes a shorter
  // image a cut one and not a smaller one.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width);
  for (uint32_t y = 0; y < std::min(rowsWritten, height); ++y) {
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<png_byte>((x ^ y) & 0xFF);
    png_write_row(png, row.data());
  }
  // png_write_end adds the closing chunk, which a cut image must not have. More rows than the
  // height count as a whole image, as the loop stops at the height.
  if (rowsWritten >= height)
    png_write_end(png, info);
  else
    png_write_flush(png);  // what was compressed so far, then nothing more
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes JpegDocument(uint32_t width, uint32_t height, uint32_t rowsWritten) {
  Bytes out;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager must be in place before jpeg_create_compress, which already reports through
  // it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  JpegSink sink{};
  sink.out = &out;
  sink.manager.init_destination = JpegInit;
  sink.manager.empty_output_buffer = JpegEmpty;
  sink.manager.term_destination = JpegTerm;
  info.dest = &sink.manager;
  info.image_width = width;
  info.image_height = height;
  // jpeg_set_defaults derives its settings from the colour space, so these fields must be set
  // before it is called.
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(width);
  for (uint32_t y = 0; y < std::min(rowsWritten, height); ++y) {
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<JSAMPLE>((x * 3 + y) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // jpeg_finish_compress treats missing rows as a fatal error, so a cut image skips it, and
  // JpegTerm is called by hand to fetch what is still in the buffer.
  if (rowsWritten >= height)
    jpeg_finish_compress(&info);
  else
    JpegTerm(&info);
  jpeg_destroy_compress(&info);
  return out;
}

Bytes TextDocument() {
  const std::string text = "Receipt 1042\nCoffee        2.40\nTotal         2.40\n";
  return Bytes(text.begin(), text.end());
}

Bytes RawCommandDocument() {
  Bytes raw = {0x1B, '@'};
  const std::string line = "Raw receipt line\n";
  raw.insert(raw.end(), line.begin(), line.end());
  // The letters are wrapped in int so that all elements of the braced list have one type; with
  // plain char among them the loop would not compile.
  for (int b : {0x1D, int{'V'}, int{'B'}, 0, 0x1B, int{'@'}})
    raw.push_back(static_cast<unsigned char>(b));
  return raw;
}

Bytes Cut(const Bytes& bytes, size_t keep) {
  // Asking for more than there is gives all the bytes.
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(keep, bytes.size())));
}

std::string SanitizerReport(const std::string& console) {
  std::string report;
  size_t at = 0;
  while (at < console.size()) {
    size_t end = console.find('\n', at);
    // The last line may lack a newline; it then ends with the text, and the step past `end`
    // finishes the loop.
    if (end == std::string::npos) end = console.size();
    const std::string line = console.substr(at, end - at);
    // Only the matching lines are kept, not the stack traces below them. An empty report means
    // that no line matched.
    if (line.find("AddressSanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos)
      report += line + "\n";
    at = end + 1;
  }
  return report;
}

std::string ServerState(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so whoever started it can still collect its status. A
  // process that is not a child of this one gives "unknown".
  if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return "unknown";
  // With WNOHANG, waitid also succeeds when nothing has ended and leaves si_pid at 0.
  if (info.si_pid == 0) return "running";
  if (info.si_code == CLD_EXITED) return "exited with " + std::to_string(info.si_status);
  // For a killed process si_status holds the signal number, not an exit code.
  return "killed by signal " + std::to_string(info.si_status) + " (" + strsignal(info.si_status) +
         ")";
}
