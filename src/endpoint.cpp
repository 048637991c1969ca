/*
 * Resolves a host name and port to one IPv4 socket address at construction and then answers from
 * that stored record. The constructors all end in resolve(), which throws when the lookup fails,
 * so no object is left without an address. The sockaddr() pointers expose the record itself; the
 * accessors and comparisons therefore go by the family found in it and handle IPv6 too, although
 * resolve() asks for IPv4 alone.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvan4 {

endpoint::endpoint(std::string host, unsigned short port) { resolve(host, port); }

endpoint::endpoint(const char* host, unsigned short port) { resolve(host, port); }

endpoint::endpoint(unsigned short port) { resolve(kDefaultHost, port); }

void endpoint::resolve(const std::string& host, unsigned short port) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* result = nullptr;
  const int status =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (status != 0) throw std::runtime_error(gai_strerror(status));
  // Takes the first result of the list and copies no more than address_ can hold.
  std::memcpy(&address_, result->ai_addr,
              std::min<size_t>(result->ai_addrlen, sizeof address_));
  // The result list owns the name, so it is copied before freeaddrinfo().
  name_ = result->ai_canonname ? result->ai_canonname : "";
  freeaddrinfo(result);
}

struct sockaddr* endpoint::sockaddr() {
  return reinterpret_cast<struct sockaddr*>(&address_);
}

const struct sockaddr* endpoint::sockaddr() const {
  return reinterpret_cast<const struct sockaddr*>(&address_);
}

std::string endpoint::address() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (address_.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address_);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address_);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  }
  return text;
}

unsigned short endpoint::port() const {
  if (address_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address_)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address_)->sin_port);
}

bool endpoint::operator==(const endpoint& other) const {
  if (address_.ss_family != other.address_.ss_family) return false;
  if (port() != other.port()) return false;
  if (address_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.address_);
    return a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&address_);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.address_);
  return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

bool endpoint::operator<(const endpoint& other) const {
  const bool mineV4 = address_.ss_family == AF_INET;
  const bool otherV4 = other.address_.ss_family == AF_INET;
  // IPv4 sorts before IPv6. Within IPv4 the port lies ahead of the address in the record and both
  // are in network byte order, so port 80 sorts before port 443 whatever the addresses are.
  if (mineV4 != otherV4) return mineV4;
  // Whole records compared byte by byte: sockaddr_in for IPv4 (16 bytes),
  // sockaddr_in6 for IPv6 (28 bytes).
  const size_t length = mineV4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return std::memcmp(&address_, &other.address_, length) < 0;
}

}  // namespace orvan4
