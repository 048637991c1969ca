#include "OrvanIpReceiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orvan4 {

namespace {

constexpr int kRequiredMtu = 9000;
// The board's bursts outrun a default socket buffer.
constexpr int kReceiveBufferBytes = 64 << 20;

// Asks for a large receive buffer: beyond the system maximum when
// permitted, else up to it. Best effort, silent.
void enlargeReceiveBuffer(int socket) {
  int bytes = kReceiveBufferBytes;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  std::ifstream maximum("/proc/sys/net/core/rmem_max");
  int systemMaximum = 0;
  if (maximum >> systemMaximum) bytes = std::min(bytes, systemMaximum);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

OrvanIpReceiver::OrvanIpReceiver(std::string address, int port, uint64_t bufferSize,
                                 std::ostream& log)
    : OrvanReceiver(bufferSize, port, log) {
  setName("OrvanIpReceiver" + std::to_string(port));
  // A port outside the range would wrap silently in the address record.
  if (port < 1 || port > static_cast<int>(endpoint::kMaxPort)) {
    addToErrorString("Invalid port " + std::to_string(port) + " (1.." +
                     std::to_string(endpoint::kMaxPort) + ")");
    running_ = false;
    return;
  }
  try {
    endpoint_ = std::make_unique<endpoint>(address, static_cast<unsigned short>(port));
  } catch (const std::runtime_error& e) {
    addToErrorString(std::string("IP endpoint: ") + e.what());
    running_ = false;
    return;
  }
  // The interface check runs whether or not the bind succeeded.
  if (running_ && openSocket()) checkMtu();
  if (running_) {
    log_ << name() << " @ " << endpoint_->address() << ":" << endpoint_->port()
         << std::endl;
  }
}

OrvanIpReceiver::~OrvanIpReceiver() {
  stop();
  closeSocket();
}

bool OrvanIpReceiver::openSocket() {
  socket_ = ::socket(endpoint_->sockaddr()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (socket_ < 0) {
    socket_ = -1;
    addToErrorString("Failed to create socket");
    running_ = false;
    return false;
  }
  enlargeReceiveBuffer(socket_);
  // Datagrams then carry the socket's drop count. Best effort: without it
  // the count is still read from the socket when the thread ends.
  const int on = 1;
  setsockopt(socket_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (bind(socket_, endpoint_->sockaddr(), sizeof(sockaddr_storage)) != 0) {
    // Taken first: building the text may touch errno.
    const int error = errno;
    addToErrorString("Binding to " + endpoint_->address() + ":" +
                     std::to_string(endpoint_->port()) +
                     " failed; errno = " + std::strerror(error));
    closeSocket();
    running_ = false;
  }
  return true;
}

void OrvanIpReceiver::closeSocket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void OrvanIpReceiver::checkMtu() {
  if (!endpoint_) return;
  in_addr wanted = {};
  if (inet_pton(AF_INET, endpoint_->address().c_str(), &wanted) != 1) return;
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return;
  for (struct ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const auto* held = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (held->sin_addr.s_addr != wanted.s_addr) continue;

    struct ifreq request = {};
    std::strncpy(request.ifr_name, entry->ifa_name, IFNAMSIZ - 1);
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool answered = probe >= 0 && ::ioctl(probe, SIOCGIFMTU, &request) == 0;
    const int error = errno;
    if (probe >= 0) ::close(probe);
    if (!answered) {
      log_ << "### Warning: failed to read MTU, ioctl(SIOCGIFMTU): "
           << std::strerror(error) << std::endl;
    } else if (request.ifr_mtu < kRequiredMtu) {
      log_ << "### Warning: ORVAN4 interface \"" << entry->ifa_name
           << "\" MTU too small: " << request.ifr_mtu << " (9000 required)\n"
           << "    Execute as root e.g.: echo 9000 >/sys/class/net/"
           << entry->ifa_name << "/mtu\n"
           << "    (ignore this when you run acqsuite with acqrecv)" << std::endl;
    }
    break;
  }
  freeifaddrs(interfaces);
}

void OrvanIpReceiver::run() {
  // Room for the drop count that comes with a datagram once the socket has
  // dropped any.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint32_t))];
  while (running_) {
    // A datagram that does not fit before the ring's end continues at its
    // start; nothing is received beyond the free space.
    const WritableSpan span = writableSpan(MAX_DATAGRAM);
    struct iovec pieces[2] = {{span.first, span.firstLength},
                              {span.second, span.secondLength}};
    struct msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = span.secondLength > 0 ? 2 : 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket_, &message, 0);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::yield();
        continue;
      }
      running_ = false;
      break;
    }
    if (message.msg_controllen > 0) {
      const cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
          header->cmsg_type == SO_RXQ_OVFL) {
        uint32_t count = 0;
        std::memcpy(&count, CMSG_DATA(header), sizeof count);
        takeDropCount(count);
      }
    }
    // A cut datagram books what arrived. One the ring does not take (it ran
    // full, or the receive limit was reached) is no data, cut or not.
    if (bookBlock(static_cast<uint64_t>(received)) > 0 &&
        (message.msg_flags & MSG_TRUNC) != 0)
      ++truncated_;
  }
  uint32_t count = 0;
  if (socket_ >= 0 && readDropCount(&count)) takeDropCount(count);
  closeSocket();
}

void OrvanIpReceiver::takeDropCount(uint32_t count) {
  dropped_ += static_cast<uint32_t>(count - lastDropCount_);
  lastDropCount_ = count;
}

bool OrvanIpReceiver::readDropCount(uint32_t* count) const {
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (getsockopt(socket_, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof memory[0])
    return false;
  *count = memory[SK_MEMINFO_DROPS];
  return true;
}

}  // namespace orvan4
