// The virtual printer as tests run it: on a free loopback port, printing into
// a folder of the test's, stopped by its pid.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

class VirtualPrinter {
 public:
  VirtualPrinter(const std::string& folder, const std::vector<std::string>& options = {});
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  bool Running() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  const std::string& Folder() const { return folder_; }
  // The "job N: ..." lines of its log, in order.
  std::vector<std::string> JobLines() const;
  bool WaitForJobs(size_t count, int timeoutSeconds) const;
  Bytes Job(int number) const;  // what job-N.bin holds
  void SetStatus(const std::string& state) const;

 private:
  std::string folder_;
  int pid_ = -1;
  int port_ = 0;
};

// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
