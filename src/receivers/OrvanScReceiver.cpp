/*
 * Polls a controller connection for slow-control packets and books them in the ring as 64-bit
 * words. Depending on the port, run() reads one packet register or a packet stream; both paths end
 * in storeWords(), and run() books what was copied. In stream mode the stream is opened before the
 * thread starts and closed before it is joined.
 */
#include "OrvanScReceiver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace orvan4 {

namespace {

constexpr int kPacketReadBottom = 0x4203;  // REG_PACKETREADBOTTOM
constexpr int kPacketReadTop = 0xC203;     // REG_PACKETREADTOP
constexpr int kPacketRegisterBytes = 32;   // PACKET0 (bits 63..0) .. PACKET3
constexpr uint64_t kEmptyPacket = 0xFFFFFFFF00000000ULL;
// The largest message the gRPC channel receives by default.
constexpr size_t kMaxMessageBytes = 4 << 20;
constexpr auto kIdlePause = std::chrono::milliseconds(1);

std::string sourceName(int port) {
  switch (port) {
    case 0: return "OrvanScReceiver-BOT";
    case 1: return "OrvanScReceiver-TOP";
    default: return "OrvanScReceiver-STREAM";
  }
}

}  // namespace

OrvanScReceiver::OrvanScReceiver(std::string controllerAddress, int port,
                                 uint64_t bufferSize, std::ostream& log)
    : OrvanReceiver(bufferSize, port, log),
      register_(port == 0 ? kPacketReadBottom : kPacketReadTop) {
  // Set ahead of the port check, so that a rejected port also reports under a name from
  // sourceName().
  setName(sourceName(port));
  if (port < 0 || port > kStreamPort) {
    addToErrorString("Invalid slow-control port " + std::to_string(port) +
                     " (0: bottom, 1: top, 2: stream)");
    // connection_ stays null on this path, which is why stop() and the destructor test it, and
    // start() tests isRunning() first.
    running_ = false;
    return;
  }
  connection_ = std::make_unique<Tpx4Connection>(controllerAddress, 0, log);
  // Polling repeats a failed read every millisecond: one episode, not a
  // line per read.
  connection_->setFailureEpisodes(true);
  if (!connection_->isConnected()) {
    addToErrorString("failed to connect to ORVAN4 Controller @ " +
                     connection_->controllerAddress());
    running_ = false;
  }
  if (running_) {
    log_ << name() << " @ " << controllerAddress << ":" << port << std::endl;
    if (streamMode()) message_.resize(kMaxMessageBytes);
  }
}

// The thread uses connection_, so it is joined before the connection is closed.
OrvanScReceiver::~OrvanScReceiver() {
  if (connection_ && streamMode()) connection_->closeScPacketStream();
  OrvanReceiver::stop();
  if (connection_) connection_->closeConnection();
}

void OrvanScReceiver::start() {
  if (streamMode() && isRunning()) connection_->openScPacketStream();
  OrvanReceiver::start();
}

void OrvanScReceiver::stop() {
  log_ << "STOP" << std::endl;
  // Releases a read blocked in the stream.
  if (connection_ && streamMode()) connection_->closeScPacketStream();
  OrvanReceiver::stop();
}

void OrvanScReceiver::run() {
  while (isRunning()) {
    const uint64_t stored = streamMode() ? readStream() : readRegister();
    if (stored == 0 && streamMode() && connection_->scPacketStreamFailed()) {
      // The connection has said why; nothing more will come.
      failSource("the packet stream ended with a failure");
      return;
    }
    // No packets, a failed register read and a ring without room for a word all look the same
    // here: pause, then try again.
    if (stored == 0) {
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    bookBlock(stored);
  }
}

uint64_t OrvanScReceiver::readStream() {
  const int bytes = connection_->readScPackets(message_.data(), message_.size());
  return bytes > 0 ? storeWords(message_.data(), static_cast<uint64_t>(bytes)) : 0;
}

uint64_t OrvanScReceiver::readRegister() {
  uint8_t reply[kPacketRegisterBytes];
  int size = 0;
  if (!connection_->readReg(register_, reply, &size, sizeof reply) ||
      size != kPacketRegisterBytes) {
    return 0;
  }
  // The bytes arrive least significant first: PACKETk is bytes 8k..8k+7.
  uint64_t packets[4];
  uint64_t count = 0;
  // PACKET3 is stored first and PACKET0 last. Empty ones leave no gap: if only PACKET2 and PACKET0
  // hold data, packets starts with those two and 16 bytes are stored.
  for (int k = 3; k >= 0; --k) {
    uint64_t packet = 0;
    // Starts at the highest byte, so reply bytes 01 02 followed by zeros give 0x0201.
    for (int b = 7; b >= 0; --b) packet = packet << 8 | reply[8 * k + b];
    if (packet != kEmptyPacket) packets[count++] = packet;
  }
  return storeWords(packets, count * sizeof(uint64_t));
}

uint64_t OrvanScReceiver::storeWords(const void* words, uint64_t bytes) {
  // Rounded down to whole words, so that a short ring never cuts a packet in two: 20 free bytes
  // give room for 16.
  const uint64_t room = freeSpace() / sizeof(uint64_t) * sizeof(uint64_t);
  return storeBytes(words, std::min(bytes, room));
}

}  // namespace orvan4
