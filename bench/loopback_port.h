// A port on 127.0.0.1 that was free a moment ago, for a benchmark's own
// receiver, sink or server.
#ifndef ORVAN4_BENCH_LOOPBACK_PORT_H
#define ORVAN4_BENCH_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orvan4bench {

// type: SOCK_DGRAM or SOCK_STREAM.
inline uint16_t freeLoopbackPort(int type = SOCK_DGRAM) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace orvan4bench

#endif  // ORVAN4_BENCH_LOOPBACK_PORT_H
