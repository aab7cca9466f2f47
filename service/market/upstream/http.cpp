/*
 * Performs single HTTP requests through libcurl and takes URLs apart with curl's own parser. Each
 * fetch sets up a fresh easy handle, while name lookups, TLS sessions and connections are shared
 * through the client's share handle, guarded by its mutexes. During the transfer curl calls back
 * into this code twice: once to open a socket, where non-public addresses can be refused, and then
 * to deliver the body, which is capped. Failures come back as text in the reply, and redirects are
 * reported and not followed, so each hop is a new call.
 */
#include "market/upstream/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include "text.hpp"

namespace tarnvale::service::market::upstream {
namespace {

// The feed refuses clients that do not look like a browser.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36";

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ShareDeleter {
    void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Owns a string that curl allocates through an out parameter. curl_free accepts null, so an
// unfilled one may be destroyed as well.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

bool in_v4_range(std::uint32_t address, std::uint32_t network, int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for zero bits. For 12
    // bits the mask is 0xFFF00000, so 0xAC140101 reduces to 0xAC100000 and falls in that private
    // range.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == (network & mask);
}

// Expects host byte order, as the table is written; callers convert first.
bool is_public_v4(std::uint32_t a) {
    struct Range {
        std::uint32_t network;
        int bits;
    };
    static constexpr Range kNotPublic[] = {
        {0x00000000, 8},   // "this network", 0.0.0.0 reaches the local host
        {0x0A000000, 8},   // private
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local (and cloud metadata services)
        {0xAC100000, 12},  // private
        {0xC0A80000, 16},  // private
        {0xE0000000, 3},   // multicast and reserved
    };
    return std::none_of(std::begin(kNotPublic), std::end(kNotPublic),
                        [a](const Range& r) { return in_v4_range(a, r.network, r.bits); });
}

// `out` is borrowed and must outlive the transfer.
struct Body {
    std::string* out;
    std::size_t max;
    bool truncated = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // The inner min keeps the unsigned subtraction from wrapping. With a maximum of 100, 90 bytes
    // held and 30 arriving, room is 10: those are appended and the transfer is stopped. A chunk
    // that fills the room exactly is not a truncation.
    const std::size_t room = body->max - std::min(body->max, body->out->size());
    if (n > room) {
        body->out->append(data, room);
        body->truncated = true;
        // Any count other than the one delivered makes curl abort with CURLE_WRITE_ERROR, which
        // fetch tells apart from a real failure by `truncated`.
        return 0;
    }
    body->out->append(data, n);
    return n;
}

// Runs after the name has been resolved, so the judgement falls on the address about to be
// connected to and not on the host name, which could resolve to something else a moment later.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    const bool public_only = *static_cast<const bool*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && public_only && !is_public_address(&address->addr)) {
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

bool is_public_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return is_public_v4(ntohl(v4->sin_addr.s_addr));
    }
    // Families other than IPv4 and IPv6 count as not public.
    if (address->sa_family != AF_INET6) return false;
    const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    static constexpr std::array<unsigned char, 12> kMappedV4 = {0, 0, 0, 0, 0,    0,
                                                                0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = std::equal(kMappedV4.begin(), kMappedV4.end(), a);
    const bool compatible = std::all_of(a, a + 12, [](unsigned char b) { return b == 0; });
    if (mapped || compatible) {
        // ::ffff:127.0.0.1 and ::1 (which falls here too) are loopback in IPv6 clothes.
        const std::uint32_t v4 = (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) |
                                 (std::uint32_t{a[14]} << 8) | a[15];
        // A mapped address is as public as the IPv4 address inside it. With twelve leading zero
        // bytes it is refused whatever the last four are, which covers the unspecified address ::
        // too.
        return mapped && is_public_v4(v4);
    }
    // The masks keep only the prefix bits: 0xfe lets both fc and fd match, and 0xc0 on the second
    // byte covers fe80 up to febf.
    if ((a[0] & 0xfe) == 0xfc) return false;                  // unique-local fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
    if (a[0] == 0xff) return false;                           // multicast
    return true;
}

// Curl keeps a pointer to this object as the callbacks' user data, so it must not move; holding it
// by unique_ptr keeps its address fixed.
struct HttpClient::Shared {
    std::unique_ptr<CURLSH, ShareDeleter> share{curl_share_init()};
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // There is one mutex for each kind of shared data. The access mode is ignored, so readers
    // exclude each other as well.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }
};

HttpClient::HttpClient(bool keep_cookies) : shared_(std::make_unique<Shared>()) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURLSH* share = shared_->share.get();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    // Without this, cookies stay with the handle of a single fetch and are gone when it ends.
    if (keep_cookies) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

HttpClient::~HttpClient() = default;

// The handle, body sink and error buffer are local to the call, and the shared state is reached
// under the share's locks. On failure `error` is set and the body is emptied.
HttpReply HttpClient::fetch(const HttpRequest& request) const {
    HttpReply reply;
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    if (!easy) {
        reply.error = "out of memory";
        return reply;
    }
    CURL* h = easy.get();
    bool public_only = request.public_only;
    Body body{&reply.body, request.max_bytes};
    std::unique_ptr<curl_slist, ListDeleter> headers{
        curl_slist_append(nullptr, "Accept: application/json, text/html;q=0.9, */*;q=0.8")};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share.get());
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    // Keeps curl from acting on other schemes it may support, such as file.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Curl may otherwise use signals to time out name lookups, which does not suit a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Connecting gets at most 5 seconds of the whole: a timeout of 20000 ms allows 5000 for it,
    // one of 3000 allows all 3000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(5000L, static_cast<long>(request.timeout.count())));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // An answer that says beforehand that it is too long is not read at all.
    if (request.whole) {
        // This works only on a declared length; an answer without one is stopped by write_body
        // instead.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &public_only);
    // A proxy would be the address connected to, and the check above would judge the proxy.
    if (public_only) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.form_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Curl does not copy these bytes, so the request must stay unchanged until the transfer
        // ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.form_body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.form_body->size()));
    }
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());

    const CURLcode rc = curl_easy_perform(h);
    // Tested before the general failure below, since a cut-off body also ends in a write error and
    // would get a less telling message. The swap releases the buffer, where clear() could keep its
    // capacity.
    if (request.whole && (body.truncated || rc == CURLE_FILESIZE_EXCEEDED)) {
        reply.error = "answer longer than " + std::to_string(request.max_bytes) + " bytes";
        std::string().swap(reply.body);
        return reply;
    }
    reply.truncated = body.truncated;
    // When the caller accepts a partial body, hitting the limit is a success: the first
    // `max_bytes` are kept and the status and headers are still read.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.truncated)) {
        reply.error = error[0] ? error.data() : curl_easy_strerror(rc);
        reply.body.clear();
        return reply;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    // The string belongs to the handle, so it is copied before the handle is cleaned up; the same
    // goes for the redirect URL.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        reply.content_type = type;
    }
    char* location = nullptr;
    // As redirects are not followed, curl reports here the absolute URL it would have gone to,
    // already resolved against the request's.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        reply.location = location;
    }
    curl_off_t retry_after = 0;
    // Curl gives seconds for both forms of the header, a count or a date, and zero when there is
    // none.
    if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
        reply.retry_after = std::chrono::seconds(retry_after);
    }
    return reply;
}

// Fields keep their order and repeated names are all sent. The pairs ("a b", "1&2") and ("c", "")
// become a%20b=1%262&c=, with a space written as %20 and not as a plus sign.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        CurlText n{curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()))};
        CurlText v{curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()))};
        if (!n.text || !v.text) continue;
        out += n.text;
        out += '=';
        out += v.text;
    }
    return out;
}

// A URL without a scheme fails to parse, since no flag lets curl guess one. The port is dropped
// and the host lower-cased, so results can be compared as plain strings.
std::optional<std::string> http_host_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u{curl_url()};
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlText scheme, host;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string s = scheme.text;
    if (s != "http" && s != "https") return std::nullopt;
    return lower_ascii(host.text);
}

std::optional<std::string> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u{curl_url()};
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlText scheme, host, port;
    // The flag fills in the scheme's default port, so an https URL yields the same origin whether
    // :443 is written out or left off.
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string out = lower_ascii(std::string(scheme.text) + "://" + host.text + ":" + port.text);
    if (!out.starts_with("http://") && !out.starts_with("https://")) return std::nullopt;
    return out;
}

// Only `url` is normalised here, so `origin` should itself come from origin_of. An absent origin
// matches nothing, not even a URL that has no origin either.
bool is_at_origin(const std::string& url, const std::optional<std::string>& origin) {
    if (!origin) return false;
    const auto at = origin_of(url);
    return at && *at == *origin;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, UrlDeleter> u{curl_url()};
    // Setting the URL a second time resolves it against the one already held: c.png against a base
    // path of /a/b.html gives /a/c.png, while an absolute reference replaces the base. The base
    // itself must be absolute.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlText out;
    if (curl_url_get(u.get(), CURLUPART_URL, &out.text, 0) != CURLUE_OK) return std::nullopt;
    return std::string(out.text);
}

}  // namespace tarnvale::service::market::upstream
