// endpoint is an IPv4 UDP address resolved from a host name or numeric
// address and a port.
#ifndef ORVAN4_ENDPOINT_H
#define ORVAN4_ENDPOINT_H

#include <sys/socket.h>

#include <string>

namespace orvan4 {

class endpoint {
 public:
  // Resolves host and port; throws std::runtime_error with the resolver's
  // message when that fails.
  endpoint(std::string host, unsigned short port);
  endpoint(const char* host, unsigned short port);
  // The built-in default board address with the given port.
  explicit endpoint(unsigned short port = kDefaultPort);
  endpoint(const endpoint& other) = default;
  endpoint& operator=(const endpoint& other) = default;

  // For the socket calls, with a length of sizeof(sockaddr_storage).
  struct sockaddr* sockaddr();
  const struct sockaddr* sockaddr() const;
  // The numeric address as text.
  std::string address() const;
  // In host byte order.
  unsigned short port() const;
  // The canonical name the resolution returned.
  const std::string& name() const { return name_; }

  bool operator==(const endpoint& other) const;
  bool operator<(const endpoint& other) const;

  static constexpr const char* kDefaultHost = "192.168.100.10";
  static constexpr unsigned short kDefaultPort = 8192;
  // The largest port number; every port the programs are given is checked
  // against it.
  static constexpr unsigned kMaxPort = 65535;

 private:
  void resolve(const std::string& host, unsigned short port);

  struct sockaddr_storage address_ = {};
  std::string name_;
};

}  // namespace orvan4

#endif  // ORVAN4_ENDPOINT_H
