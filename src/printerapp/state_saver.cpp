// Saving the state. PAPPL asks for it from its main loop, which is also the
// loop that takes new connections: the state is written there (quickly,
// into the page cache), but synced and put in place by a thread of its own,
// since an fsync takes as long as the disk wants (seconds, on a small
// till's SD card while something else writes) and the server must answer
// all the while. Each state goes beside the last good one and is then
// renamed over it, so a crash or a full disk mid-write keeps the last good
// state; a newer state that comes while one is synced replaces the one
// waiting.
//
// PAPPL 1.3.1 asks for a save on every change, and a change comes with
// every connection and every job; each save writes the whole history of
// every printer (the jobs of the last minute and a hundred more each), on
// the loop that takes new connections. On a busy site that is the server's
// whole time, and each job costs more than the last. So a change is written
// at once only when the last save is a second old; otherwise it waits for
// the second's end, when the timer of the main loop writes it, and all the
// changes of that second are one save. As the server ends, the last state
// is written at once, whatever waits.
//
// PAPPL 1.3.1 opens a job's device with the printer's lock held for writing
// (for a socket:// printer that does not answer, a connect of up to 30 s,
// again every 5 s), and its save waits for every printer's lock while it
// holds the system's: the main loop would take no connection, and no client
// thread could end, until the device opened or failed. So while a printer
// opens its device no save is written; the change waits, and is written
// within a second of the open's end (or at once as the server ends, when
// waiting is the only way to have it on disk).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "printerapp/printerapp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest a change waits to be written.
constexpr auto kSaveInterval = std::chrono::seconds(1);

struct Saver {
  std::string stateFile;
  std::mutex mutex;
  std::condition_variable changed;
  std::string waiting;  // written, not yet synced and in place
  bool syncing = false;
  unsigned written = 0;
  std::string failure;  // for the log, from the main loop
  // Who writes, the main loop or the thread that sees the server's end, and
  // when it last wrote, and whether a change waits.
  std::mutex writing;
  Clock::time_point lastWrite{};
  bool changeWaiting = false;
  std::set<int> openingDevices;  // printer ids, under the mutex
};

// Never destroyed: its thread waits on it while the process exits.
Saver& State = *new Saver;

// Whether the server is ending: every change is written at once.
std::atomic<bool> Ending{false};

// Syncs a written state and puts it in place of the last one; false when
// it cannot.
bool PutInPlace(const std::string& written) {
  const int fd = open(written.c_str(), O_RDONLY);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || std::rename(written.c_str(), State.stateFile.c_str()) != 0) {
    std::remove(written.c_str());
    return false;
  }
  const std::string folder = fs::path(State.stateFile).parent_path().string();
  const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void SyncStates() {
  std::unique_lock<std::mutex> lock(State.mutex);
  for (;;) {
    State.changed.wait(lock, [] { return !State.waiting.empty(); });
    const std::string written = std::move(State.waiting);
    State.waiting.clear();
    State.syncing = true;
    lock.unlock();
    const bool ok = PutInPlace(written);
    lock.lock();
    State.syncing = false;
    if (!ok) State.failure = written;
    State.changed.notify_all();
  }
}

// Writes the state now, for the syncing thread to put in place.
bool WriteState(pappl_system_t* system) {
  State.lastWrite = Clock::now();
  State.changeWaiting = false;
  std::string failed;
  std::string written;
  {
    std::lock_guard<std::mutex> lock(State.mutex);
    failed = std::move(State.failure);
    State.failure.clear();
    written = State.stateFile + ".new." + std::to_string(++State.written);
  }
  if (!failed.empty())
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to save the state in \"%s\".",
             State.stateFile.c_str());
  if (!papplSystemSaveState(system, written.c_str())) {
    std::remove(written.c_str());
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to write the state to \"%s\".",
             written.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(State.mutex);
    if (!State.waiting.empty()) std::remove(State.waiting.c_str());  // a newer one is here
    State.waiting = written;
  }
  State.changed.notify_all();
  return true;
}

bool ServerEnding(pappl_system_t* system) { return Ending || papplSystemIsShutdown(system); }

// Whether a save now would wait for a printer that opens its device.
bool DeviceOpening() {
  std::lock_guard<std::mutex> lock(State.mutex);
  return !State.openingDevices.empty();
}

// Whether the change is to be written now rather than at the timer.
bool WriteNow(pappl_system_t* system) {
  if (ServerEnding(system)) return true;
  return Clock::now() - State.lastWrite >= kSaveInterval && !DeviceOpening();
}

void WaitForTheDisk() {
  std::unique_lock<std::mutex> lock(State.mutex);
  State.changed.wait(lock, [] { return State.waiting.empty() && !State.syncing; });
}

}  // namespace

void StartStateSaver(const std::string& stateFile) {
  State.stateFile = stateFile;
  // What a crash left half-written.
  const fs::path path(stateFile);
  const std::string prefix = path.filename().string() + ".new";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(
           path.parent_path().empty() ? fs::path(".") : path.parent_path(), error))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), error);
  std::thread(SyncStates).detach();
}

bool SaveState(pappl_system_t* system, void*) {
  bool written = true;
  {
    std::lock_guard<std::mutex> lock(State.writing);
    if (WriteNow(system))
      written = WriteState(system);
    else
      State.changeWaiting = true;
  }
  // The last save, as the server ends: on the disk before it is gone.
  if (papplSystemIsShutdown(system)) FinishStateSaves();
  return written;
}

void SaveWaitingChange(pappl_system_t* system) {
  std::lock_guard<std::mutex> lock(State.writing);
  if (State.changeWaiting && WriteNow(system)) WriteState(system);
}

void NoteDeviceOpening(pappl_printer_t* printer, bool opening) {
  std::lock_guard<std::mutex> lock(State.mutex);
  if (opening)
    State.openingDevices.insert(papplPrinterGetID(printer));
  else
    State.openingDevices.erase(papplPrinterGetID(printer));
}

void FinishStateSaves() {
  if (!State.stateFile.empty()) WaitForTheDisk();
}

void SaveFinalState(pappl_system_t* system) {
  Ending = true;
  {
    std::lock_guard<std::mutex> lock(State.writing);
    WriteState(system);
  }
  FinishStateSaves();
}
