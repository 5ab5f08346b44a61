// Benchmark: times brontel in raster and column mode against the floor of
// reading the same raster with libcups, and against CUPS's own raster
// filters, on jobs it generates. Prints medians of wall time, CPU time and
// peak resident memory.
#include <cups/raster.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

// Generates synthetic 1-bit raster jobs in a temporary folder, runs a set of programs on each and
// compares the medians of their cost. main writes every job twice, at 203 and at 180 dpi, then
// hands each program to MedianOf, which calls RunOnce repeatedly and reduces the samples. The
// results are collected by program name, and the libcups reader has to be measured first because
// every printed ratio divides by its figures. Goals are judged once all programs of a job have
// run; a missed goal changes the printed text but not the exit status.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One generated job; rows counts a single page, and at one bit per dot the width in dots is
// bytesPerLine * 8.
struct JobSpec {
  std::string name;
  uint32_t bytesPerLine, rows, pages;
  std::string ppd;  // brontel's PPD
};

// Holds either a single run or the medians of several; cpuMs is user plus system time.
struct Measurement {
  double wallMs, cpuMs, peakMiB;
};

// Receipt-like rows: lines of text-like dots 24 rows high with 8 blank rows
// between them, a full rule now and then, and a blank bottom margin.
void FillRow(uint32_t row, uint32_t rows, std::vector<unsigned char>& bytes, std::mt19937& random) {
  const uint32_t line = row / 32, inLine = row % 32;
  if (row + 40 >= rows || inLine >= 24 || line % 7 == 6) {
    std::fill(bytes.begin(), bytes.end(), 0);
  } else if (line % 20 == 19 && inLine < 3) {
    std::fill(bytes.begin(), bytes.end(), 0xFF);
  } else {
    const size_t used = bytes.size() * (3 + line % 5) / 8;  // ragged right edge
    for (size_t b = 0; b < bytes.size(); ++b)
      bytes[b] = b < used ? static_cast<unsigned char>(random() & random() & 0x7E) : 0;
  }
}

void WriteJob(const std::string& path, const JobSpec& job, unsigned resolution, unsigned rowCount) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
  // The fixed seed gives the same dots on every run of the benchmark and in both resolutions of a
  // job. The generator lives across pages, so the pages of one job differ.
  std::mt19937 random(42);
  std::vector<unsigned char> row(job.bytesPerLine);
  for (uint32_t page = 0; page < job.pages; ++page) {
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    header.HWResolution[0] = header.HWResolution[1] = resolution;
    header.cupsWidth = job.bytesPerLine * 8;
    header.cupsHeight = job.rows;
    header.cupsBitsPerColor = header.cupsBitsPerPixel = 1;
    header.cupsBytesPerLine = job.bytesPerLine;
    header.cupsColorSpace = CUPS_CSPACE_K;
    header.cupsNumColors = 1;
    header.cupsRowCount = rowCount;
    // Points, rounded down by integer division: 576 dots are 204 points at 203 dpi and 230 at 180
    // dpi.
    header.PageSize[0] = job.bytesPerLine * 8 * 72 / resolution;
    header.PageSize[1] = job.rows * 72 / resolution;
    header.NumCopies = 1;
    cupsRasterWriteHeader2(raster, &header);
    for (uint32_t r = 0; r < job.rows; ++r) {
      FillRow(r, job.rows, row, random);
      cupsRasterWritePixels(raster, row.data(), job.bytesPerLine);
    }
  }
  cupsRasterClose(raster);
  close(fd);
}

// Runs a program with the job on standard input and its output thrown away.
Measurement RunOnce(const std::vector<std::string>& argv, const std::string& ppd,
                    const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the file itself, so every run reads the job from its start.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from argv, which has to outlive the spawn.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::string ppdVariable = "PPD=" + ppd;
  // The child gets only these two variables, so the caller's environment cannot influence a
  // measurement.
  char* env[] = {ppdVariable.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  // Taken before the spawn, so wall time includes starting and loading the program.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status;
  rusage usage;
  // wait4 returns the usage of this child alone, where getrusage would add up all the children
  // waited for so far.
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "warning: %s exited with status %d\n", args[0], WEXITSTATUS(status));
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  // ru_maxrss is in KiB on Linux, hence the division by 1024 for MiB.
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss / 1024.0};
}

// Sorts its own copy. The list must not be empty; with an even count the upper middle value is
// taken, so four values give the third.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Starts the program runs + 1 times. The three medians are taken independently and may come from
// different runs.
Measurement MedianOf(int runs, const std::vector<std::string>& argv, const std::string& ppd,
                     const std::string& input) {
  std::vector<double> wall, cpu, peak;
  RunOnce(argv, ppd, input);  // warm the page cache and the loader
  for (int i = 0; i < runs; ++i) {
    const Measurement m = RunOnce(argv, ppd, input);
    wall.push_back(m.wallMs);
    cpu.push_back(m.cpuMs);
    peak.push_back(m.peakMiB);
  }
  return {Median(wall), Median(cpu), Median(peak)};
}

}  // namespace

int main(int argc, char* argv[]) {
  int runs = 11;
  bool keepJobs = false;  // for profiling the filter on them afterwards
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--keep-jobs") == 0)
      keepJobs = true;
  }

  char folderTemplate[] = "/tmp/halvorn-bench-XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  const std::string peers = folder + "/peers";
  fs::create_directories(peers);
  const std::string ppdc = "ppdc -d " + peers + " /usr/share/cups/drv/sample.drv >/dev/null 2>&1";
  // Without the generated PPD the CUPS filters are left out, along with their goals.
  const bool havePeers = std::system(ppdc.c_str()) == 0 && fs::exists(peers + "/zebra.ppd");
  const std::string serverBin = "/usr/lib/cups/filter/";

  const std::string ppdDir = HALVORN_BUILT_PPD_DIR;
  const std::vector<JobSpec> jobs = {
      {"10 m receipt, 576 dots", 72, 80000, 1, ppdDir + "/halv80.ppd"},
      {"200 pages 80 x 150 mm", 80, 1200, 200, ppdDir + "/halv80.ppd"},
      {"1624 dots x 20000 rows", 203, 20000, 1, ppdDir + "/halv216.ppd"},
  };
  std::printf("Medians of %d runs; ratios are to the floor (reading the raster with libcups).\n",
              runs);
  std::printf("Printer pace: 300 mm/s at 8 dots/mm = 2400 rows/s.\n\n");
  std::printf("%-24s %-22s %9s %9s %7s %7s %9s %12s\n", "job", "program", "wall ms", "cpu ms",
              "wall x", "cpu x", "peak MiB", "x printer");
  bool goalsMet = true;
  for (const JobSpec& job : jobs) {
    // The address difference is the job's index, which works only because the loop takes job by
    // reference.
    const std::string stem = folder + "/job" + std::to_string(&job - jobs.data() + 1);
    const std::string path = stem + ".ras";
    const std::string epsonPath = stem + "-180dpi.ras";
    WriteJob(path, job, 203, 0);
    WriteJob(epsonPath, job, 180, 24);
    const double totalRows = static_cast<double>(job.rows) * job.pages;
    // One page, however many the job has: 72 bytes x 80000 rows is about 5.5 MiB.
    const double pageBufferMiB = job.bytesPerLine * static_cast<double>(job.rows) / (1 << 20);

    struct Program {
      std::string name;
      std::vector<std::string> argv;
      std::string ppd, input;
    };
    // The floor stays first, as the loop below looks it up while printing each row.
    std::vector<Program> programs = {
        {"floor (libcups read)", {RASTER_FLOOR_PATH}, "", path},
        {"brontel raster",
         {BRONTEL_PATH, "1", "bench", "bench", "1", "OP_PrinterSpeedSel=0"},
         job.ppd,
         path},
        {"brontel column",
         {BRONTEL_PATH, "1", "bench", "bench", "1", "OP_PrinterSpeedSel=1"},
         job.ppd,
         path},
    };
    if (havePeers) {
      programs.push_back({"rastertolabel (ZPL)",
                          {serverBin + "rastertolabel", "1", "bench", "bench", "1", ""},
                          peers + "/zebra.ppd",
                          path});
      programs.push_back({"rastertoepson (24-pin)",
                          {serverBin + "rastertoepson", "1", "bench", "bench", "1", ""},
                          peers + "/epson24.ppd",
                          epsonPath});
    }
    std::map<std::string, Measurement> results;
    for (const Program& program : programs) {
      const Measurement m = MedianOf(runs, program.argv, program.ppd, program.input);
      results[program.name] = m;
      const Measurement& floor = results["floor (libcups read)"];
      // The last column is rows per second over the printer's 2400: 80000 rows in 100 ms are
      // 800000 rows/s, or 333.
      std::printf("%-24s %-22s %9.1f %9.1f %7.2f %7.2f %9.1f %12.0f\n", job.name.c_str(),
                  program.name.c_str(), m.wallMs, m.cpuMs, m.wallMs / floor.wallMs,
                  m.cpuMs / floor.cpuMs, m.peakMiB, totalRows / (m.wallMs / 1000.0) / 2400.0);
    }
    const Measurement& floor = results["floor (libcups read)"];
    const Measurement& raster = results["brontel raster"];
    const Measurement& column = results["brontel column"];
    // Prints one verdict and remembers any miss across all jobs; later goals are still checked.
    auto goal = [&](const char* what, bool met, double value) {
      std::printf("  goal %-44s %s (%.2f)\n", what, met ? "met   " : "MISSED", value);
      goalsMet = goalsMet && met;
    };
    goal("raster CPU <= 1.15 x floor", raster.cpuMs <= 1.15 * floor.cpuMs,
         raster.cpuMs / floor.cpuMs);
    goal("column CPU <= 1.5 x floor", column.cpuMs <= 1.5 * floor.cpuMs,
         column.cpuMs / floor.cpuMs);
    // The hungrier of the two modes has to meet the limit.
    const double peak = std::max(raster.peakMiB, column.peakMiB);
    goal("peak memory <= page buffer + 8 MiB", peak <= pageBufferMiB + 8, peak - pageBufferMiB);
    std::printf("  (the floor itself peaks at %.1f MiB: libcups and the libraries it loads)\n",
                floor.peakMiB);
    if (havePeers)
      for (const char* peer : {"rastertolabel (ZPL)", "rastertoepson (24-pin)"}) {
        const std::string what = std::string("faster than ") + peer + " (wall)";
        // The slower mode must still beat the peer; the number shown is peer time over ours, so
        // above 1 means faster.
        goal(what.c_str(), std::max(raster.wallMs, column.wallMs) < results[peer].wallMs,
             results[peer].wallMs / std::max(raster.wallMs, column.wallMs));
      }
    std::printf("\n");
  }
  if (keepJobs)
    std::printf("Jobs kept in %s\n", folder.c_str());
  else
    fs::remove_all(folder);
  std::printf(goalsMet ? "All goals met.\n" : "Some goals missed.\n");
  return 0;
}
