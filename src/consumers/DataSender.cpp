#include "DataSender.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "OrvanReceiver.h"
#include "endpoint.h"

namespace orvan4 {

namespace {

// Failures that a network can recover from: an ICMP report of an earlier
// datagram (port, host or network unreachable), a route, link or address
// that is gone for the moment, a firewall's verdict, or no buffer space for
// the moment. Anything else (a message the socket cannot carry, a bad
// socket or address) fails every send alike.
bool isRecoverable(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EPROTO:
    case EPERM:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace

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
  stop();
  if (socket_ >= 0) ::close(socket_);
}

void DataSender::setUp(const std::string& host, int port) {
  flushing_ = true;
  if (port < 1) return;
  if (port > static_cast<int>(endpoint::kMaxPort)) {
    setError("Port " + std::to_string(port) + " not in range (1.." +
             std::to_string(endpoint::kMaxPort) + ")");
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
  if (::connect(socket_, endpoint_->sockaddr(), sizeof(sockaddr_storage)) != 0) {
    // Taken first: building the text may touch errno.
    const int error = errno;
    setError("Connecting to " + endpoint_->address() + ":" +
             std::to_string(endpoint_->port()) +
             " failed; errno = " + systemError(error));
    ::close(socket_);
    socket_ = -1;
    return;
  }
  // The kernel cuts a message into datagrams of kBlockSize bytes, which
  // saves most of the per-datagram cost; without it, one per message.
  const int segment = static_cast<int>(kBlockSize);
  if (::setsockopt(socket_, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0) {
    segmentsPerMessage_ = kSegmentsPerMessage;
  }
  flushing_ = false;
}

void DataSender::run() {
  if (!receiver_) {
    running_ = false;
    return;
  }
  mmsghdr messages[kBatch] = {};
  iovec pieces[kBatch];
  while (running_) {
    if (!receiver_->hasData()) {
      sleepPoll();
      continue;
    }
    const uint64_t perMessage = kBlockSize * segmentsPerMessage_;
    const uint64_t maxPass = perMessage * kBatch;
    // The take rule, block after block, on what is available now: the
    // first block may wait for more data, the following ones never do.
    const uint64_t avail = std::min(receiver_->bytesAvailable(), maxPass);
    uint64_t planned = takeSize(avail, kBlockSize, false);
    if (planned == 0) continue;
    while (avail - planned >= kMinBlock) {
      planned += takeSize(avail - planned, kBlockSize, false);
    }
    if (flushing_) {
      if (gaveUp_) bytesDropped_ += planned;
      receiver_->updateBytesConsumed(planned);
      continue;
    }
    // Every datagram is kBlockSize bytes but a shorter last one; with
    // segmentation offload one message carries several of them.
    uint8_t* const start = receiver_->data();
    int count = 0;
    for (uint64_t offset = 0; offset < planned; offset += perMessage, ++count) {
      pieces[count].iov_base = start + offset;
      pieces[count].iov_len = std::min(perMessage, planned - offset);
      messages[count].msg_hdr.msg_iov = &pieces[count];
      messages[count].msg_hdr.msg_iovlen = 1;
    }
    uint64_t sent = 0;
    const bool ok = sendAll(messages, count, &sent);
    const int error = errno;
    bytesHandled_ += sent;
    receiver_->updateBytesConsumed(sent);
    if (ok) {
      lastPassFailed_ = false;
      sendSucceeded();
    } else if (segmentsPerMessage_ > 1 &&
               (error == EMSGSIZE || error == EINVAL || error == EIO)) {
      // The route cannot take segmented messages: send them one by one.
      const int off = 0;
      ::setsockopt(socket_, SOL_UDP, UDP_SEGMENT, &off, sizeof off);
      segmentsPerMessage_ = 1;
    } else {
      sendFailed(error, planned - sent);
    }
  }
  if (inEpisode_) endEpisode("stopped while dropping data");
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

void DataSender::sendFailed(int error, uint64_t unsent) {
  if (!isRecoverable(error)) {
    // The unsent blocks stay in the ring; the next pass drops them.
    const std::string text =
        "send(): \"" + systemError(error) + "\"; now flushing data";
    log_ << "### " << name() << " " << text << std::endl;
    setError(text);
    gaveUp_ = true;
    flushing_ = true;
    return;
  }
  // The failed message starts at a block boundary, and so does what stays
  // in the ring for the next pass.
  const uint64_t dropped = lastPassFailed_ ? unsent : std::min(kBlockSize, unsent);
  lastPassFailed_ = true;
  receiver_->updateBytesConsumed(dropped);
  bytesDropped_ += dropped;
  lastFailure_ = std::chrono::steady_clock::now();
  if (!inEpisode_) {
    log_ << "### " << name() << " send(): \"" << systemError(error)
         << "\"; dropping data until sending succeeds" << std::endl;
    inEpisode_ = true;
    episodeDropped_ = 0;
  }
  episodeDropped_ += dropped;
}

void DataSender::sendSucceeded() {
  if (inEpisode_ &&
      std::chrono::steady_clock::now() - lastFailure_ >= kEpisodeQuiet)
    endEpisode("sending again");
}

void DataSender::endEpisode(const char* why) {
  // A problem line too: it counts what the episode lost.
  log_ << "### " << name() << " send(): " << why << "; " << episodeDropped_
       << " bytes dropped" << std::endl;
  inEpisode_ = false;
}

bool DataSender::sendAll(mmsghdr* messages, int count, uint64_t* sent) {
  int done = 0;
  while (done < count) {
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
