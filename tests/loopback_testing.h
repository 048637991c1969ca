// Test helpers for the loopback interface: UDP sockets and free ports on
// 127.0.0.1, and lo brought up inside a network namespace of a test's own.
#ifndef ORVAN4_TESTS_LOOPBACK_TESTING_H
#define ORVAN4_TESTS_LOOPBACK_TESTING_H

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace orvan4test {

inline int boundUdpSocket(uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_in address = {};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A UDP port on 127.0.0.1 that nothing listens on right now.
inline uint16_t freeUdpPort() {
  const int fd = boundUdpSocket();
  const uint16_t port = localPort(fd);
  ::close(fd);
  return port;
}

// Inside a network namespace of the test's own: gives lo the MTU and brings
// it up. False when either step is refused.
inline bool raiseLoopback(int mtu) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request = {};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_mtu = mtu;
  bool done = ::ioctl(fd, SIOCSIFMTU, &request) == 0;
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  done = done && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return done;
}

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_LOOPBACK_TESTING_H
