#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_service.hpp"

namespace tarnvale::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    HeaderList headers;  // as sent
    std::string body;

    std::vector<std::string> values(std::string_view name) const;   // any case
    std::optional<std::string> value(std::string_view name) const;  // the first
};

struct CannedReply {
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;
    std::string body;
    bool hang = false;  // never answer; the connection stays open until the server stops
};

// A real HTTP/1.1 server on 127.0.0.1 that answers each connection once and closes it, or with
// `keep_alive` answers every request a connection brings.
class LoopbackHttpServer {
  public:
    using Handler = std::function<CannedReply(const ReceivedRequest&)>;
    explicit LoopbackHttpServer(Handler handler, bool keep_alive = false);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;
    std::vector<ReceivedRequest> requests() const;
    int connections() const { return accepted_; }  // accepted so far

  private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    bool keep_alive_;
    std::atomic<int> accepted_{0};
    int listener_ = -1;
    int stop_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tarnvale::testing
