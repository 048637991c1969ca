/*
 * Turns the source and destination arguments into lists and prints the per-second status table.
 * Bad numbers are reported on the given stream and left out instead of ending the parse.
 * StatusTable keeps the counts of the previous call, from which each report derives its rates, the
 * loss lines and whether the run is still active, so report() has to be called once per second
 * with the sources in the same order.
 */
#include "ReceiveForward.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "OrvanIpReceiver.h"
#include "endpoint.h"
#include "options.h"

namespace orvan4 {

namespace {

// Reads a source number as "%u" does, from the start of the item: false
// when there is none; a value that does not fit 32 bits is kept at its
// clamped maximum, which the caller then refuses as out of range.
bool readSourceNumber(const std::string& text, unsigned* value) {
  // kLeading lets the number end at the next comma, so the rest "8192,8193" reads as 8192.
  return read_number(text.c_str(), value, 10, NumberExtent::kLeading) !=
         NumberRead::kUnreadable;
}

unsigned defaultSource(SourceMode mode) {
  return mode == SourceMode::kUdp ? 8192 : 0;
}

}  // namespace

SourceList parseSources(const std::string& argument,
                        const std::string& controllerAddress,
                        std::ostream& out) {
  SourceList sources;
  std::string list;
  std::string kind;
  // A '.' marks the argument as naming a host; without one the whole text is a number list and
  // host stays empty, which selects PCIe below.
  if (argument.find('.') == std::string::npos) {
    kind = "stream";
    list = argument;
  } else {
    kind = "port";
    size_t colon = argument.find(':');
    // Without a ':' colon is npos, so substr takes the whole argument as host and the list stays
    // empty, leading to the default source.
    sources.host = argument.substr(0, colon);
    if (colon != std::string::npos) list = argument.substr(colon + 1);
  }
  if (sources.host.empty()) {
    sources.mode = SourceMode::kPcie;
  } else if (sources.host == controllerAddress) {
    sources.mode = SourceMode::kSlowControl;
  } else {
    sources.mode = SourceMode::kUdp;
  }

  size_t pos = 0;
  // For "0,x,2" this keeps 0, reports "x,2" as unreadable and keeps 2. A trailing comma puts pos
  // at the end of the list and adds nothing.
  while (pos < list.size()) {
    std::string rest = list.substr(pos);
    unsigned number = 0;
    if (!readSourceNumber(rest, &number)) {
      out << "### No valid " << kind << " number: " << rest << std::endl;
    } else if (number > endpoint::kMaxPort) {
      out << "### Invalid " << kind << " number: " << number << std::endl;
    } else {
      sources.numbers.push_back(number);
    }
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Keeps the promise that numbers is never empty, also when each item was refused: 8192 for UDP,
  // 0 for the other modes.
  if (sources.numbers.empty()) {
    sources.numbers.push_back(defaultSource(sources.mode));
  }
  return sources;
}

bool parseDestination(const std::string& argument,
                      std::vector<Destination>* destinations,
                      std::ostream& out) {
  size_t colon = argument.find(':');
  if (colon == std::string::npos) {
    out << "### Expecting <hostname|address>:<port>, got: " << argument
        << std::endl;
    return false;
  }
  std::string portText = argument.substr(colon + 1);
  // The port is the whole text after the ':'.
  unsigned port = 0;
  const NumberRead read = read_number(portText.c_str(), &port);
  // Checked first because port holds no usable value when nothing could be read.
  if (read == NumberRead::kUnreadable) {
    out << "### No valid port number: " << portText << std::endl;
  } else if (read == NumberRead::kOutOfRange || port > endpoint::kMaxPort) {
    out << "### Invalid port number: " << portText << std::endl;
  } else {
    destinations->push_back(Destination{argument.substr(0, colon), port});
  }
  // True also after a refused port, so success does not mean that destinations grew.
  return true;
}

std::string formatTotal(uint64_t bytes) {
  std::ostringstream text;
  // 999999 prints as "999999", 1000000 as "1.0" and 2550000 in millions with one decimal.
  if (bytes > 999999) {
    text << std::fixed << std::setprecision(1)
         << static_cast<double>(bytes) / 1000000.0;
  } else {
    text << bytes;
  }
  return text.str();
}

StatusTable::StatusTable(size_t sources, uint64_t byteLimit)
    : previous_(sources), byteLimit_(byteLimit) {}

bool StatusTable::report(int second, bool stopping,
                         const std::vector<SourceStatus>& sources,
                         std::ostream& out) {
  bool quiet = true;
  for (size_t i = 0; i < sources.size() && i < previous_.size(); ++i) {
    const SourceStatus& s = sources[i];
    Previous& prev = previous_[i];
    // Converted to double before subtracting, so a count that went down gives a negative rate
    // instead of a huge unsigned one. The result is MB/s only because calls are one second apart.
    double receiveRate = (static_cast<double>(s.received) -
                          static_cast<double>(prev.received)) / 1000000.0;
    double sendRate =
        (static_cast<double>(s.sent) - static_cast<double>(prev.sent)) /
        1000000.0;
    // A limit of 0 means none, so such a source stays busy until stopping is set. With a limit of
    // 1000, a source at 1000 bytes is done, but still counts as active while its counts change.
    bool sourceBusy = !stopping && (byteLimit_ == 0 || s.received < byteLimit_);
    if (sourceBusy || s.received != prev.received || s.sent != prev.sent) {
      quiet = false;
    }

    // Tested on the first row only, so the header appears once per block of 20 seconds however
    // many sources there are.
    if (i == 0 && second % 20 == 1) {
      out << " Secs | Port | Recvd[MB/s] | Sent[MB/s] | "
          << "Tot[(M)B] | Sent[(M)B] | Buf[%]| Wrap \n"
          << "------|------|-------------|------------|-"
          << "----------|-----------|-------|------\n";
    }
    out << std::fixed << std::setprecision(1) << std::setw(5) << second
        << "  " << std::setw(5) << s.id << "   " << std::setw(9) << receiveRate
        << "   " << std::setw(10) << sendRate << "   " << std::setw(11)
        << formatTotal(s.received) << "   " << std::setw(9)
        << formatTotal(s.sent) << "  " << std::setw(5) << s.bufferPercentage
        << "    " << std::setw(4) << s.wrapCount << "\n";
  }
  // A second pass, so the loss lines follow the complete table instead of splitting its rows.
  // previous_ is overwritten only after reportLosses() has compared against it.
  for (size_t i = 0; i < sources.size() && i < previous_.size(); ++i) {
    reportLosses(sources[i], previous_[i], out);
    previous_[i] = {sources[i].received, sources[i].sent,
                    sources[i].datagramsDropped, sources[i].datagramsTruncated};
  }
  out.flush();
  if (!quiet) {
    // Any activity restarts the count, so the quiet seconds must be consecutive.
    quietCountdown_ = 2;
    return true;
  }
  // From 2, the first quiet second leaves 1 and returns true, the second leaves 0 and returns
  // false.
  return --quietCountdown_ > 0;
}

void StatusTable::reportLosses(const SourceStatus& source,
                               const Previous& previous, std::ostream& out) {
  // The counts are running totals: growth from 5 to 8 prints 8, and an unchanged total prints
  // nothing.
  if (source.datagramsDropped > previous.datagramsDropped) {
    out << "### Port " << source.id << ": the kernel dropped "
        << source.datagramsDropped
        << " datagrams so far (the socket's receive queue was full)\n";
  }
  if (source.datagramsTruncated > previous.datagramsTruncated) {
    out << "### Port " << source.id << ": " << source.datagramsTruncated
        << " datagrams longer than " << OrvanIpReceiver::MAX_DATAGRAM
        << " bytes were cut to that size so far\n";
  }
}

}  // namespace orvan4
