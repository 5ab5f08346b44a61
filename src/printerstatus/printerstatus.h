// The printer's real-time status: DLE EOT requests, which a printer answers
// at once with one byte each and which never print or move paper, and what
// the answers mean in IPP's printer-state-reasons; and the raw TCP
// connection that the tools ask and send on.
#pragma once

#include <cstdint>
#include <string>

// DLE EOT n asks for one status byte: n = 1 printer, 2 offline cause,
// 3 error cause, 4 roll paper sensor.
inline constexpr unsigned char CmdStatusRequest[] = {0x10, 0x04, 0x01};

// In every answer bit 1 and bit 4 are set, bits 0 and 7 clear.
inline constexpr unsigned char kStatusFixedMask = 0x93, kStatusFixedBits = 0x12;
inline constexpr unsigned char kStatusOffline = 0x08;          // answer to n = 1
inline constexpr unsigned char kStatusCoverOpen = 0x04;        // answer to n = 2
inline constexpr unsigned char kStatusStoppedPaperEnd = 0x20;  // answer to n = 2
inline constexpr unsigned char kStatusPaperNearEnd = 0x0C;     // answer to n = 4
inline constexpr unsigned char kStatusPaperEnd = 0x60;         // answer to n = 4

struct PrinterStatus {
  bool offline = false;
  bool coverOpen = false;
  bool paperOut = false;
  bool paperNearEnd = false;
};

inline bool IsStatusAnswer(unsigned char byte) {
  return (byte & kStatusFixedMask) == kStatusFixedBits;
}

// The status told by the answers to n = 1, 2 and 4, in that order.
PrinterStatus DecodeStatusAnswers(const unsigned char answers[3]);

// The IPP printer-state-reasons keywords of the status, comma-separated;
// "none" when the printer is ready.
std::string StatusReasons(const PrinterStatus& status);

#include "jobcontrol/jobcontrol.h"

// Asks for the status bytes through WriteCommand, to the job's output, and
// reads each answer from answerFd, waiting at most timeoutMs for it. False
// when an answer does not come in time or is not a status byte.
bool QueryPrinterStatus(int answerFd, int timeoutMs, PrinterStatus& status,
                        const JobContext& job = FilterJob());

// A connected TCP socket to a network printer, socket://HOST[:PORT] or
// HOST[:PORT] (an IPv6 address in brackets; 9100 by default; a path or
// query after the port is passed over), or -1 when it cannot be reached.
int ConnectPrinterSocket(std::string target);
