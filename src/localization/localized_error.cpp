// Localized message lines on standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "localization/localization.h"

namespace {

// Turns a format and its arguments into one line on standard error: FormatMessage expands the
// format and WriteAll sends the result, while a failed expansion or an overlong line writes
// nothing.
struct FreeFormat {
  void operator()(char* format) const noexcept { std::free(format); }
};

void WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of nothing, ends the loop rather than retrying for ever.
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string> FormatMessage(const char* format, va_list arguments) {
  std::string message;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      message += *p;
      continue;
    }
    // At a lone '%' this lands on the terminating zero, and the return below keeps the loop from
    // stepping past it.
    ++p;
    if (*p == '%') {
      message += '%';
    } else if (*p == 's') {
      const char* text = va_arg(arguments, const char*);
      message += text ? text : "(null)";
    } else {
      return std::nullopt;  // also a lone '%' at the end
    }
  }
  return message;
}

void ReportLocalizedError(const char* prefix, char* format, ...) {
  // Owned before the first return, so that each way out frees the format.
  const std::unique_ptr<char, FreeFormat> ownedFormat(format);
  if (!format) return;
  va_list arguments;
  va_start(arguments, format);
  const std::optional<std::string> message = FormatMessage(format, arguments);
  va_end(arguments);
  // A line that does not fit is dropped whole rather than cut short.
  if (!message || message->size() + 1 > kMaxMessageBytes) return;
  WriteAll(STDERR_FILENO, std::string(prefix) + ": " + *message + "\n");
}
