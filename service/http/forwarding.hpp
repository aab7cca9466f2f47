#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnvale::service {

// The proxies in front of the service whose X-Forwarded-For it believes. Without any, the header
// is ignored: a client must not be able to choose the address it is counted under.
class TrustedProxies {
  public:
    TrustedProxies() = default;
    // Fails, naming the entry, when one is not an IP address.
    static Result<TrustedProxies> parse(const std::vector<std::string>& addresses);

    bool contains(const boost::asio::ip::address& address) const;

  private:
    std::vector<boost::asio::ip::address> addresses_;
};

// The address a request comes from. When the socket's peer is a trusted proxy, it is the last
// entry of X-Forwarded-For: the address that proxy saw, which it wrote in place of anything the
// client sent. Entries further left are never believed, even after a trusted address: a trusted
// address is also any process on the proxy's host, which may write what it likes. A missing
// header, or a last entry that is not a bare IP address, gives the peer. `forwarded_for` holds the
// header's values in the order they arrived.
std::string client_address(std::string_view peer,
                           const std::vector<std::string_view>& forwarded_for,
                           const TrustedProxies& trusted);

}  // namespace tarnvale::service
