// The raw TCP connection to a network receipt printer, for the tools that
// talk to one straight, without a queue.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "printerstatus/printerstatus.h"

int ConnectPrinterSocket(std::string target) {
  if (target.rfind("socket://", 0) == 0) target.erase(0, 9);
  target = target.substr(0, target.find_first_of("/?"));
  // A port after the host's last colon, unless that colon is inside an
  // IPv6 address: in brackets, or bare with its many colons.
  std::string port = "9100";
  const size_t colon = target.rfind(':'), bracket = target.find(']');
  if (colon != std::string::npos &&
      (bracket == std::string::npos ? target.find(':') == colon : colon > bracket)) {
    port = target.substr(colon + 1);
    target.erase(colon);
  }
  if (target.size() > 2 && target.front() == '[' && target.back() == ']')
    target = target.substr(1, target.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(target.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}
