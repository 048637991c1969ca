// A preload library that gives the real programs (acqrecv, acqserver) a
// simulated /dev/cmem_rcc and /dev/velnor, so that their PCIe path runs
// end to end without the card. Test infrastructure only.
//
// It interposes the C library's open, close, ioctl, mmap and munmap: calls
// on the two device paths, and on the descriptors and mappings they give,
// go to SimCmemDriver and SimVelnorDriver behind a SimDeviceAccess; all
// other calls go to the C library. Register accesses are plain memory
// accesses in the program; the simulated card's DMA engine watches its
// registers and writes its counter stream (SimVelnorCard::streamWord) into
// the ring through the simulated cmem_rcc memory. (The I2C master needs
// to see each register write and is modelled only in-process, where
// SimDeviceAccess routes register accesses to the driver.)
//
// Tests run a program as
//   LD_PRELOAD=<build>/sim/libo4simpreload.so O4SIM_VELNOR_WORDS=4096 acqrecv 0 127.0.0.1:<port>
// with these settings, read once at the first open of a device path:
//   O4SIM_VELNOR_CARDS  cards the driver serves; 0: no /dev/velnor (default 1)
//   O4SIM_CMEM          0: no /dev/cmem_rcc (default 1)
//   O4SIM_VELNOR_WORDS  64-bit words each card streams; 0: endless (default 0)
//   O4SIM_VELNOR_RATE   bytes per second per card; 0: as fast as the ring
//                       is drained (default 0)
//   O4SIM_CMEM_POOL     bytes the cmem_rcc pool holds; a larger buffer is
//                       refused with ENOMEM (default: no limit)
// and these fault hooks, which a test reaches from outside the program:
//   O4SIM_VELNOR_FAIL   driver requests that fail with EIO from the start,
//                       by name, e.g. "WAIT_IRQ,CANCEL_IRQ_WAIT"
//   O4SIM_VELNOR_PAUSE  a path: while a file exists there, every card's DMA
//                       engine holds
//   O4SIM_VELNOR_RESET  a path: when a file appears there, every card resets
//                       its DMA engine once (SimVelnorCard::resetDma) and the
//                       file is removed
// A process may map a card's registers more than once (a channel opened
// again): a mapping is given back to the C library only by its last unmap.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "CmemRecord.h"
#include "SimCmemDriver.h"
#include "SimDeviceAccess.h"
#include "SimVelnorDriver.h"

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using CloseFunction = int (*)(int);
using IoctlFunction = int (*)(int, unsigned long, ...);
using MmapFunction = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFunction = int (*)(void*, size_t);

// The next definition of name (the C library's, or a sanitizer's in front
// of it), looked up once into slot. Not a function-local static: its guard
// calls into a sanitizer's runtime, which calls mmap while it starts up and
// would come here before it is ready.
template <typename Function>
Function next(std::atomic<Function>& slot, const char* name) {
  Function function = slot.load(std::memory_order_relaxed);
  if (!function) {
    function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    slot.store(function, std::memory_order_relaxed);
  }
  return function;
}

std::atomic<OpenFunction> realOpen{nullptr};
std::atomic<OpenFunction> realOpen64{nullptr};
std::atomic<CloseFunction> realClose{nullptr};
std::atomic<IoctlFunction> realIoctl{nullptr};
std::atomic<MmapFunction> realMmap{nullptr};
std::atomic<MunmapFunction> realMunmap{nullptr};

uint64_t setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

// The simulated machine; created at the first open of a device path and
// never destroyed, since the card's engine may run until the process ends.
struct Simulation {
  Simulation()
      : cards(static_cast<int>(setting("O4SIM_VELNOR_CARDS", 1))),
        velnor(cards, [this](uint64_t p, uint64_t n) { return cmem.memoryAt(p, n); }) {
    if (setting("O4SIM_CMEM", 1) != 0) access.addDriver(orvan4::SimCmemDriver::kPath, &cmem);
    if (cards > 0) access.addDriver(orvan4::SimVelnorDriver::kPath, &velnor);
    velnor.setTraceLimit(0);
    for (int i = 0; i < cards; ++i) {
      velnor.card(i).setStreamLimit(setting("O4SIM_VELNOR_WORDS", 0));
      velnor.card(i).setRate(setting("O4SIM_VELNOR_RATE", 0));
    }
    cmem.setPoolBytes(setting("O4SIM_CMEM_POOL", UINT64_MAX));
    failRequests();
    const char* pause = std::getenv("O4SIM_VELNOR_PAUSE");
    const char* reset = std::getenv("O4SIM_VELNOR_RESET");
    if ((pause && *pause) || (reset && *reset))
      std::thread([this, pause, reset] { watchControlFiles(pause, reset); }).detach();
  }

  void failRequests() {
    const char* names = std::getenv("O4SIM_VELNOR_FAIL");
    std::istringstream list(names ? names : "");
    std::string name;
    while (std::getline(list, name, ',')) {
      const unsigned long request = orvan4::SimVelnorDriver::requestByName(name);
      if (request != 0) velnor.failRequest(request, EIO);
    }
  }

  // Runs for the process's life: the hooks act whenever a test touches the
  // files. A pause file made before a reset file holds the engines before
  // the reset, so that the card's reset state stays in view.
  void watchControlFiles(const char* pause, const char* reset) {
    bool paused = false;
    const auto followPause = [&] {
      if (!pause || !*pause || (::access(pause, F_OK) == 0) == paused) return;
      paused = !paused;
      for (int i = 0; i < cards; ++i) velnor.card(i).pauseEngine(paused);
    };
    for (;;) {
      followPause();
      if (reset && *reset && ::access(reset, F_OK) == 0) {
        followPause();
        ::unlink(reset);
        for (int i = 0; i < cards; ++i) velnor.card(i).resetDma();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int cards;
  orvan4::SimCmemDriver cmem;
  orvan4::SimVelnorDriver velnor;
  orvan4::SimDeviceAccess access;
  std::mutex mutex;                // guards the table below
  std::map<int, int> descriptors;  // placeholder descriptor -> simulated one
};

std::atomic<Simulation*> simulation{nullptr};
std::once_flag created;

Simulation& simulationForOpen() {
  std::call_once(created, [] { simulation.store(new Simulation()); });
  return *simulation.load();
}

bool isDevicePath(const char* path) {
  return path && (std::strcmp(path, orvan4::SimCmemDriver::kPath) == 0 ||
                  std::strcmp(path, orvan4::SimVelnorDriver::kPath) == 0);
}

// The simulated descriptor behind fd, or -1 when fd is the program's own.
int simulated(int fd) {
  Simulation* sim = simulation.load();
  if (!sim) return -1;
  std::lock_guard<std::mutex> lock(sim->mutex);
  auto it = sim->descriptors.find(fd);
  return it == sim->descriptors.end() ? -1 : it->second;
}

int openDevice(const char* path, int flags) {
  Simulation& sim = simulationForOpen();
  const int simFd = sim.access.open(path, flags);
  if (simFd < 0) return -1;
  // A real descriptor keeps the number unique in the process.
  const int placeholder = next(realOpen, "open")("/dev/null", O_RDWR | O_CLOEXEC);
  if (placeholder < 0) {
    sim.access.close(simFd);
    return -1;
  }
  std::lock_guard<std::mutex> lock(sim.mutex);
  sim.descriptors[placeholder] = simFd;
  return placeholder;
}

int openWith(OpenFunction real, const char* path, int flags, mode_t mode) {
  if (isDevicePath(path)) return openDevice(path, flags);
  return real(path, flags, mode);
}

mode_t modeArgument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  const OpenFunction real = next(realOpen, "open");
  return openWith(real, path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  const OpenFunction real = next(realOpen64, "open64");
  return openWith(real, path, flags, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  const OpenFunction real = next(realOpen, "open");
  return openWith(real, path, flags, 0);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  const OpenFunction real = next(realOpen64, "open64");
  return openWith(real, path, flags, 0);
}

__attribute__((visibility("default"))) int close(int fd) {
  const CloseFunction real = next(realClose, "close");
  const int simFd = simulated(fd);
  if (simFd >= 0) {
    Simulation& sim = *simulation.load();
    {
      std::lock_guard<std::mutex> lock(sim.mutex);
      sim.descriptors.erase(fd);
    }
    sim.access.close(simFd);
  }
  return real(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  const IoctlFunction real = next(realIoctl, "ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const int simFd = simulated(fd);
  if (simFd < 0) return real(fd, request, arg);
  Simulation& sim = *simulation.load();
  // The program writes the card's registers as plain memory, so the card
  // cannot hold it up when it stops a channel; a buffer is freed only once
  // no engine step can still write into it.
  if (request == orvan4::cmem::kFree) sim.velnor.quiesce();
  return sim.access.ioctl(simFd, request, arg);
}

__attribute__((visibility("default"))) void* mmap(void* addr, size_t length, int prot, int flags,
                                                  int fd, off_t offset) {
  const MmapFunction real = next(realMmap, "mmap");
  const int simFd = simulated(fd);
  if (simFd < 0) return real(addr, length, prot, flags, fd, offset);
  Simulation& sim = *simulation.load();
  return sim.access.mmap(addr, length, prot, flags, simFd, offset);
}

__attribute__((visibility("default"))) void* mmap64(void* addr, size_t length, int prot, int flags,
                                                    int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

__attribute__((visibility("default"))) int munmap(void* addr, size_t length) {
  const MunmapFunction real = next(realMunmap, "munmap");
  Simulation* sim = simulation.load();
  // A mapping of the simulated devices, until its last unmap.
  if (sim && sim->access.maps(addr)) return sim->access.munmap(addr, length);
  return real(addr, length);
}

}  // extern "C"
