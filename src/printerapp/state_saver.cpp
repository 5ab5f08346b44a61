// Saving the state. PAPPL asks for it from its main loop, which is also the
// loop that takes new connections: the state is written there (quickly,
// into the page cache), but synced and put in place by a thread of its own,
// since an fsync takes as long as the disk wants (seconds, on a small
// till's SD card while something else writes) and the server must answer
// all the while. Each state goes beside the last good one and is then
// renamed over it, so a crash or a full disk mid-write keeps the last good
// state; a newer state that comes while one is synced replaces the one
// waiting.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "printerapp/printerapp.h"

namespace {

namespace fs = std::filesystem;

struct Saver {
  std::string stateFile;
  std::mutex mutex;
  std::condition_variable changed;
  std::string waiting;  // written, not yet synced and in place
  bool syncing = false;
  unsigned written = 0;
  std::string failure;  // for the log, from the main loop
};

// Never destroyed: its thread waits on it while the process exits.
Saver& State = *new Saver;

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
  // The last save, as the server ends: on the disk before it is gone.
  if (papplSystemIsShutdown(system)) FinishStateSaves();
  return true;
}

void FinishStateSaves() {
  if (!State.stateFile.empty()) WaitForTheDisk();
}
