#include "http_service.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ca_bundle.hpp"
#include "cookie_jar.hpp"
#include "handles.hpp"
#include "text.hpp"
#include "worker_pool.hpp"

#ifndef TARNVALE_VERSION
#error "TARNVALE_VERSION must be defined by the build"
#endif

namespace tarnvale {
namespace {

using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlSlist = Owned<curl_slist, curl_slist_free_all>;
using CurlShare = Owned<CURLSH, curl_share_cleanup>;

using Failure = Result<HttpReply>;

Failure cancelled() { return Failure::failure("the request was cancelled"); }

std::string refusal_text(std::string_view url) {
    return "url not allowed on the configured scope: " + std::string(url);
}

bool append(CurlSlist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

// libcurl takes the lower-case http_proxy only (a CGI guard); the upper-case name is honoured too.
std::optional<std::string> upper_case_http_proxy() {
    if (const char* lower = std::getenv("http_proxy"); lower && *lower) return std::nullopt;
    if (const char* upper = std::getenv("HTTP_PROXY"); upper && *upper) return std::string(upper);
    return std::nullopt;
}

// What one exchange's callbacks collect while libcurl runs it.
struct Exchange {
    CURL* handle = nullptr;
    const UrlScope* scope = nullptr;
    const std::atomic<bool>* stopping = nullptr;
    std::string body;
    bool sets_cookies = false;
    long hop_status = 0;           // of the reply whose header lines are arriving
    std::string refused_redirect;  // a Location outside the scope, which ended the exchange
    char error[CURL_ERROR_SIZE] = {};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

bool starts_with_field(std::string_view line, std::string_view lower_name_colon) {
    return line.size() >= lower_name_colon.size() &&
           lower_ascii(line.substr(0, lower_name_colon.size())) == lower_name_colon;
}

// The statuses whose Location libcurl follows: every 3xx, 304 included.
bool is_followed_redirect(long status) { return status >= 300 && status < 400; }

// libcurl follows a redirection without asking anyone, so each Location is judged by the
// allow-list as its header line arrives, before libcurl can act on it.
bool redirect_admitted(Exchange& exchange, std::string_view location) {
    location = trim_ascii_whitespace(location);
    char* current = nullptr;
    curl_easy_getinfo(exchange.handle, CURLINFO_EFFECTIVE_URL, &current);
    auto base = ParsedUrl::parse(current ? current : "");
    if (base) {
        auto target = ParsedUrl::resolve(location, base.value());
        if (target && exchange.scope->admits(target.value())) return true;
        if (target) {
            exchange.refused_redirect = target->text();
            return false;
        }
    }
    exchange.refused_redirect = std::string(location);
    return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        std::size_t space = line.find(' ');
        exchange.hop_status = space == std::string_view::npos
                                  ? 0
                                  : std::atol(std::string(line.substr(space)).c_str());
    } else if (starts_with_field(line, "set-cookie:")) {
        exchange.sets_cookies = true;
    } else if (starts_with_field(line, "location:") && is_followed_redirect(exchange.hop_status)) {
        // A short count ends the transfer with CURLE_WRITE_ERROR.
        if (!redirect_admitted(exchange, line.substr(std::string_view("location:").size())))
            return 0;
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->stopping->load() ? 1 : 0;
}

// Where the request goes and how: redirections, protocols, proxies, and the callbacks that fill
// the exchange.
void set_transfer_options(CURL* h, const ParsedUrl& url, Exchange& exchange,
                          const std::optional<std::string>& proxy) {
    curl_easy_setopt(h, CURLOPT_CURLU, url.handle());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange.error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // libcurl reads 0 as its 300 s default; the longest it accepts stands for "no limit".
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
    if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
}

// libcurl infers the method from the options it is given; a body on any method but POST needs the
// method named outright.
void set_method_and_body(CURL* h, const HttpRequest& request) {
    const std::string& method = request.method;
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (method != "GET" || request.body) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
}

// The request's header lines in libcurl's terms, without the headers libcurl would add of its
// own that a page's request does not carry. Nothing on running out of memory.
std::optional<CurlSlist> header_lines(const HeaderList& headers) {
    CurlSlist lines;
    bool listed = true;
    for (const auto& [name, value] : headers) {
        // "Name:" would delete the header in libcurl; "Name;" sends it with an empty value.
        listed = listed && append(lines, value.empty() ? name + ";" : name + ": " + value);
    }
    listed = listed && append(lines, "Expect:");
    if (!has_header(headers, "content-type")) listed = listed && append(lines, "Content-Type:");
    if (!listed) return std::nullopt;
    return lines;
}

HttpReply read_reply(CURL* h, Exchange& exchange) {
    HttpReply reply;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.status_text = reason_phrase(reply.status);
    char* final_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
    reply.url = final_url ? final_url : "";
    for (curl_header* header = nullptr;
         (header = curl_easy_nextheader(h, CURLH_HEADER, -1, header)) != nullptr;)
        reply.headers.emplace_back(lower_ascii(header->name), header->value);
    if (!status_has_no_body(reply.status)) reply.body = std::move(exchange.body);
    return reply;
}

Failure transfer_failure(CURLcode rc, const Exchange& exchange) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return cancelled();
    if (!exchange.refused_redirect.empty())
        return Failure::failure(refusal_text(exchange.refused_redirect));
    return Failure::failure(exchange.error[0] ? exchange.error : curl_easy_strerror(rc));
}

}  // namespace

std::string default_user_agent() { return std::string("tarnvale-http/") + TARNVALE_VERSION; }

std::filesystem::path cache_directory(std::string_view identifier) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".cache" / identifier;
}

struct HttpService::Impl {
    explicit Impl(HttpServiceConfig c) : config(std::move(c)), pool(config.workers) {}
    ~Impl() { stop(); }

    HttpServiceConfig config;
    // What every exchange shares through libcurl, each kind under its own lock.
    CurlShare share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::unique_ptr<CookieJar> jar;
    // The system's bundle where libcurl's built-in one is missing (a build from elsewhere).
    std::optional<std::string> ca_bundle = system_ca_bundle();
    std::atomic<bool> stopping{false};
    // Idle handles, each keeping its open connections for the next request that takes it. libcurl
    // cannot share one connection cache between threads at once, so each handle is one worker's
    // at a time; there are never more than there are workers.
    std::mutex idle_mutex;
    std::vector<CurlEasy> idle;
    WorkerPool pool;
    std::once_flag stopped;

    Status set_up();
    CurlEasy take_handle();
    void give_back(CurlEasy handle);
    Result<HttpReply> perform(const HttpRequest& request, const ParsedUrl& url);
    void stop();
};

Status HttpService::Impl::set_up() {
    share.reset(curl_share_init());
    if (!share) return Status::failure("cannot create the cookie jar");
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        share.get(), CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
            static_cast<Impl*>(user)->share_locks[data].lock();
        });
    curl_share_setopt(
        share.get(), CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
            static_cast<Impl*>(user)->share_locks[data].unlock();
        });
    auto opened = CookieJar::open(config.cache_dir, share.get());
    if (!opened) return Status::failure(opened.error());
    jar = std::move(opened.value());
    return success();
}

CurlEasy HttpService::Impl::take_handle() {
    {
        std::lock_guard lock(idle_mutex);
        if (!idle.empty()) {
            CurlEasy handle = std::move(idle.back());
            idle.pop_back();
            return handle;
        }
    }
    return CurlEasy(curl_easy_init());
}

// Every option goes back to its default, so that no request inherits another's; the connections
// (and DNS and TLS session caches) stay.
void HttpService::Impl::give_back(CurlEasy handle) {
    curl_easy_reset(handle.get());
    std::lock_guard lock(idle_mutex);
    idle.push_back(std::move(handle));
}

Result<HttpReply> HttpService::Impl::perform(const HttpRequest& request, const ParsedUrl& url) {
    if (stopping) return cancelled();
    CurlEasy easy = take_handle();
    if (!easy) return Failure::failure("cannot create an HTTP client");
    CURL* h = easy.get();
    Exchange exchange;
    exchange.handle = h;
    exchange.scope = &config.scope;
    exchange.stopping = &stopping;

    std::optional<std::string> proxy;
    if (url.scheme() == "http") proxy = upper_case_http_proxy();
    set_transfer_options(h, url, exchange, proxy);
    if (ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle->c_str());
    jar->attach(h);
    set_method_and_body(h, request);
    std::optional<CurlSlist> headers =
        header_lines(outgoing_headers(request.method, request.headers, request.body.has_value(),
                                      config.user_agent, config.origin));
    if (!headers) return Failure::failure("out of memory");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());

    CURLcode rc = curl_easy_perform(h);
    if (exchange.sets_cookies) jar->request_write();
    Result<HttpReply> reply = rc == CURLE_OK ? Result<HttpReply>(read_reply(h, exchange))
                                             : transfer_failure(rc, exchange);
    give_back(std::move(easy));
    return reply;
}

void HttpService::Impl::stop() {
    std::call_once(stopped, [this] {
        stopping = true;
        pool.stop();
        idle.clear();
        if (jar) jar->close();
    });
}

HttpService::HttpService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpService::~HttpService() { shutdown(); }

Result<std::unique_ptr<HttpService>> HttpService::create(HttpServiceConfig config) {
    using Created = Result<std::unique_ptr<HttpService>>;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto impl = std::make_unique<Impl>(std::move(config));
    if (Status ready = impl->set_up(); !ready) return Created::failure(ready.error());
    return std::unique_ptr<HttpService>(new HttpService(std::move(impl)));
}

void HttpService::shutdown() { impl_->stop(); }

void HttpService::send(HttpRequest request, Callback done) {
    if (Status ok = check_method(request.method); !ok)
        return done(Result<HttpReply>::failure(ok.error()));
    for (const auto& [name, value] : request.headers)
        if (Status ok = check_header(name, value); !ok)
            return done(Result<HttpReply>::failure(ok.error()));

    auto scheme = scheme_of(request.url);
    if (!scheme) return done(Result<HttpReply>::failure("invalid url: " + request.url));
    if (*scheme != "http" && *scheme != "https")
        return done(Result<HttpReply>::failure("scheme " + *scheme + " not supported"));
    auto url = ParsedUrl::parse(request.url);
    if (!url || !impl_->config.scope.admits(url.value()))
        return done(Result<HttpReply>::failure(refusal_text(request.url)));

    auto job = std::make_shared<std::tuple<HttpRequest, ParsedUrl, Callback>>(
        std::move(request), std::move(url.value()), std::move(done));
    bool queued = impl_->pool.post([impl = impl_.get(), job] {
        auto& [req, parsed, callback] = *job;
        callback(impl->perform(req, parsed));
    });
    if (!queued) std::get<2> (*job)(cancelled());
}

}  // namespace tarnvale
