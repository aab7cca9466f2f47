#include "http_service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include "handles.hpp"
#include "private_file.hpp"
#include "text.hpp"
#include "worker_pool.hpp"

#ifndef TARNVALE_VERSION
#error "TARNVALE_VERSION must be defined by the build"
#endif

namespace tarnvale {
namespace {

constexpr std::string_view kJarHeader = "# Netscape HTTP Cookie File\n";

bool is_tchar(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return is_tchar(c); });
}

bool has_header(const HeaderList& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return lower_ascii(h.first) == lower_name; });
}

// The scheme as the web platform reads it: letters, digits, "+", "-", "." up to the first ":".
std::optional<std::string> scheme_of(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    bool valid = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
    if (!valid) return std::nullopt;
    return lower_ascii(scheme);
}

bool status_has_no_body(long status) {
    return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlSlist = Owned<curl_slist, curl_slist_free_all>;
using CurlShare = Owned<CURLSH, curl_share_cleanup>;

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

std::string refusal_text(std::string_view url) {
    return "url not allowed on the configured scope: " + std::string(url);
}

struct Exchange {
    CURL* handle = nullptr;
    const UrlScope* scope = nullptr;
    std::string body;
    bool sets_cookies = false;
    long hop_status = 0;           // of the reply whose header lines are arriving
    std::string refused_redirect;  // a Location outside the scope, which ended the exchange
    const std::atomic<bool>* stopping = nullptr;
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

}  // namespace

std::string default_user_agent() { return std::string("tarnvale-http/") + TARNVALE_VERSION; }

Status check_method(std::string_view method) {
    if (is_token(method)) return success();
    return Status::failure("invalid HTTP method: " + std::string(method));
}

Status check_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return Status::failure("invalid HTTP header name: " + std::string(name));
    bool value_ok = std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
    if (!value_ok) return Status::failure("invalid HTTP header value for " + std::string(name));
    return success();
}

bool is_forbidden_header(std::string_view name) {
    static constexpr std::string_view kForbidden[] = {"accept-charset",
                                                      "accept-encoding",
                                                      "access-control-request-headers",
                                                      "access-control-request-method",
                                                      "connection",
                                                      "content-length",
                                                      "cookie",
                                                      "cookie2",
                                                      "date",
                                                      "dnt",
                                                      "expect",
                                                      "host",
                                                      "keep-alive",
                                                      "origin",
                                                      "referer",
                                                      "set-cookie",
                                                      "te",
                                                      "trailer",
                                                      "transfer-encoding",
                                                      "upgrade",
                                                      "via"};
    std::string lower = lower_ascii(name);
    if (lower.starts_with("proxy-") || lower.starts_with("sec-")) return true;
    return std::find(std::begin(kForbidden), std::end(kForbidden), lower) != std::end(kForbidden);
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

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
    std::filesystem::path jar_path;
    CurlShare share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::atomic<bool> stopping{false};

    std::mutex jar_mutex;
    std::condition_variable jar_wake;
    std::uint64_t jar_requested = 0;
    std::uint64_t jar_taken = 0;
    bool jar_stop = false;
    std::thread jar_writer;

    WorkerPool pool;
    std::once_flag stopped;

    Status set_up();
    void load_jar(std::string_view text);
    std::string jar_contents();
    void request_jar_write();
    void run_jar_writer();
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

    if (Status made = make_private_directory(config.cache_dir); !made) return made;
    jar_path = config.cache_dir / "cookies.txt";
    int fd = ::open(jar_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Status::failure("cannot open the cookie jar " + jar_path.string() + ": " +
                               std::strerror(errno));
    ::close(fd);
    // A jar that cannot be read starts empty.
    if (auto text = read_file(jar_path)) load_jar(text.value());

    jar_writer = std::thread([this] { run_jar_writer(); });
    return success();
}

void HttpService::Impl::load_jar(std::string_view text) {
    CurlEasy loader(curl_easy_init());
    if (!loader) return;
    curl_easy_setopt(loader.get(), CURLOPT_SHARE, share.get());
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool comment = line.starts_with("#") && !line.starts_with("#HttpOnly_");
        if (line.empty() || comment) continue;
        curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, line.c_str());
    }
}

// Only persistent cookies that have not expired survive a restart.
std::string HttpService::Impl::jar_contents() {
    std::string out(kJarHeader);
    CurlEasy reader(curl_easy_init());
    if (!reader) return out;
    curl_easy_setopt(reader.get(), CURLOPT_SHARE, share.get());
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(reader.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) return out;
    CurlSlist cookies(raw);
    std::time_t now = std::time(nullptr);
    for (curl_slist* c = cookies.get(); c; c = c->next) {
        std::string_view line(c->data);
        std::size_t field_start = 0;
        for (int field = 0; field < 4 && field_start != std::string_view::npos; ++field) {
            field_start = line.find('\t', field_start);
            if (field_start != std::string_view::npos) ++field_start;
        }
        if (field_start == std::string_view::npos) continue;
        std::string_view expiry =
            line.substr(field_start, line.find('\t', field_start) - field_start);
        long long expires = std::atoll(std::string(expiry).c_str());
        if (expires <= 0 || expires <= now) continue;
        out.append(line).push_back('\n');
    }
    return out;
}

void HttpService::Impl::request_jar_write() {
    {
        std::lock_guard lock(jar_mutex);
        ++jar_requested;
    }
    jar_wake.notify_one();
}

void HttpService::Impl::run_jar_writer() {
    std::unique_lock lock(jar_mutex);
    for (;;) {
        jar_wake.wait(lock, [this] { return jar_stop || jar_requested > jar_taken; });
        if (jar_stop) return;
        std::uint64_t generation = jar_taken = jar_requested;
        lock.unlock();
        std::string contents = jar_contents();
        // A newer request supersedes this write: it is dropped before it replaces the file.
        replace_file_atomically(jar_path, contents, [this, generation] {
            std::lock_guard check(jar_mutex);
            return jar_stop || jar_requested == generation;
        });
        lock.lock();
    }
}

Result<HttpReply> HttpService::Impl::perform(const HttpRequest& request, const ParsedUrl& url) {
    using Failure = Result<HttpReply>;
    if (stopping) return Failure::failure("the request was cancelled");
    CurlEasy easy(curl_easy_init());
    if (!easy) return Failure::failure("cannot create an HTTP client");
    CURL* h = easy.get();
    Exchange exchange;
    exchange.handle = h;
    exchange.scope = &config.scope;
    exchange.stopping = &stopping;
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_CURLU, url.handle());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share.get());
    // Attaching the share does not switch the cookie engine on; an empty file name does.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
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
    std::optional<std::string> proxy;
    if (url.scheme() == "http") proxy = upper_case_http_proxy();
    if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());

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

    CurlSlist headers;
    bool listed = true;
    auto add = [&](std::string_view name, std::string_view value) {
        // "Name:" would delete the header in libcurl; "Name;" sends it with an empty value.
        listed = listed &&
                 append(headers, value.empty() ? std::string(name) + ";"
                                               : std::string(name) + ": " + std::string(value));
    };
    HeaderList sent;
    for (const auto& [name, value] : request.headers) {
        if (is_forbidden_header(name)) continue;
        sent.emplace_back(name, std::string(trim_http_whitespace(value)));
    }
    for (const auto& [name, value] : sent) add(name, value);
    if ((method == "POST" || method == "PUT") && !request.body) add("content-length", "0");
    if (has_header(sent, "range")) add("accept-encoding", "identity");
    if (!has_header(sent, "user-agent")) add("user-agent", config.user_agent);
    add("origin", config.origin);
    // libcurl's own additions that a page's request would not carry.
    listed = listed && append(headers, "Expect:");
    if (!has_header(sent, "content-type")) listed = listed && append(headers, "Content-Type:");
    if (!listed) return Failure::failure("out of memory");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(h);
    if (exchange.sets_cookies) request_jar_write();
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK) return Failure::failure("the request was cancelled");
        if (!exchange.refused_redirect.empty())
            return Failure::failure(refusal_text(exchange.refused_redirect));
        return Failure::failure(error[0] ? error : curl_easy_strerror(rc));
    }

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

void HttpService::Impl::stop() {
    std::call_once(stopped, [this] {
        stopping = true;
        pool.stop();
        if (jar_writer.joinable()) {
            {
                std::lock_guard lock(jar_mutex);
                jar_stop = true;
            }
            jar_wake.notify_one();
            jar_writer.join();
            replace_file_atomically(jar_path, jar_contents());
        }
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
    if (!queued) std::get<2> (*job)(Result<HttpReply>::failure("the request was cancelled"));
}

}  // namespace tarnvale
