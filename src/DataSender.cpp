/*
 * Drains the receiver's ring into a connected UDP socket, several datagrams per system call. The
 * constructor prepares the socket; run() then plans blocks over the available bytes, hands them to
 * sendBatch() and releases from the ring what went out. flushing_ chooses between sending and
 * discarding: it is set when there is no usable destination and after a failed send, and run()
 * then consumes data without sending it.
 */
#include "DataSender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "OrvanReceiver.h"
#include "endpoint.h"

namespace orvan4 {

DataSender::DataSender(std::string host, int port, OrvanReceiver* receiver,
                       std::ostream& log)
    : DataConsumer(receiver, log) {
  setName("DataSender");
  setUp(host, port);
  log_ << name() << " @ ";
  if (flushing_) {
    log_ << "0:0 (flushing)";
  } else {
    log_ << endpoint_->address() << ":" << endpoint_->port() << " ("
         << endpoint_->name() << ")";
  }
  log_ << std::endl;
}

DataSender::~DataSender() {
  // Comes first because run() uses and closes socket_ as well.
  stop();
  if (socket_ >= 0) ::close(socket_);
}

void DataSender::setUp(const std::string& host, int port) {
  // Stays true on every early return below, so a sender without a working socket still empties the
  // ring.
  flushing_ = true;
  if (port < 1) return;
  if (port > 65535) {
    setError("Port " + std::to_string(port) + " not in range (1..65535)");
    return;
  }
  try {
    endpoint_.reset(new endpoint(host, static_cast<unsigned short>(port)));
  } catch (const std::runtime_error& e) {
    setError(std::string("IP endpoint: ") + e.what());
    return;
  }
  socket_ = ::socket(endpoint_->sockaddr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    setError("Failed to create socket");
    return;
  }
  // Connecting fixes the destination, so the messages built in run() carry no address.
  if (::connect(socket_, endpoint_->sockaddr(), sizeof(sockaddr_storage)) != 0) {
    setError("Connecting to " + endpoint_->address() + ":" +
             std::to_string(endpoint_->port()) +
             " failed; errno = " + systemError(errno));
    ::close(socket_);
    socket_ = -1;
    return;
  }
  flushing_ = false;
}

void DataSender::run() {
  if (!receiver_) {
    running_ = false;
    return;
  }
  mmsghdr messages[kBatch] = {};
  iovec blocks[kBatch];
  while (running_) {
    if (!receiver_->hasData()) {
      sleepPoll();
      continue;
    }
    // The take rule applied block after block to what is available now;
    // the small remainder waits for the next pass.
    const uint64_t avail = receiver_->bytesAvailable();
    // The blocks point straight into the ring, so their space may be released only after the send.
    uint8_t* const start = receiver_->data();
    uint64_t planned = 0;
    int count = 0;
    while (count < kBatch && planned < avail) {
      const uint64_t rest = avail - planned;
      // A remainder below kMinBlock ends a batch that already has a block; as the first block it
      // is left to takeSize().
      if (count > 0 && rest < kMinBlock) break;
      const uint64_t n = takeSize(rest, blockSize_, false);
      if (n == 0) break;
      blocks[count].iov_base = start + planned;
      blocks[count].iov_len = n;
      messages[count].msg_hdr.msg_iov = &blocks[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      planned += n;
      ++count;
    }
    if (count == 0) continue;
    if (flushing_) {
      receiver_->updateBytesConsumed(planned);
      continue;
    }
    uint64_t sent = 0;
    const bool ok = sendBatch(messages, count, &sent);
    // Saved at once, because later calls may overwrite errno before it is logged.
    const int error = errno;
    bytesHandled_ += sent;
    // If two of three 1024-byte blocks went out before a failure, sent is 2048 and just those
    // bytes are released.
    receiver_->updateBytesConsumed(sent);
    if (!ok) {
      // The unsent blocks stay in the ring; the next pass drops them.
      log_ << "### " << name() << " send(): \"" << systemError(error)
           << "\"; now flushing data" << std::endl;
      flushing_ = true;
    }
  }
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

bool DataSender::sendBatch(mmsghdr* messages, int count, uint64_t* sent) {
  int done = 0;
  while (done < count) {
    // The kernel may take fewer messages than offered: if it takes 40 of 64, done becomes 40 and
    // the next call starts at messages[40].
    const int n = ::sendmmsg(socket_, messages + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = done; i < done + n; ++i) {
      *sent += messages[i].msg_hdr.msg_iov->iov_len;
    }
    done += n;
  }
  return true;
}

}  // namespace orvan4
