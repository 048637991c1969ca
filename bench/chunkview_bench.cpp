// chunkview_bench: how fast chunkview scans a run file, next to dd reading
// the same file in the same run, and how fast it walks the chunks of a
// 32 GiB sparse file.
//
//   chunkview_bench [--gib <size>] [--dir <directory>] [--runs <n>]
//
// The default file is 0.25 GiB in /dev/shm (tmpfs); --gib 2 gives the 2 GiB
// figure. Times are wall-clock on a warm page cache; dd and chunkview -p
// alternate (each first in every other run) and the ratio of their times is
// taken per run; all printed as min / median / max over --runs runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RunFileFormat.h"
#include "bench_args.h"
#include "bench_report.h"

namespace {

using orvan4::O4HDR_MAGIC;
using orvan4::O4HDR_TPX4TOATOT;

constexpr uint64_t kChunkBytes = 16 << 20;

struct Timing {
  double seconds = 0;
  long maxRssKb = 0;
  int status = 0;
};

// Runs a command with its output thrown away. The child is spawned without
// a copy of this process, so that its peak memory is its own.
Timing TimeCommand(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Timing timing;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    timing.status = -1;
  } else {
    struct rusage usage {};
    wait4(pid, &timing.status, 0, &usage);
    timing.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timing.maxRssKb = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  return timing;
}

// Pixel words with random times, in data chunks of 16 MiB: hits spread over
// the whole chip, or in a beam spot of 32 x 32 pixels.
bool WriteDataFile(const std::string& path, uint64_t bytes, bool spot) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // Written in small pieces: this driver's own peak memory stays small, as
  // the peak of a spawned child is reported as at least that.
  std::vector<uint64_t> piece(8192);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  bool ok = fwrite(&O4HDR_MAGIC, 8, 1, f) == 1;
  for (uint64_t done = 0; ok && done < bytes; done += kChunkBytes) {
    const uint64_t header = O4HDR_TPX4TOATOT | std::min(kChunkBytes, bytes - done) / 8;
    ok = fwrite(&header, 8, 1, f) == 1;
    for (uint64_t left = header & 0xffffffff; ok && left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, piece.size());
      for (uint64_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        if (spot) {
          const uint64_t eoc = 100 + (state >> 8) % 16;
          const uint64_t superPixel = 30 + (state >> 16) % 8;
          piece[i] = (state & 0x80003fffffffffffULL) | (eoc << 55) |
                     (superPixel << 49) | (((state >> 24) & 7) << 46);
        } else {
          const uint64_t eoc = (state >> 8) % 224;
          piece[i] = (state & 0x807fffffffffffffULL) | (eoc << 55);
        }
      }
      ok = fwrite(piece.data(), 8, n, f) == n;
      left -= n;
    }
  }
  return fclose(f) == 0 && ok;
}

// 32 GiB of data chunks whose bodies are holes: only the headers are written.
bool WriteSparseFile(const std::string& path, uint64_t* chunks) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = pwrite(fd, &O4HDR_MAGIC, 8, 0) == 8;
  const uint64_t total = 32ULL << 30;
  *chunks = 0;
  for (uint64_t at = 8; ok && at + 8 + kChunkBytes <= total; at += 8 + kChunkBytes) {
    const uint64_t header = O4HDR_TPX4TOATOT | (kChunkBytes / 8);
    ok = pwrite(fd, &header, 8, at) == 8;
    ++*chunks;
  }
  ok = ok && ftruncate(fd, static_cast<off_t>(8 + *chunks * (8 + kChunkBytes))) == 0;
  return close(fd) == 0 && ok;
}

}  // namespace

void usage() { printf("usage: chunkview_bench [--gib <size>] [--dir <directory>] [--runs <n>]\n"); }

int main(int argc, char** argv) {
  double gib = 0.25;
  int runs = 5;
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  if (argc % 2 == 0) {
    usage();
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--gib")) {
      gib = orvan4bench::realArgument("--gib", argv[i + 1], 1.0 / 64, 64);
    } else if (!strcmp(argv[i], "--dir")) {
      dir = argv[i + 1];
    } else if (!strcmp(argv[i], "--runs")) {
      runs = static_cast<int>(orvan4bench::countArgument("--runs", argv[i + 1], 1, 1000));
    } else {
      usage();
      return 2;
    }
  }
  char pattern[] = "chunkview_bench.XXXXXX";
  std::string work = dir + "/" + pattern;
  if (mkdtemp(&work[0]) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string file = work + "/data.o4";
  const uint64_t bytes = static_cast<uint64_t>(gib * (1 << 30)) / 8 * 8;
  const double words = static_cast<double>(bytes) / 8;
  for (bool spot : {false, true}) {
    if (!WriteDataFile(file, bytes, spot)) {
      fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    printf("\n%s: %.2f GiB, %.0f M words in chunks of 16 MiB, %s\n", file.c_str(),
           bytes / double(1 << 30), words / 1e6,
           spot ? "hits in a beam spot of 32 x 32 pixels" : "hits all over the chip");
    TimeCommand({"cat", file}, work);  // warm the page cache
    std::vector<double> ddRates, scanRates, ratios;
    long scanRssKb = 0, walkRssKb = 0;
    std::vector<double> walkSeconds;
    for (int run = 0; run < runs; ++run) {
      Timing dd, scan;
      if (run % 2 == 0) dd = TimeCommand({"dd", "if=" + file, "of=/dev/null", "bs=1M"}, work);
      scan = TimeCommand({CHUNKVIEW_BIN, "-p", file}, work);
      if (run % 2 == 1) dd = TimeCommand({"dd", "if=" + file, "of=/dev/null", "bs=1M"}, work);
      const Timing walk = TimeCommand({CHUNKVIEW_BIN, file}, work);
      if (dd.status != 0 || scan.status != 0 || walk.status != 0) {
        fprintf(stderr, "### dd or chunkview failed on %s\n", file.c_str());
        return 1;
      }
      ddRates.push_back(words / dd.seconds / 1e6);
      scanRates.push_back(words / scan.seconds / 1e6);
      ratios.push_back(scan.seconds / dd.seconds);
      walkSeconds.push_back(walk.seconds);
      scanRssKb = std::max(scanRssKb, scan.maxRssKb);
      walkRssKb = std::max(walkRssKb, walk.maxRssKb);
    }
    printf("min / median / max over %d runs (%s)\n", runs, orvan4bench::machineLoad().c_str());
    printf("%-28s %24s %8s\n", "", "M words/s", "max RSS");
    printf("%-28s %24s\n", "dd bs=1M", orvan4bench::spreadText(ddRates, "%.0f").c_str());
    printf("%-28s %24s %5ld MB\n", "chunkview -p (statistics)",
           orvan4bench::spreadText(scanRates, "%.0f").c_str(), scanRssKb / 1024);
    printf("%-28s %21s s %5ld MB\n", "chunkview (chunk walk)",
           orvan4bench::spreadText(walkSeconds, "%.3f").c_str(), walkRssKb / 1024);
    printf("chunkview -p time / dd time: %s\n", orvan4bench::spreadText(ratios).c_str());
  }
  unlink(file.c_str());

  const std::string sparse = work + "/sparse.o4";
  uint64_t chunks = 0;
  if (WriteSparseFile(sparse, &chunks)) {
    std::vector<double> seconds;
    long rssKb = 0;
    for (int run = 0; run < runs; ++run) {
      const Timing walk = TimeCommand({CHUNKVIEW_BIN, sparse}, work);
      seconds.push_back(walk.seconds);
      rssKb = std::max(rssKb, walk.maxRssKb);
    }
    printf("\nchunk walk of a 32 GiB sparse file (%llu chunks): %s s, max RSS %ld MB\n",
           static_cast<unsigned long long>(chunks), orvan4bench::spreadText(seconds, "%.3f").c_str(),
           rssKb / 1024);
  } else {
    printf("no sparse file of 32 GiB in %s\n", work.c_str());
  }
  unlink(sparse.c_str());
  unlink((work + "/inspect.png").c_str());
  rmdir(work.c_str());
  return 0;
}
