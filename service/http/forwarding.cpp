/*
 * Decides which address a request is counted under. The configured proxy addresses are parsed into
 * a list once, and each request's peer is then compared with that list before its forwarding
 * header is consulted. Both sides go through the same parser, so that one host compares equal
 * however it was written. Whatever cannot be parsed falls back to the peer's own text.
 */
#include "http/forwarding.hpp"

#include <optional>

namespace tarnvale::service {
namespace {

namespace ip = boost::asio::ip;

// An IPv4-mapped IPv6 address is the IPv4 host it maps, whichever form a socket or proxy reports.
std::optional<ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The result is a view into `text`, empty when there is nothing but blanks.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The header's entries, left to right; several header lines form one list, in order.
std::vector<std::string_view> entries(const std::vector<std::string_view>& values) {
    std::vector<std::string_view> out;
    for (std::string_view value : values) {
        // Adds one entry even for an empty value, and an empty last one after a trailing comma:
        // "a," gives "a" and "".
        for (;;) {
            const auto comma = value.find(',');
            out.push_back(trimmed(value.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return out;
}

}  // namespace

// The first bad entry fails the whole list, so no partly filled set is returned.
Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& addresses) {
    TrustedProxies trusted;
    for (const std::string& text : addresses) {
        const auto address = parse_address(text);
        if (!address) {
            return Result<TrustedProxies>::failure("--trusted-proxy " + text +
                                                   " is not an IP address");
        }
        trusted.addresses_.push_back(*address);
    }
    return trusted;
}

// Matches exact addresses only; an empty list trusts nobody.
bool TrustedProxies::contains(const ip::address& address) const {
    for (const auto& trusted : addresses_) {
        if (trusted == address) return true;
    }
    return false;
}

std::string client_address(std::string_view peer,
                           const std::vector<std::string_view>& forwarded_for,
                           const TrustedProxies& trusted) {
    const auto peer_address = parse_address(peer);
    if (!peer_address || !trusted.contains(*peer_address) || forwarded_for.empty()) {
        return std::string(peer);
    }
    // `forwarded_for` is not empty here and each value yields at least one entry, so back() has an
    // element. An empty last entry fails to parse and gives the peer.
    const auto client = parse_address(entries(forwarded_for).back());
    if (!client) return std::string(peer);
    return client->to_string();
}

}  // namespace tarnvale::service
