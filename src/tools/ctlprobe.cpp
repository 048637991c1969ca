// ctlprobe looks at the slow-control packet stream of Timepix4 chip 0 behind
// an Orvan4 controller: it shows the 64-bit words of the first five messages.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include "Tpx4Connection.h"
#include "board_tool.h"
#include "options.h"

const uint32_t VERSION_ID = 0x20032500;

void usage() {
  std::cout << "Usage: ctlprobe [-h|v] -c <addr>\n"
               "Test something on the ORVAN4/Timepix4...\n"
               "  -h         : Show this help text.\n"
               "  -v         : Show the version number.\n"
               "  -c <addr>  : (IP) address of the ORVAN4 Controller,\n"
               "               or select by number from this list:\n";
  usage_ctrladdr();
}

namespace {

const int kMessages = 5;
const size_t kBufferWords = 256;

}  // namespace

int main(int argc, char** argv) {
  const std::string address = board_tool_address(argc, argv, VERSION_ID);
  orvan4::Tpx4Connection tpx(address, 0, std::cout);
  if (!tpx.isConnected()) board_tool_connect_failed(address);

  std::cout << "Call openScPacketStream() and a couple of readScPackets()"
            << std::endl;
  tpx.openScPacketStream();
  uint64_t buffer[kBufferWords];
  for (int m = 0; m < kMessages; ++m) {
    size_t messageBytes = 0;
    const int stored = tpx.readScPackets(reinterpret_cast<uint8_t*>(buffer),
                                         sizeof buffer, &messageBytes);
    const size_t words = static_cast<size_t>(stored) / sizeof(uint64_t);
    for (size_t p = 0; p < words; ++p)
      std::cout << std::dec << p << ": " << std::hex << buffer[p] << "\n";
    if (messageBytes > static_cast<size_t>(stored))
      std::cout << std::dec << "### Message of "
                << messageBytes / sizeof(uint64_t) << " words: "
                << (messageBytes - stored) / sizeof(uint64_t)
                << " words dropped" << std::endl;
  }
  std::cout << std::dec << "Call closeScPacketStream()" << std::endl;
  tpx.closeScPacketStream();
  std::cout << "DONE" << std::endl;
  tpx.closeConnection();
  // A stream that failed (the board went away or refused it) said so.
  return tpx.scPacketStreamFailed() ? 1 : 0;
}
