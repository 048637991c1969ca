/*
 * Resolves a host and port to one IPv4 socket address through getaddrinfo and keeps a copy, from
 * which the accessors and comparisons then answer without another lookup.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvan4 {

namespace {

// The resolution asks for IPv4 only, so every record holds a sockaddr_in.
const sockaddr_in& ipv4(const sockaddr_storage& address) {
  return reinterpret_cast<const sockaddr_in&>(address);
}

}  // namespace

endpoint::endpoint(std::string host, unsigned short port) { resolve(host, port); }

endpoint::endpoint(const char* host, unsigned short port) { resolve(host, port); }

endpoint::endpoint(unsigned short port) { resolve(kDefaultHost, port); }

void endpoint::resolve(const std::string& host, unsigned short port) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // Asks the resolver to fill ai_canonname in the first record, the source of name_.
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* result = nullptr;
  const int status =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (status != 0) throw std::runtime_error(gai_strerror(status));
  // Only the first record is taken, and it must be copied before freeaddrinfo releases the list.
  std::memcpy(&address_, result->ai_addr,
              std::min<size_t>(result->ai_addrlen, sizeof address_));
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
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ipv4(address_).sin_addr, text, sizeof text);
  return text;
}

unsigned short endpoint::port() const { return ntohs(ipv4(address_).sin_port); }

// name_ is left out, so two host names that resolve to the same address and port compare equal.
bool endpoint::operator==(const endpoint& other) const {
  return port() == other.port() &&
         ipv4(address_).sin_addr.s_addr == ipv4(other.address_).sin_addr.s_addr;
}

// Port and address are stored in network byte order, so the bytes sort by numeric value, port
// before address: 80 (00 50) comes before 8192 (20 00).
bool endpoint::operator<(const endpoint& other) const {
  // The whole records compared byte by byte.
  return std::memcmp(&address_, &other.address_, sizeof(sockaddr_in)) < 0;
}

}  // namespace orvan4
