#include "http/server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <thread>
#include <variant>
#include <vector>

#include "db/deadline.hpp"
#include "http/downloads.hpp"
#include "http/request_target.hpp"

namespace tarnvale::service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A reply's text, shared with whatever keeps it: a kept reply is written from the text it is kept
// as, and no copy of it is made per request.
struct SharedTextBody {
    using value_type = std::shared_ptr<const std::string>;

    static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

    class writer {
      public:
        using const_buffers_type = net::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (!body_ || body_->empty()) return boost::none;
            return {{const_buffers_type(body_->data(), body_->size()), false}};
        }

      private:
        const value_type& body_;
    };
};

using TextResponse = http::response<SharedTextBody>;

// A request that waits for the store is answered within this of its arrival, whatever the store
// does: a proxy in front can then take an instance that is slower than this, and a little more,
// for hung.
constexpr auto store_request_budget = std::chrono::seconds(5);
// One that waited this long for a free thread is answered busy without going to the store, which
// is not keeping up.
constexpr auto store_queue_limit = std::chrono::seconds(2);
using FileResponse = http::response<http::file_body>;
using Reply = std::variant<TextResponse, FileResponse>;

// What every session needs to answer a request; owned by the server, read by all threads.
struct Context {
    const Router& router;
    ServerOptions options;
    std::optional<std::filesystem::path> downloads_root;
    // Handlers that may wait run in these, so that the threads doing the network's work never
    // wait behind them; those that wait for the store have a pool of their own.
    net::thread_pool* handlers = nullptr;
    net::thread_pool* store_handlers = nullptr;
    // Requests read and not yet answered, which a graceful shutdown waits for.
    mutable std::atomic<int> in_flight{0};
    // Once set, every reply closes its connection.
    mutable std::atomic<bool> draining{false};
};

TextResponse json_response(ApiResponse api, unsigned version, bool keep_alive) {
    TextResponse res{static_cast<http::status>(api.status), version};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    for (const auto& [name, value] : api.headers) res.set(name, value);
    res.body() = api.text ? std::move(api.text)
                          : std::make_shared<const std::string>(serialise_json(api.body));
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

TextResponse error_response(http::status status, std::string text, unsigned version = 11) {
    return json_response(error_reply(static_cast<int>(status), std::move(text)), version, false);
}

void add_cors_headers(TextResponse& res) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
    res.set(http::field::access_control_allow_headers, "authorization, content-type");
    res.set(http::field::access_control_max_age, "600");
}

ApiRequest api_request(const http::request<http::string_body>& req, std::string_view path,
                       std::string_view query, std::string_view client, const Context& ctx) {
    ApiRequest api;
    api.method = std::string(req.method_string());
    api.path = std::string(path);
    api.query = parse_query(query);
    api.body = req.body();
    std::vector<std::string_view> forwarded_for;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
        forwarded_for.push_back(it->value());
    }
    api.client_address = client_address(client, forwarded_for, ctx.options.trusted_proxies);
    if (auto it = req.find(http::field::authorization); it != req.end()) {
        api.bearer_token = bearer_token(it->value());
    }
    return api;
}

TextResponse handle_api(const http::request<http::string_body>& req, std::string_view path,
                        std::string_view query, std::string_view client, const Context& ctx) {
    const bool keep_alive = req.keep_alive();
    if (req.method() == http::verb::options) {
        TextResponse res{http::status::no_content, req.version()};
        res.keep_alive(keep_alive);
        add_cors_headers(res);
        return res;
    }
    TextResponse res = json_response(
        ctx.router.dispatch(api_request(req, path, query, client, ctx)), req.version(), keep_alive);
    add_cors_headers(res);
    return res;
}

// The reply of the route's AtOnceHandler, when it answers.
std::optional<TextResponse> handle_api_at_once(const http::request<http::string_body>& req,
                                               std::string_view client, const Context& ctx) {
    const auto target = split_target(req.target());
    if (!target) return std::nullopt;
    auto api =
        ctx.router.dispatch_at_once(api_request(req, target->path, target->query, client, ctx));
    if (!api) return std::nullopt;
    TextResponse res = json_response(std::move(*api), req.version(), req.keep_alive());
    add_cors_headers(res);
    return res;
}

Reply handle_download(const http::request<http::string_body>& req, std::string_view below,
                      const Context& ctx) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        ApiResponse refused = error_reply(405, "Method not allowed");
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return json_response(refused, req.version(), req.keep_alive());
    }
    std::optional<std::filesystem::path> file;
    if (ctx.downloads_root) file = resolve_download(*ctx.downloads_root, below);
    if (!file) return json_response(error_reply(404, "Not found"), req.version(), req.keep_alive());

    http::file_body::value_type body;
    beast::error_code ec;
    body.open(file->c_str(), beast::file_mode::scan, ec);
    if (ec) return json_response(error_reply(404, "Not found"), req.version(), req.keep_alive());

    FileResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, download_media_type(*file));
    res.set(http::field::content_disposition, download_disposition(*file));
    res.keep_alive(req.keep_alive());
    const auto size = body.size();
    if (req.method() == http::verb::head) {
        res.content_length(size);
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
    }
    return res;
}

Reply handle_request(const http::request<http::string_body>& req, std::string_view client,
                     const Context& ctx) {
    const auto target = split_target(req.target());
    if (!target) {
        return error_response(http::status::bad_request, "Malformed request target", req.version());
    }
    const std::string_view path = target->path;
    if (is_routed_path(path)) return handle_api(req, path, target->query, client, ctx);
    constexpr std::string_view downloads = "/downloads/";
    if (path.starts_with(downloads))
        return handle_download(req, path.substr(downloads.size()), ctx);
    return json_response(error_reply(404, "Not found"), req.version(), req.keep_alive());
}

// One connection: read a request within the time budget, answer it, repeat while the client
// keeps the connection alive. Every path ends in a reply or a closed socket.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, const Context& ctx)
        : socket_(std::move(socket)), deadline_(socket_.get_executor()), ctx_(ctx) {
        beast::error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec) client_ = peer.address().to_string();
    }

    ~Session() { end_request(); }

    void start() {
        net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

  private:
    using Clock = net::steady_timer::clock_type;

    // One wait at a time keeps every operation's budget: an operation says when it must be done
    // by, and the wait, once due, cuts it off or waits on until the time set since. Setting the
    // timer itself for every read and write cost a system call and two handlers per request.
    void arm_deadline(std::chrono::milliseconds budget) {
        timed_out_ = false;
        due_ = Clock::now() + budget;
        if (!waiting_ || due_ < deadline_.expiry()) wait_until(due_);
    }

    // Nothing under way: the wait lapses when it comes due.
    void disarm_deadline() { due_ = Clock::time_point::max(); }

    void wait_until(Clock::time_point at) {
        waiting_ = true;
        deadline_.expires_at(at);
        // A wait that fired just before it was set again must not cut off the next operation.
        deadline_.async_wait([self = shared_from_this(), armed = ++armings_](beast::error_code ec) {
            if (ec || armed != self->armings_) return;
            self->waiting_ = false;
            if (self->due_ == Clock::time_point::max()) return;
            if (Clock::now() < self->due_) return self->wait_until(self->due_);
            self->timed_out_ = true;
            beast::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    void read() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(ctx_.options.header_limit));
        parser_->body_limit(std::max(ctx_.options.body_limit, ctx_.router.largest_body_limit()));
        arm_deadline(ctx_.options.read_timeout);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        if (ec || parser_->is_done()) return on_read(ec);
        // The header was read under the largest limit of any route; the request's own applies now.
        std::size_t limit = ctx_.options.body_limit;
        const auto& head = parser_->get();
        if (const std::string_view path = path_of(head.target()); is_routed_path(path)) {
            limit = std::max(limit, ctx_.router.body_limit_of(head.method_string(), path));
        }
        if (const auto length = parser_->content_length(); length && *length > limit) {
            return send_error(http::status::payload_too_large, "Request body too large");
        }
        parser_->body_limit(limit);
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            // The client holds its body back until told to go on (curl does so past 1 KiB).
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(socket_, net::buffer(go_on.data(), go_on.size()),
                             [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                                 if (write_ec) return self->close();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        disarm_deadline();
        if (ec && timed_out_) {
            if (parser_->got_some() || buffer_.size() > 0) {
                return send_error(http::status::request_timeout, "Request took too long");
            }
            return close();
        }
        // The client is done, or the connection is being closed: nothing failed, nothing to say.
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::operation_aborted) {
            return close();
        }
        if (ec == http::error::header_limit) {
            return send_error(http::status::request_header_fields_too_large,
                              "Request headers too large");
        }
        if (ec == http::error::body_limit) {
            return send_error(http::status::payload_too_large, "Request body too large");
        }
        if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
            return send_error(http::status::bad_request, "Malformed HTTP request");
        }
        if (ec) return close();

        auto request = std::make_shared<http::request<http::string_body>>(parser_->release());
        begin_request();
        const Pace pace = pace_of(*request);
        if (pace == Pace::Quick) return send_reply(answer(*request));
        if (pace == Pace::Store && answers_at_once(*request)) {
            if (auto reply = answer_at_once(*request)) return send_reply(std::move(*reply));
        }
        auto& pool = pace == Pace::Store ? *ctx_.store_handlers : *ctx_.handlers;
        const auto arrived = std::chrono::steady_clock::now();
        net::post(pool, [self = shared_from_this(), request, pace, arrived] {
            Reply reply = pace == Pace::Store ? self->answer_from_store(*request, arrived)
                                              : self->answer(*request);
            net::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
                self->send_reply(std::move(reply));
            });
        });
    }

    Pace pace_of(const http::request<http::string_body>& req) const {
        const std::string_view path = path_of(req.target());
        if (!is_routed_path(path)) return Pace::MayWait;
        return ctx_.router.pace_of(req.method_string(), path);
    }

    bool answers_at_once(const http::request<http::string_body>& req) const {
        return ctx_.router.answers_at_once(req.method_string(), path_of(req.target()));
    }

    // A failure here is no reply: the request goes to the store's threads, where it is answered.
    std::optional<Reply> answer_at_once(const http::request<http::string_body>& req) const {
        try {
            auto reply = handle_api_at_once(req, client_, ctx_);
            if (!reply) return std::nullopt;
            return Reply(std::move(*reply));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void send_reply(Reply reply) {
        std::visit([this](auto& res) { send(std::move(res)); }, reply);
    }

    // The one place where a failure nobody answered is caught: it is logged, and the client
    // gets a plain 500 that a page can read.
    Reply answer(const http::request<http::string_body>& req) const {
        Reply reply = [&]() -> Reply {
            try {
                return handle_request(req, client_, ctx_);
            } catch (const std::exception& e) {
                std::cerr << "tarnvale-service: " << req.method_string() << ' ' << req.target()
                          << ": " << e.what() << '\n';
                const bool api = is_api_path(path_of(req.target()));
                TextResponse res = json_response(error_reply(500, "Internal server error"),
                                                 req.version(), api && req.keep_alive());
                if (api) add_cors_headers(res);
                return res;
            }
        }();
        if (auto* text = std::get_if<TextResponse>(&reply);
            text && req.method() == http::verb::head) {
            // A reply to HEAD keeps its length header but sends no body.
            const auto length = SharedTextBody::size(text->body());
            text->body() = nullptr;
            text->content_length(length);
        }
        return reply;
    }

    Reply answer_from_store(const http::request<http::string_body>& req,
                            std::chrono::steady_clock::time_point arrived) const {
        if (std::chrono::steady_clock::now() - arrived > store_queue_limit) {
            ApiResponse busy = error_reply(503, "The service is busy; try again");
            busy.headers.emplace_back("Retry-After", "1");
            TextResponse res = json_response(std::move(busy), req.version(), req.keep_alive());
            add_cors_headers(res);
            return res;
        }
        const db::RequestDeadline deadline(arrived + store_request_budget);
        return answer(req);
    }

    // A browser hides a reply without CORS headers from the page, which would then see a bare
    // network failure instead of the error's text.
    void send_error(http::status status, std::string text) {
        TextResponse res = error_response(status, std::move(text));
        if (parser_ && is_api_path(path_of(parser_->get().target()))) add_cors_headers(res);
        send(std::move(res));
    }

    template <class Body>
    void send(http::response<Body>&& res) {
        auto message = std::make_shared<http::response<Body>>(std::move(res));
        if (ctx_.draining) message->keep_alive(false);
        auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
        const bool close_after = message->need_eof();
        write_some(std::move(message), std::move(serializer), close_after);
    }

    // Written piece by piece with a deadline per piece: a client that stops reading is cut
    // off, one that downloads a large installer slowly is not.
    template <class Body>
    void write_some(std::shared_ptr<http::response<Body>> message,
                    std::shared_ptr<http::response_serializer<Body>> serializer, bool close_after) {
        arm_deadline(ctx_.options.write_timeout);
        auto& sr = *serializer;
        http::async_write_some(socket_, sr,
                               [self = shared_from_this(), message = std::move(message),
                                serializer = std::move(serializer),
                                close_after](beast::error_code ec, std::size_t) mutable {
                                   self->disarm_deadline();
                                   if (ec || self->timed_out_) return self->close();
                                   if (!serializer->is_done()) {
                                       return self->write_some(std::move(message),
                                                               std::move(serializer), close_after);
                                   }
                                   self->on_write(close_after);
                               });
    }

    void begin_request() {
        answering_ = true;
        ++ctx_.in_flight;
    }

    void end_request() {
        if (!answering_) return;
        answering_ = false;
        --ctx_.in_flight;
    }

    void on_write(bool close_after) {
        end_request();
        if (close_after) return drain_and_close();
        read();
    }

    // Closing with unread input makes the kernel send a reset that can destroy the reply
    // before the client reads it (a refused upload keeps sending), so read out what follows
    // for a short while first.
    void drain_and_close() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm_deadline(std::chrono::milliseconds(1000));
        drain();
    }

    void drain() {
        socket_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->timed_out_ || self->drained_ > (8u << 20)) {
                                        return self->close();
                                    }
                                    self->drain();
                                });
    }

    void close() {
        end_request();
        disarm_deadline();
        deadline_.cancel();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    net::steady_timer deadline_;
    Clock::time_point due_ = Clock::time_point::max();
    bool waiting_ = false;
    const Context& ctx_;
    std::string client_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 16 * 1024> scratch_{};
    std::size_t drained_ = 0;
    std::uint64_t armings_ = 0;
    bool timed_out_ = false;
    bool answering_ = false;
};

}  // namespace

// One event loop per thread, each connection living on one of them: the threads then never
// queue behind one loop's lock, and a connection needs no strand to keep its steps in order.
struct EventLoops {
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::size_t next = 0;  // touched by the acceptor only

    explicit EventLoops(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            loops.push_back(std::make_unique<net::io_context>(1));
            keep_running.push_back(net::make_work_guard(*loops.back()));
        }
    }
    net::io_context& first() { return *loops.front(); }
    net::io_context& take_turn() { return *loops[next++ % loops.size()]; }
};

// Twice the database's connections: while the store stalls, the requests beyond its connections
// still reach the pool's bounded wait and are answered busy instead of queueing unseen.
std::size_t store_threads(std::size_t threads) { return 2 * std::max<std::size_t>(threads, 1); }

struct Server::State {
    Context ctx;
    EventLoops loops;
    tcp::acceptor acceptor;
    net::signal_set signals;
    net::steady_timer backoff;
    net::steady_timer drain_timer;
    // Declared after the event loops so that it is joined before they go away.
    net::thread_pool handlers;
    net::thread_pool store_handlers;

    State(const Router& router, ServerOptions options)
        : ctx{router, std::move(options), std::nullopt},
          loops(std::max<std::size_t>(ctx.options.threads, 1)),
          acceptor(loops.first()),
          signals(loops.first(), SIGINT, SIGTERM),
          backoff(acceptor.get_executor()),
          drain_timer(acceptor.get_executor()),
          handlers(std::max<std::size_t>(ctx.options.threads, 1)),
          store_handlers(store_threads(ctx.options.threads)) {
        ctx.handlers = &handlers;
        ctx.store_handlers = &store_handlers;
    }

    void accept() {
        acceptor.async_accept(loops.take_turn(), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) return;
            if (!ec) {
                std::make_shared<Session>(std::move(socket), ctx)->start();
                return accept();
            }
            // Out of descriptors or memory: accepting again at once would only spin.
            backoff.expires_after(std::chrono::milliseconds(100));
            backoff.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept();
            });
        });
    }

    void stop_loops() {
        for (auto& loop : loops.loops) loop->stop();
    }

    // Stops accepting, lets the requests under way finish within the grace period, then stops.
    void shut_down() {
        ctx.draining = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        wait_for_requests(std::chrono::steady_clock::now() + ctx.options.shutdown_grace);
    }

    void wait_for_requests(std::chrono::steady_clock::time_point until) {
        if (ctx.in_flight == 0 || std::chrono::steady_clock::now() >= until) return stop_loops();
        drain_timer.expires_after(std::chrono::milliseconds(20));
        drain_timer.async_wait([this, until](beast::error_code ec) {
            if (!ec) wait_for_requests(until);
        });
    }
};

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, std::move(options))) {
    auto& s = *state_;
    if (s.ctx.options.downloads) {
        std::error_code ec;
        auto root = std::filesystem::canonical(*s.ctx.options.downloads, ec);
        if (ec || !std::filesystem::is_directory(root)) {
            throw std::runtime_error("the downloads folder " + s.ctx.options.downloads->string() +
                                     " does not exist");
        }
        s.ctx.downloads_root = root;
    }
    const tcp::endpoint endpoint{net::ip::make_address(s.ctx.options.address), s.ctx.options.port};
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(net::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(net::socket_base::max_listen_connections);
}

Server::~Server() = default;

std::uint16_t Server::port() const { return state_->acceptor.local_endpoint().port(); }

void Server::run() {
    auto& s = *state_;
    s.signals.async_wait([&s](beast::error_code ec, int) {
        if (!ec) s.shut_down();
    });
    s.accept();
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < s.loops.loops.size(); ++i) {
        workers.emplace_back([&loop = *s.loops.loops[i]] { loop.run(); });
    }
    s.loops.first().run();
    for (auto& worker : workers) worker.join();
    for (net::thread_pool* pool : {&s.handlers, &s.store_handlers}) {
        pool->stop();
        pool->join();
    }
}

void Server::stop() { state_->stop_loops(); }

}  // namespace tarnvale::service
