// Real-time status requests and their answers.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "jobcontrol/jobcontrol.h"
#include "printerstatus/printerstatus.h"

// For example, answers 0x1A, 0x16 and 0x1E decode as offline, cover open and paper near its end,
// since 0x1E has both 0x0C bits set and neither 0x60 bit.
PrinterStatus DecodeStatusAnswers(const unsigned char answers[3]) {
  PrinterStatus status;
  status.offline = (answers[0] & kStatusOffline) != 0;
  status.coverOpen = (answers[1] & kStatusCoverOpen) != 0;
  // Either paper-end sensor bit, or printing stopped for it, means no paper.
  status.paperOut =
      (answers[2] & kStatusPaperEnd) != 0 || (answers[1] & kStatusStoppedPaperEnd) != 0;
  // A third answer of 0x7E sets both the near-end and the end bits; it counts as paper out only,
  // so the two flags are never true together.
  status.paperNearEnd = !status.paperOut && (answers[2] & kStatusPaperNearEnd) != 0;
  return status;
}

std::string StatusReasons(const PrinterStatus& status) {
  std::string reasons;
  auto add = [&reasons](const char* reason) {
    if (!reasons.empty()) reasons += ',';
    reasons += reason;
  };
  if (status.paperOut) add("media-empty");
  if (status.paperNearEnd) add("media-low");
  if (status.coverOpen) add("cover-open");
  // Offline is named only when nothing more exact explains it: offline with an open cover gives
  // "cover-open" alone.
  if (status.offline && reasons.empty()) add("offline");
  return reasons.empty() ? "none" : reasons;
}

namespace {

bool ReadAnswer(int fd, int timeoutMs, unsigned char& answer) {
  // The deadline is fixed once, so signals that interrupt poll or read cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The cast drops fractions, so less than a millisecond left ends the wait; a negative timeout
    // must not reach poll, which would then wait without end.
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t got = read(fd, &answer, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of file reads 0 bytes and so counts as no answer.
    return got == 1;
  }
}

}  // namespace

bool QueryPrinterStatus(int answerFd, int timeoutMs, PrinterStatus& status,
                        const JobContext& job) {
  unsigned char answers[3];
  const unsigned char asked[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    unsigned char request[sizeof CmdStatusRequest];
    std::copy(std::begin(CmdStatusRequest), std::end(CmdStatusRequest), request);
    request[2] = asked[i];
    WriteCommand(request, sizeof request, job);
    // Each answer is read before the next request goes out, which ties answers[i] to asked[i]. On
    // failure the caller's status is left as it was.
    if (!ReadAnswer(answerFd, timeoutMs, answers[i]) || !IsStatusAnswer(answers[i])) return false;
  }
  status = DecodeStatusAnswers(answers);
  return true;
}
