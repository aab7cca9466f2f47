#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvale::service::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The parsed body; a discarded value when it is not JSON.
    nlohmann::json json() const;
    // The header's value, or empty when it was not sent.
    std::string header(const std::string& lower_case_name) const;
};

struct RawExchange {
    std::string text;     // everything the service sent
    bool closed = false;  // whether the service closed the connection (else the wait ran out)
};

// The path of tarnvale-service: $TARNVALE_SERVICE when set, else the one this build made.
std::string service_binary();

// A running tarnvale-service on a free loopback port. Unless `args` says otherwise it gets
// `--listen 127.0.0.1:0` and a fresh SQLite database in a temporary folder of its own; `args`
// are passed after those. The constructor returns once the service has reported its port and
// throws std::runtime_error (with the service's standard error) when it does not start.
class ServiceProcess {
  public:
    explicit ServiceProcess(std::vector<std::string> args = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:PORT
    // A folder that lives as long as this object, for databases, downloads and the like.
    const std::filesystem::path& scratch_dir() const { return scratch_; }
    // False once the process has exited (a crash included).
    bool running();
    // What the service wrote to standard error so far.
    std::string error_output() const;
    // Sends SIGTERM and waits up to `wait` for the process to end: its exit status, or absent
    // when it is still running.
    std::optional<int> terminate(std::chrono::milliseconds wait);
    // Sends SIGKILL, as a crash would end the process, and waits for it to be gone.
    void kill();

    // What the kernel counts as the process's resident memory (VmRSS), in bytes.
    std::size_t resident_bytes() const;
    // The most it has been since the start or the last reset_peak_resident (VmHWM), in bytes.
    std::size_t peak_resident_bytes() const;
    // Lets the peak start again from what is resident now.
    void reset_peak_resident() const;

    // One request over a fresh connection with libcurl. `path` starts with "/" and is sent as
    // it is (no normalisation of dot segments or escapes). `from` is the local address the
    // connection comes from: any 127.x.y.z reaches the service on loopback.
    HttpReply request(std::string_view method, std::string_view path,
                      std::optional<std::string> body = std::nullopt, const Headers& headers = {},
                      const std::string& from = "127.0.0.1") const;
    HttpReply get(std::string_view path, const Headers& headers = {}) const;
    // Sends `body` as compact JSON with "content-type: application/json".
    HttpReply post(std::string_view path, const nlohmann::json& body,
                   const Headers& headers = {}) const;
    HttpReply del(std::string_view path, const Headers& headers = {}) const;
    // A POST of `body` as JSON from the local address `from`.
    HttpReply post_from(const std::string& from, std::string_view path,
                        const nlohmann::json& body) const;

    // Writes `bytes` as they are over a fresh connection, then returns everything the service
    // sends until it closes the connection or `wait` has passed.
    std::string raw(std::string_view bytes,
                    std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
    RawExchange exchange(std::string_view bytes,
                         std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  private:
    std::filesystem::path scratch_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Finished {
    int exit_code = -1;  // -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs the service with exactly `args` until it exits (for start-up failures).
Finished run_service_to_end(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One request with libcurl over a fresh connection to any URL, from the local address `from`.
HttpReply http_request(std::string_view method, const std::string& url,
                       std::optional<std::string> body = std::nullopt, const Headers& headers = {},
                       const std::string& from = "127.0.0.1");

// The loopback stand-in for the market feed (fake_upstream.mjs, run with node from PATH), with
// its modes and counts reached over its control paths.
class FakeUpstream {
  public:
    FakeUpstream();
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    const std::string& origin() const { return origin_; }  // http://127.0.0.1:PORT
    // Its second port, where the stories' links lead: http://127.0.0.1:PORT
    const std::string& publisher() const { return publisher_; }
    // {"status", "path", "delayMs", "consent", "expireCrumb", "missing", …}; see
    // fake_upstream.mjs.
    void mode(const nlohmann::json& mode) const;
    void reset() const;
    nlohmann::json stats() const;
    // How many requests the feed received for one path (without its query).
    int requests(const std::string& path) const;

  private:
    std::filesystem::path scratch_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string origin_;
    std::string publisher_;
};

// A throw-away cluster started with scripts/cluster in a scratch folder: PostgreSQL, `instances`
// instances of this build's service and nginx in front of them on a free loopback port; `args`
// go to scripts/cluster up after those. The constructor returns once the script reports the
// cluster ready and throws std::runtime_error (with what the script printed) when it does not;
// the destructor brings the cluster down.
class Cluster {
  public:
    explicit Cluster(int instances, std::vector<std::string> args = {});
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    const std::string& origin() const { return origin_; }  // nginx: http://127.0.0.1:PORT

  private:
    std::filesystem::path scratch_;
    std::string origin_;
};

// An "Authorization: Bearer <token>" header list.
Headers bearer(const std::string& token);

}  // namespace tarnvale::service::testing
