// One job at a time on each printer, started by one thread.
//
// PAPPL 1.3.1 starts a printer's next job from whichever thread asks first
// (a client that sent a document, a job that just ended), and it checks that
// the printer is free before it takes its lock, while the job it starts is
// marked as printing only later, in the new thread. Two threads asking at
// once start the same job twice, and the end of one closes the device under
// the other: the server crashes or hangs. So every job is held when it is
// created, and released here, one per printer, once the thread that printed
// the one before it has ended. PAPPL decides the hold when it creates the
// job, from the request: the screening of TCP requests adds it, and the
// "submit" command over the local socket asks for it itself. Any other job,
// which PAPPL starts by itself (the web page's test page), is waited for as
// if released here.
//
// PAPPL deletes the job-hold-until attribute (a keyword) of a job it
// releases, while it answers Get-Job-Attributes and Get-Jobs from the job's
// attributes without the job's lock: a client asking after its job as it
// is released read freed memory. So the hold of a job held here is turned
// into a name as the job joins the queue, which PAPPL keeps.
//
// PAPPL 1.3.1 lists a job's job-state-reasons from its reason bits but stops
// before job-hold-until-specified, so a held job, the queue's or its
// client's, had none in the answers to Print-Job, Create-Job and
// Get-Job-Attributes. A request that holds its job therefore brings the
// keyword as a job attribute, which PAPPL copies into the job's attributes
// and answers with. It is in the job group only while PAPPL's own list is
// empty: the job held for no other reason, or ended while held (PAPPL keeps
// the hold's bit then, and the keyword becomes the job's end). Otherwise it
// is in the document group, which PAPPL leaves out of job answers. Moving
// it is a store of its group, nothing freed, and it moves in the events of
// the job's holds, releases and end, which PAPPL sends with the job's lock
// held for a hold or release: an answer made under that lock (Print-Job's)
// has exactly one list, and one read without it never two.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/printerapp.h"

namespace {

struct PrinterQueue {
  std::deque<int> held;     // jobs held here, oldest first
  std::deque<int> unheld;   // jobs PAPPL starts itself
  int current = 0;          // the job released last, until its thread ends
  std::map<int, pid_t> threads;  // the thread that started each job, by job id
  std::chrono::steady_clock::time_point endedAt{};
  bool ended = false;
  // The job-state-reasons that came with each held job's request, by job
  // id: found once, as PAPPL's accessor takes the job's lock, which the
  // events that move it may hold.
  std::map<int, ipp_attribute_t*> holdReasons;
  // The printer, from its own events: looking it up would race PAPPL's
  // look-ups (below).
  pappl_printer_t* printer = nullptr;
  // Its job thread opens the device, with the printer's lock held (for as
  // long as a printer that does not answer takes): every look-up of a job
  // would wait for it, and the printer has nothing to release meanwhile.
  bool openingDevice = false;
};

// Never destroyed: the dispatcher still waits on them while the process
// exits, and destroying a condition variable with a waiter blocks.
std::mutex& Mutex = *new std::mutex;
std::condition_variable& Wake = *new std::condition_variable;
std::map<int, PrinterQueue>& Queues = *new std::map<int, PrinterQueue>;  // by printer id

// The printers deleted: PAPPL frees one right after telling of it, and
// never gives its id again. An event of one of its jobs in that moment must
// not make its queue again.
std::set<int>& Deleted = *new std::set<int>;

// The printer's queue, made on first use (but for a deleted printer, whose
// queue stands alone and is never seen). The caller holds Mutex.
PrinterQueue& QueueOf(pappl_printer_t* printer) {
  const int id = papplPrinterGetID(printer);
  if (Deleted.count(id)) {
    static PrinterQueue& none = *new PrinterQueue;
    none = PrinterQueue{};
    return none;
  }
  PrinterQueue& queue = Queues[id];
  queue.printer = printer;
  return queue;
}

bool ThreadExists(pid_t thread) {
  struct stat info;
  return stat(("/proc/self/task/" + std::to_string(thread)).c_str(), &info) == 0;
}

// Whether the printer's last released job is over, thread and all: the
// thread's last step asks PAPPL for the next job, and must be gone before we
// release one. Without a thread (a job that ended before it started), a
// moment's grace covers PAPPL's few closing steps.
bool CurrentIsOver(pappl_printer_t* printer, PrinterQueue& queue) {
  if (!queue.current) return true;
  pappl_job_t* job = papplPrinterFindJob(printer, queue.current);
  if (job && papplJobGetState(job) < IPP_JSTATE_CANCELED) return false;
  const auto thread = queue.threads.find(queue.current);
  if (thread != queue.threads.end()) return !ThreadExists(thread->second);
  const auto now = std::chrono::steady_clock::now();
  if (!queue.ended) {
    queue.ended = true;
    queue.endedAt = now;
  }
  return now - queue.endedAt > std::chrono::milliseconds(200);
}

// ippSetValueTag and ippSetGroupTag ask for a message only to check there
// is one, and PAPPL does not give out the job's.
ipp_t* AnyMessage() {
  static ipp_t* const message = ippNew();
  return message;
}

// The queue's hold (job-hold-until, a keyword) turned into a name in place,
// which PAPPL does not delete when it releases the job.
void KeepTheHold(pappl_job_t* job) {
  ipp_attribute_t* hold = papplJobGetAttribute(job, "job-hold-until");
  if (ippGetValueTag(hold) == IPP_TAG_KEYWORD) ippSetValueTag(AnyMessage(), &hold, IPP_TAG_NAME);
}

constexpr const char* kHoldReason = "job-hold-until-specified";

// What the job's own job-state-reasons says while PAPPL's list is empty: its
// hold, or how it ended while held (PAPPL keeps the hold's bit then).
const char* ReasonWhileHeld(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_CANCELED:
      return "job-canceled-by-user";
    case IPP_JSTATE_ABORTED:
      return "aborted-by-system";
    case IPP_JSTATE_COMPLETED:
      return "job-completed-successfully";
    default:
      return kHoldReason;
  }
}

// The keywords above, kept in libcups's string pool for good by a message
// that is never freed: a value changed in a job's attribute frees the old
// one as far as the pool counts, while a client's answer made without the
// job's lock may still be copying it.
void KeepReasonKeywords() {
  static const ipp_t* const kept = [] {
    ipp_t* message = ippNew();
    for (ipp_jstate_t state :
         {IPP_JSTATE_HELD, IPP_JSTATE_CANCELED, IPP_JSTATE_ABORTED, IPP_JSTATE_COMPLETED})
      ippAddString(message, IPP_TAG_JOB, IPP_TAG_KEYWORD, "kept", nullptr, ReasonWhileHeld(state));
    return message;
  }();
  (void)kept;
}

// Shows the job's job-state-reasons from its request, with the value for
// its state, exactly while PAPPL's own list is empty, and puts it out of the
// way otherwise; forgets it once the job has ended. Lock-free accessors
// only: the caller may hold the job's lock.
void PlaceHoldReason(pappl_printer_t* printer, pappl_job_t* job) {
  std::lock_guard<std::mutex> lock(Mutex);
  std::map<int, ipp_attribute_t*>& reasons = QueueOf(printer).holdReasons;
  const auto found = reasons.find(papplJobGetID(job));
  if (found == reasons.end()) return;
  const ipp_jstate_t state = papplJobGetState(job);
  const bool shown = papplJobGetReasons(job) == PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED;
  ipp_attribute_t* reason = found->second;
  const char* keyword = ReasonWhileHeld(state);
  if (shown && std::strcmp(ippGetString(reason, 0, nullptr), keyword))
    ippSetString(AnyMessage(), &reason, 0, keyword);
  ippSetGroupTag(AnyMessage(), &reason, shown ? IPP_TAG_JOB : IPP_TAG_DOCUMENT);
  if (state >= IPP_JSTATE_CANCELED) reasons.erase(found);
}

// Takes note of the job-state-reasons that came with the job's request (or
// with the saved job), when it is ours. Not while the caller holds the
// job's lock for writing.
void NoteHoldReason(pappl_printer_t* printer, pappl_job_t* job) {
  KeepReasonKeywords();
  ipp_attribute_t* reason = papplJobGetAttribute(job, "job-state-reasons");
  if (ippGetValueTag(reason) != IPP_TAG_KEYWORD || ippGetCount(reason) != 1) return;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    QueueOf(printer).holdReasons[papplJobGetID(job)] = reason;
  }
  PlaceHoldReason(printer, job);
}

// Releases the oldest held job that has its document, when the printer is
// free; jobs still waiting for Send-Document do not hold up the others.
// Works on a copy of the queue: PAPPL is called with no lock of ours held,
// since its event callbacks take ours while they hold PAPPL's.
// The printer is the queue's own, not looked up: PAPPL 1.3.1 looks through
// its printers with libcups's cupsArrayGetElement, which goes through the
// array's one shared cursor, so a look-up beside another thread's now and
// then misses a printer that is there (the queue took that for a deleted
// printer and dropped its jobs), or gives a client "not found". Only the
// printer's deletion ends its queue.
void ReleaseNext(int printerId) {
  PrinterQueue queue;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    const auto found = Queues.find(printerId);
    if (found == Queues.end()) return;  // its printer was deleted
    if (found->second.openingDevice) return;
    queue = found->second;
  }
  pappl_printer_t* printer = queue.printer;
  if (!printer) return;
  std::deque<int> gone;  // no longer there
  pappl_job_t* next = nullptr;
  bool free = CurrentIsOver(printer, queue);
  // Ended without ever printing (cancelled while waiting): nothing to wait for.
  const auto neverPrinted = [](pappl_job_t* job) {
    return papplJobGetState(job) >= IPP_JSTATE_CANCELED && !papplJobGetTimeProcessed(job);
  };
  // A job that PAPPL starts itself is waited for as if released here, from
  // when it is made (it starts as soon as its document is in); one that its
  // client holds waits until it is released.
  int adopted = 0;
  for (int id : queue.unheld) {
    pappl_job_t* job = papplPrinterFindJob(printer, id);
    const bool heldByClient = job && papplJobGetState(job) == IPP_JSTATE_HELD &&
                              (papplJobGetReasons(job) & PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED);
    if (!job || neverPrinted(job)) {
      if (job) PlaceHoldReason(printer, job);
      gone.push_back(id);
    } else if (free && !adopted && !heldByClient) {
      adopted = id;
      free = false;
    }
  }
  std::deque<int> releasedElsewhere;  // by its client: waited for as PAPPL starts it
  pappl_job_t* waitsForPrinter = nullptr;
  for (int id : queue.held) {
    pappl_job_t* job = papplPrinterFindJob(printer, id);
    if (!job || neverPrinted(job)) {
      if (job) PlaceHoldReason(printer, job);
      gone.push_back(id);
    } else if (papplJobGetState(job) != IPP_JSTATE_HELD)
      releasedElsewhere.push_back(id);
    else if (free && !next && !waitsForPrinter && papplJobGetFilename(job))
      // The oldest waits for its printer to answer, and the others behind it.
      (DeviceReadyFor(printer, job) ? next : waitsForPrinter) = job;
  }
  {
    std::lock_guard<std::mutex> lock(Mutex);
    const auto found = Queues.find(printerId);
    if (found == Queues.end()) return;
    PrinterQueue& live = found->second;
    for (int id : gone) {
      live.threads.erase(id);
      live.holdReasons.erase(id);
      live.held.erase(std::remove(live.held.begin(), live.held.end(), id), live.held.end());
      live.unheld.erase(std::remove(live.unheld.begin(), live.unheld.end(), id), live.unheld.end());
    }
    for (int id : releasedElsewhere) {
      live.held.erase(std::remove(live.held.begin(), live.held.end(), id), live.held.end());
      live.unheld.push_back(id);
    }
    live.ended = queue.ended;
    live.endedAt = queue.endedAt;
    if (free && live.current == queue.current) {
      live.threads.erase(live.current);
      live.current = 0;
    }
    if (adopted) {
      live.unheld.erase(std::remove(live.unheld.begin(), live.unheld.end(), adopted),
                        live.unheld.end());
      live.current = adopted;
      live.ended = false;
    }
    if (next) {
      live.current = papplJobGetID(next);
      live.ended = false;
      live.held.erase(std::remove(live.held.begin(), live.held.end(), live.current),
                      live.held.end());
    }
  }
  for (int id : gone)
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Queue: job %d has ended or gone.", id);
  for (int id : releasedElsewhere)
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Queue: job %d was released by its client.", id);
  if (adopted)
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Queue: job %d prints now, started by PAPPL.",
                    adopted);
  if (next) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Queue: job %d prints now.", papplJobGetID(next));
    // Released by a name, so that PAPPL sends the event, in which the job's
    // hold reason moves under the job's lock.
    papplJobRelease(next, "queue");
  }
}

bool AnyWaiting() {
  for (const auto& entry : Queues)
    if (entry.second.current || !entry.second.held.empty() || !entry.second.unheld.empty())
      return true;
  return false;
}

// Releases nothing before the system runs or once it stops: PAPPL opens no
// device for a job then and aborts it at once, and a saved job brought back
// at the start would be lost.
void Dispatch(pappl_system_t* system) {
  while (!papplSystemIsRunning(system)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (;;) {
    std::vector<int> printers;
    {
      std::unique_lock<std::mutex> lock(Mutex);
      // Short steps while a job waits for its document or its turn.
      if (AnyWaiting())
        Wake.wait_for(lock, std::chrono::milliseconds(5));
      else
        Wake.wait(lock, AnyWaiting);
      for (const auto& entry : Queues) printers.push_back(entry.first);
    }
    if (!papplSystemIsRunning(system)) return;
    for (int printerId : printers) ReleaseNext(printerId);
  }
}

// What the screening of a request decided, set on the client's thread
// between the screening and the job that PAPPL creates from it there.
enum class Screening { kNone, kQueue, kClientsHold };
thread_local Screening LastScreening = Screening::kNone;

// The jobs the saved state brought back wait their turn again, oldest
// first. PAPPL brings back a job released before the server ended as
// pending, with nothing to start it, and one held here as held: both are
// the queue's. A job its client holds stays the client's; one that was
// printing is PAPPL's to end.
void TakeSavedJobs(pappl_printer_t* printer, void*) {
  std::vector<pappl_job_t*> jobs;
  papplPrinterIterateActiveJobs(
      printer,
      [](pappl_job_t* job, void* found) {
        static_cast<std::vector<pappl_job_t*>*>(found)->push_back(job);
      },
      &jobs, 1, 0);
  // PAPPL keeps them newest first.
  std::sort(jobs.begin(), jobs.end(),
            [](pappl_job_t* a, pappl_job_t* b) { return papplJobGetID(a) < papplJobGetID(b); });
  for (pappl_job_t* job : jobs) {
    const ipp_jstate_t state = papplJobGetState(job);
    if (state == IPP_JSTATE_PENDING) {
      papplJobHold(job, nullptr, "indefinite", 0);
      KeepTheHold(job);
    } else if (state != IPP_JSTATE_HELD) {
      continue;
    }
    NoteHoldReason(printer, job);
    const bool held =
        ippGetValueTag(papplJobGetAttribute(job, "job-hold-until")) == IPP_TAG_NAME;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      PrinterQueue& queue = QueueOf(printer);
      (held ? queue.held : queue.unheld).push_back(papplJobGetID(job));
    }
    papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Queue: job %d, saved, waits for its turn%s.",
                    papplJobGetID(job), held ? "" : " (held by its client)");
  }
}

// A job's thread tells PAPPL it has started, with PAPPL's locks on the
// printer and the job held: only lock-free accessors here. The first thread
// to say so is the job's.
// PAPPL opens the job's device next, and says when it is done with a
// change of the printer's state.
void NoteJobThread(pappl_printer_t* printer, pappl_job_t* job) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    PrinterQueue& queue = QueueOf(printer);
    first = queue.threads.emplace(papplJobGetID(job), static_cast<pid_t>(syscall(SYS_gettid)))
                .second;
    if (first) queue.openingDevice = true;
  }
  if (first) NoteDeviceOpening(printer, true);
}

void NoteDeviceOpened(pappl_printer_t* printer) {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    QueueOf(printer).openingDevice = false;
  }
  NoteDeviceOpening(printer, false);
}

// The job created from a request held for the queue joins it. (PAPPL holds
// its own locks on the job here, so the hold has to come with the request.)
// Any other job, which PAPPL starts itself, is waited for before the next.
void OnEvent(pappl_system_t*, pappl_printer_t* printer, pappl_job_t* job, pappl_event_t event,
             void*) {
  if (printer && (event & PAPPL_EVENT_PRINTER_DELETED)) NoteDeviceOpening(printer, false);
  if (printer && (event & PAPPL_EVENT_PRINTER_STATE_CHANGED)) NoteDeviceOpened(printer);
  if (printer && (event & PAPPL_EVENT_PRINTER_DELETED)) {
    ForgetPrinter(printer);
    std::lock_guard<std::mutex> lock(Mutex);
    Deleted.insert(papplPrinterGetID(printer));
    Queues.erase(papplPrinterGetID(printer));
    return;
  }
  if (!job || !printer) return;
  if ((event & PAPPL_EVENT_JOB_STATE_CHANGED) && papplJobGetState(job) == IPP_JSTATE_PROCESSING)
    NoteJobThread(printer, job);
  if (event & (PAPPL_EVENT_JOB_STATE_CHANGED | PAPPL_EVENT_JOB_COMPLETED))
    PlaceHoldReason(printer, job);
  if (!(event & PAPPL_EVENT_JOB_CREATED)) return;
  // (The job's lock is held for reading here.)
  if (LastScreening != Screening::kNone) NoteHoldReason(printer, job);
  // Over the local socket nothing is screened: "submit" asks for an
  // indefinite hold itself, which the queue takes as its own.
  bool held = LastScreening == Screening::kQueue;
  if (LastScreening == Screening::kNone && papplJobGetState(job) == IPP_JSTATE_HELD) {
    const char* until =
        ippGetString(papplJobGetAttribute(job, "job-hold-until"), 0, nullptr);
    held = until && !std::strcmp(until, "indefinite");
  }
  if (held) KeepTheHold(job);
  {
    std::lock_guard<std::mutex> lock(Mutex);
    PrinterQueue& queue = QueueOf(printer);
    (held ? queue.held : queue.unheld).push_back(papplJobGetID(job));
  }
  papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Queue: job %d waits for its turn%s.",
                  papplJobGetID(job), held ? "" : " (started by PAPPL)");
  LastScreening = Screening::kNone;
  Wake.notify_one();
}

}  // namespace

void HoldForTheQueue(ipp_t* request) {
  LastScreening = Screening::kNone;
  if (ippGetOperation(request) != IPP_OP_PRINT_JOB && ippGetOperation(request) != IPP_OP_CREATE_JOB)
    return;
  // PAPPL would keep a client's own as the job's, beside its list.
  while (ipp_attribute_t* given = ippFindAttribute(request, "job-state-reasons", IPP_TAG_ZERO))
    ippDeleteAttribute(request, given);
  KeepReasonKeywords();
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", nullptr, kHoldReason);
  if (ippFindAttribute(request, "job-hold-until", IPP_TAG_ZERO) ||
      ippFindAttribute(request, "job-hold-until-time", IPP_TAG_ZERO)) {
    LastScreening = Screening::kClientsHold;  // stays the client's
    return;
  }
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  LastScreening = Screening::kQueue;
}

void StartJobQueue(pappl_system_t* system) {
  papplSystemIteratePrinters(system, TakeSavedJobs, nullptr);
  papplSystemSetEventCallback(system, OnEvent, nullptr);
  std::thread(Dispatch, system).detach();
}
