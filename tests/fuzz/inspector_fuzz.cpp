// libFuzzer target: arbitrary bytes as a run file through the chunk walk and
// every word scan, and as a memory block through the live-statistics path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>

#include "DataInspector.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

NullBuffer nullBuffer;
std::ostream nullStream(&nullBuffer);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static orvan4::DataInspector inspector(nullStream, true);
  static orvan4::DataInspector live(nullStream, false);
  static const int fd = memfd_create("run", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::cout.rdbuf(&nullBuffer);  // displayPixel writes to standard output
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    return 0;

  if (inspector.setFile(path)) {
    while (inspector.nextChunk()) {
      inspector.chunkTypeString();
      inspector.jsonString();
      inspector.displayTpx4Config(nullStream);
    }
    inspector.logChunkCounters();
    inspector.chunkSizesHistogram(nullStream, 7);
  }
  const int links = size > 0 ? data[0] % 8 + 1 : 1;
  for (int scan = 0; scan < 4; ++scan) {
    if (!inspector.setFile(path)) break;
    inspector.setReverseBytes(scan % 2 == 1);
    uint64_t index = 0;
    switch (scan) {
      case 0:
        while (inspector.nextPixel()) inspector.displayPixel(++index, true, true, true);
        break;
      case 1:
        inspector.checkAsTestGenPixels(nullStream, links);
        break;
      case 2:
        inspector.checkAsCounters(nullStream, links);
        break;
      case 3:
        if (links % 2 == 0) {
          inspector.processAllPixels();
        } else {
          while (inspector.processNextPixel()) {
          }
        }
        inspector.logEocCounters();
        // The histogram reads all 65536 ToA counts whatever the input holds,
        // which would cost more than the rest of an input: one length in 64
        // (the magic alone among them) keeps it covered.
        if (size / 8 % 64 == 1) inspector.toaHistogram(nullStream, links * 1000);
        break;
    }
  }

  live.setDataChunk(data, size);
  live.processAllPixels();
  live.setDataChunk(data + size / 2, size - size / 2);
  while (live.processNextPixel()) {
  }
  return 0;
}
