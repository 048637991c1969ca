// ReceiveForward holds the plain parts of acqrecv that need no threads: the
// reading of its source and destination arguments, the status table rows
// and the rule that ends a run, so they can be used and tested on their own.
#ifndef ORVAN4_RECEIVEFORWARD_H
#define ORVAN4_RECEIVEFORWARD_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvan4 {

enum class SourceMode { kSlowControl, kUdp, kPcie };

struct SourceList {
  SourceMode mode = SourceMode::kPcie;
  std::string host;              // empty for PCIe sources
  std::vector<unsigned> numbers; // ports or card numbers, never empty
};

struct Destination {
  std::string host;
  unsigned port = 0;
};

// Reads the source argument ("0,1", "<host>:8192,8193", "<host>").
// Unusable numbers are reported on `out` and skipped; when none is left the
// mode's default source is used.
SourceList parseSources(const std::string& argument,
                        const std::string& controllerAddress,
                        std::ostream& out);

// Reads one "<host>:<port>" argument and appends it to `destinations`.
// Returns false (after its message) when the argument has no ':'; a bad
// port is reported and the destination skipped, which is not fatal.
bool parseDestination(const std::string& argument,
                      std::vector<Destination>* destinations,
                      std::ostream& out);

// What the status table shows of one source at the end of a second.
struct SourceStatus {
  int id = 0;
  uint64_t received = 0;
  uint64_t sent = 0;
  uint64_t bufferPercentage = 0;
  int wrapCount = 0;
  // Datagrams the receiver lost before its ring (OrvanReceiver).
  uint64_t datagramsDropped = 0;
  uint64_t datagramsTruncated = 0;
};

// The status table printed once a second and the rule that ends the run:
// once every source is done (stopping, or at its byte limit), the run ends
// after two seconds in a row in which no count changed.
class StatusTable {
 public:
  StatusTable(size_t sources, uint64_t byteLimit);

  // Writes the rows of second `second` (headers before seconds 1, 21, ...),
  // then a line for each source whose lost datagrams grew, and returns
  // false when the run is to end.
  bool report(int second, bool stopping,
              const std::vector<SourceStatus>& sources, std::ostream& out);

 private:
  struct Previous {
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t datagramsDropped = 0;
    uint64_t datagramsTruncated = 0;
  };
  // The lines for the datagrams a source lost since the last second.
  static void reportLosses(const SourceStatus& source, const Previous& previous,
                           std::ostream& out);
  std::vector<Previous> previous_;
  const uint64_t byteLimit_;
  int quietCountdown_ = 2;
};

// A byte total as the table shows it: whole bytes up to 999999, else
// millions of bytes with one decimal.
std::string formatTotal(uint64_t bytes);

}  // namespace orvan4

#endif  // ORVAN4_RECEIVEFORWARD_H
