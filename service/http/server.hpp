#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/forwarding.hpp"
#include "http/router.hpp"

namespace tarnvale::service {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 3000;  // 0 lets the system choose; port() tells which
    std::size_t threads = 4;
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 256 * 1024;
    // Whole-request budget: a client that trickles its request in is cut off when it runs out.
    std::chrono::milliseconds read_timeout{15000};
    std::chrono::milliseconds write_timeout{30000};
    // How long SIGTERM or SIGINT waits for the requests under way before the server stops.
    std::chrono::milliseconds shutdown_grace{10000};
    std::optional<std::filesystem::path> downloads;
    // Proxies whose X-Forwarded-For names the client; without any the socket's peer is the client.
    TrustedProxies trusted_proxies;
};

// The HTTP/1.1 front of the service: accepts connections, enforces the transport limits and
// hands each well-formed /api/ request to the router. The router must outlive the server.
class Server {
  public:
    // Binds at once, so that a taken port is reported before anything runs.
    Server(const Router& router, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Serves on the configured number of threads until stop(), or until SIGINT or SIGTERM and the
    // requests then under way are answered (within the grace period).
    void run();
    // Stops at once; requests under way are dropped.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnvale::service
