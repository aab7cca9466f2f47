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

// The address a request comes from. When the socket's peer is a trusted proxy, it is the rightmost
// address of X-Forwarded-For that is not a trusted proxy itself (the leftmost when every one is):
// everything to its right was written by the proxies, everything to its left by the client. A
// missing header, or one whose part written by the proxies is not a list of bare IP addresses,
// gives the peer. `forwarded_for` holds the header's values in the order they arrived.
std::string client_address(std::string_view peer,
                           const std::vector<std::string_view>& forwarded_for,
                           const TrustedProxies& trusted);

}  // namespace tarnvale::service
