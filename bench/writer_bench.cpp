// Ring to run file on tmpfs, next to dd writing as many bytes with the same
// block size to the same place. Both clocks include the flush to disk: the
// writer's stops when stopRecording() has flushed (fdatasync) and closed the
// file, as dd's does with conv=fdatasync. Each run file is checked word by
// word. The two alternate (each first in every other round) and their ratio
// is taken per round; all printed as min / median / max over five rounds.
//
//   writer_bench [<GiB> [<directory>]]     (default 1 GiB into /dev/shm)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "FileWriter.h"
#include "bench_args.h"
#include "bench_report.h"
#include "consumer_bench_source.h"

using namespace orvan4bench;

void usage() { std::printf("usage: writer_bench [<GiB> [<directory>]]\n"); }

namespace {

// Walks the run file; every data body must continue the ring's words.
bool verify(const std::string& name, const BenchSource& source, uint64_t chunkSize,
            uint64_t total) {
  std::ifstream in(name, std::ios::binary);
  uint64_t word = 0;
  in.read(reinterpret_cast<char*>(&word), 8);
  if (word != 0x0000344E4156524FULL) return false;
  std::vector<uint64_t> body(chunkSize / 8);
  uint64_t position = 0;
  uint64_t header = 0;
  while (in.read(reinterpret_cast<char*>(&header), 8)) {
    const uint64_t words = header & 0xffffffffULL;
    if ((header >> 48) != 0x0002 || words > body.size()) return false;
    if (!in.read(reinterpret_cast<char*>(body.data()), words * 8)) return false;
    for (uint64_t i = 0; i < words; ++i, position += 8) {
      if (body[i] != source.wordAt(position)) return false;
    }
  }
  return position == total && in.eof();
}

double runWriter(const std::string& directory, uint64_t chunkSize, uint64_t total) {
  // The ring holds all the bytes at once, so the writer never waits for its
  // producer and the figure is the writer's own.
  BenchSource source(2 * total, 64 << 10, total);
  std::ostringstream log;
  orvan4::FileWriter writer(&source, "", 0, 0, log);
  writer.setAddDateTime(false);
  writer.setFileChunkSize(chunkSize);
  writer.setFileMaxSize(total * 2);
  writer.start();
  const auto start = std::chrono::steady_clock::now();
  source.start();
  if (!writer.startRecording(directory + "/o4bench-writer", 0, false)) {
    std::cerr << writer.errorString() << "\n";
    std::exit(1);
  }
  while (writer.bytesHandled() < total) std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (!writer.stopRecording() || writer.hasError()) {
    std::cerr << writer.errorString() << "\n";
    std::exit(1);
  }
  const double seconds = secondsSince(start);
  const std::string name = writer.getFileNames().at(0);
  const bool ok = verify(name, source, chunkSize, total);
  std::remove(name.c_str());
  if (!ok) {
    std::cerr << "### " << name << " does not hold the ring's words\n";
    std::exit(1);
  }
  return seconds;
}

double runDd(const std::string& directory, uint64_t blockSize, uint64_t total) {
  const std::string target = directory + "/o4bench-dd";
  const std::string command = "dd if=/dev/zero of=" + target + " bs=" +
                              std::to_string(blockSize) + " count=" +
                              std::to_string(total / blockSize) +
                              " conv=fdatasync status=none";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::exit(1);
  const double seconds = secondsSince(start);
  std::remove(target.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    usage();
    return 2;
  }
  // Whole 64 KiB blocks, so that dd writes as many bytes as the writer.
  const double gib = argc > 1 ? realArgument("GiB", argv[1], 1.0 / 16, 64) : 1;
  const uint64_t total = static_cast<uint64_t>(gib * (1 << 30)) >> 16 << 16;
  const std::string directory = argc > 2 ? argv[2] : "/dev/shm";
  std::printf("%.2f GiB into %s, min / median / max over five rounds (%s)\n",
              total / double(1 << 30), directory.c_str(), machineLoad().c_str());
  std::printf("| block | writer GB/s | dd GB/s | writer / dd |\n|---:|---:|---:|---:|\n");
  for (uint64_t block : {uint64_t{8} << 10, uint64_t{64} << 10}) {
    std::vector<double> writer, dd, ratio;
    for (int round = 0; round < 5; ++round) {
      double writerSeconds = 0, ddSeconds = 0;
      if (round % 2 == 0) ddSeconds = runDd(directory, block, total);
      writerSeconds = runWriter(directory, block, total);
      if (round % 2 == 1) ddSeconds = runDd(directory, block, total);
      writer.push_back(total / writerSeconds / 1e9);
      dd.push_back(total / ddSeconds / 1e9);
      ratio.push_back(ddSeconds / writerSeconds);
    }
    std::printf("| %llu KiB | %s | %s | %s |\n", static_cast<unsigned long long>(block >> 10),
                spreadText(writer).c_str(), spreadText(dd).c_str(), spreadText(ratio).c_str());
    std::fflush(stdout);
  }
  std::printf("every run file verified word by word; %s\n", machineLoad().c_str());
  return 0;
}
