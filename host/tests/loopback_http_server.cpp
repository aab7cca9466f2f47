/*
 * Listens on a free loopback port, parses HTTP/1.1 requests and answers them with what the handler
 * returns. One thread accepts, and each connection gets a thread of its own that reads, records
 * and replies. Waits for input also watch an eventfd that the destructor writes once and nobody
 * reads, so it stays readable and stops every thread. The handler is called without a lock and may
 * run on several connection threads at once.
 */
#include "loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tarnvale::testing {
namespace {

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool wait_readable(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // A stop wins even when data is waiting too. Hang-ups and errors count as readable so that the
    // following recv or accept reports them.
    return !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an error, where SIGPIPE would end the
        // test process. send may take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::vector<std::string> ReceivedRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) out.push_back(v);
    return out;
}

std::optional<std::string> ReceivedRequest::value(std::string_view name) const {
    auto all = values(name);
    if (all.empty()) return std::nullopt;
    return all.front();
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, bool keep_alive)
    : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the kernel picks a free one, and getsockname reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the thread uses both descriptors as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    // The acceptor is joined first because it alone adds to connections_. The descriptors are
    // closed only after every thread that polls them has ended.
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
    ::close(stop_fd_);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::accept_loop() {
    while (wait_readable(listener_, stop_fd_)) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

// data outlives a single request: bytes read past the end of one are kept as the start of the
// next.
void LoopbackHttpServer::serve(int fd) {
    std::string data;
    auto read_more = [&] {
        char buffer[65536];
        if (!wait_readable(fd, stop_fd_)) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
            if (!read_more()) return (void)::close(fd);

        ReceivedRequest request;
        // This view points into data, which may reallocate when the body is read, so the method,
        // target and headers are copied out before that.
        std::string_view head(data.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // index 4.
        std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
        request.method = std::string(request_line.substr(0, sp1));
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        // The head excludes the final blank line, so the last header finds no line end; its substr
        // then runs to the end and the loop stops.
        while (line_end != std::string_view::npos) {
            std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            std::string_view line = head.substr(start, line_end - start);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        std::size_t length = std::stoul(request.value("content-length").value_or("0"));
        // The 4 is the length of the blank-line separator. A request without Content-Length has
        // length 0 and skips this wait.
        while (data.size() - head_end - 4 < length)
            if (!read_more()) return (void)::close(fd);
        request.body = data.substr(head_end + 4, length);
        data.erase(0, head_end + 4 + length);

        CannedReply reply = handler_(request);
        {
            // Recorded before the reply is sent, so a client that has its answer will find its
            // request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (reply.hang) {
            while (read_more()) {
            }
            return (void)::close(fd);
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        if (!bodyless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        // A HEAD reply still announces the length of the body it leaves out.
        if (!bodyless && request.method != "HEAD") out += reply.body;
        send_all(fd, out);
        if (!keep_alive_) break;
    }
    ::shutdown(fd, SHUT_WR);
    // After the half-close, input is drained until the client closes or the server stops, since
    // closing with unread data can reset the connection and lose the reply.
    while (read_more()) {
    }
    ::close(fd);
}

}  // namespace tarnvale::testing
