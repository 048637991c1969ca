// chunkview_bench: how fast chunkview scans a run file, next to dd reading
// the same file in the same run, and how fast it walks the chunks of a
// 32 GiB sparse file.
//
//   chunkview_bench [--gib <size>] [--dir <directory>] [--runs <n>]
//
// The default file is 0.25 GiB in /dev/shm (tmpfs); --gib 2 gives the 2 GiB
// figure. Times are wall-clock on a warm page cache, the best of --runs runs.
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

namespace {

using orvan4::O4HDR_MAGIC;
using orvan4::O4HDR_TPX4TOATOT;

constexpr uint64_t kChunkBytes = 16 << 20;

struct Timing {
  double seconds = 0;
  long maxRssKb = 0;
  int status = 0;
};

// Runs a command with its output thrown away; the best of `runs` runs. The
// child is spawned without a copy of this process, so that its peak memory
// is its own.
Timing TimeCommand(const std::vector<std::string>& argv, const std::string& cwd,
                   int runs) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      best.status = -1;
      break;
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i == 0 || seconds < best.seconds) best.seconds = seconds;
    if (usage.ru_maxrss > best.maxRssKb) best.maxRssKb = usage.ru_maxrss;
    best.status = status;
  }
  posix_spawn_file_actions_destroy(&actions);
  return best;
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
  int runs = 3;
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
    TimeCommand({"cat", file}, work, 1);  // warm the page cache
    const Timing dd = TimeCommand({"dd", "if=" + file, "of=/dev/null", "bs=1M"}, work, runs);
    const Timing scan = TimeCommand({CHUNKVIEW_BIN, "-p", file}, work, runs);
    const Timing walk = TimeCommand({CHUNKVIEW_BIN, file}, work, runs);
    printf("%-28s %9s %14s %10s\n", "", "seconds", "M words/s", "max RSS");
    printf("%-28s %9.3f %14.0f\n", "dd bs=1M", dd.seconds, words / dd.seconds / 1e6);
    printf("%-28s %9.3f %14.0f %7ld MB\n", "chunkview -p (statistics)", scan.seconds,
           words / scan.seconds / 1e6, scan.maxRssKb / 1024);
    printf("%-28s %9.3f %14s %7ld MB\n", "chunkview (chunk walk)", walk.seconds, "",
           walk.maxRssKb / 1024);
    printf("chunkview -p takes %.2f times as long as dd\n", scan.seconds / dd.seconds);
  }
  unlink(file.c_str());

  const std::string sparse = work + "/sparse.o4";
  uint64_t chunks = 0;
  if (WriteSparseFile(sparse, &chunks)) {
    const Timing sparseWalk = TimeCommand({CHUNKVIEW_BIN, sparse}, work, runs);
    printf("\nchunk walk of a 32 GiB sparse file (%llu chunks): %.3f s, max RSS %ld MB\n",
           static_cast<unsigned long long>(chunks), sparseWalk.seconds,
           sparseWalk.maxRssKb / 1024);
  } else {
    printf("no sparse file of 32 GiB in %s\n", work.c_str());
  }
  unlink(sparse.c_str());
  unlink((work + "/inspect.png").c_str());
  rmdir(work.c_str());
  return 0;
}
