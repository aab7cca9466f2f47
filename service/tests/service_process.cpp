/*
 * Starts real child processes for tests and talks to them over loopback. The service and the fake
 * upstream take the same path: make a scratch folder, spawn with stderr in a file there and stdout
 * on a pipe, read the line that announces the address, then send requests to it through libcurl. A
 * cluster is started and stopped by a script instead, so its object keeps a folder but no pid.
 * Where a pid is kept, a positive value means a child that still has to be stopped and reaped.
 * Destructors stop the processes first and delete the folder last.
 */
#include "service_process.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnvale::service::testing {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor when the scope ends, also when an exception leaves it, as in exchange()
// when connect fails after the socket is open. Copying is deleted because two owners would close
// the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The caller owns the folder and has to remove it. The pid and a random number in the name keep
// test processes that run side by side apart.
fs::path make_scratch_dir() {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path dir =
            fs::temp_directory_path() /
            ("tarnvale-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
        std::error_code ec;
        // create_directory returns true only when it made the folder itself, so a name that
        // already exists gives false and the loop tries another number. Errors go to `ec` instead
        // of being thrown and use up an attempt as well.
        if (fs::create_directory(dir, ec)) return dir;
    }
    throw std::runtime_error("cannot create a scratch folder");
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Matches both spellings, "--db x" and "--db=x". The "=" belongs to the prefix so that a longer
// flag such as "--dbx" is not taken for "--db".
bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
        return arg == flag || arg.starts_with(std::string(flag) + "=");
    });
}

// Starts the binary (the service's unless named; a bare name is looked up on PATH) with stdout
// on a pipe (returned) and stderr into `err_file`.
pid_t spawn(const std::vector<std::string>& args, const fs::path& err_file, int& stdout_read,
            const std::string& program = service_binary()) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into other children, where an open write end
    // would hide the end of the output from the reader. The copy that dup2 puts on standard output
    // does not carry the flag, so it survives the exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    const std::string& binary = program;
    std::vector<char*> argv;
    // argv borrows the strings' memory, so `args` and `program` must outlive the spawn call. The
    // list has to end with a null pointer.
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now, on success and failure alike: while it stayed open,
    // read_until would not see the end of file after the child exits.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + binary);
    }
    // From here the caller owns the read end and has to close it.
    stdout_read = pipe_fds[0];
    return pid;
}

// Reads from `fd` until `done` says the text so far is enough, the other end closes (then
// `closed` is set) or time is up.
std::string read_until(int fd, Clock::time_point deadline,
                       const std::function<bool(const std::string&)>& done,
                       bool* closed = nullptr) {
    std::string text;
    char buffer[4096];
    // `done` is asked before the first read, so it must cope with empty text. A predicate that
    // answers false every time means "read until the other end closes or time is up".
    while (!done(text)) {
        // The time left is worked out anew each round, so many small chunks cannot stretch the
        // deadline. Less than a millisecond truncates to 0 and ends the loop.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Zero is a timeout and a negative value an error; both leave `closed` alone, and the text
        // gathered so far is still returned.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // 0 is the end of the stream; a read error, such as a reset connection, is reported as
        // closed too.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The rest of the first line after `marker` that a starting process prints, or nothing when it
// ends or stays silent for 20 s first.
std::optional<std::string> read_listening_line(int fd, std::string_view marker) {
    const std::string out =
        read_until(fd, Clock::now() + std::chrono::seconds(20), [&](const std::string& text) {
            // The newline is looked for from the marker on, so an address that has arrived only in
            // part is not taken for a whole one.
            const size_t at = text.find(marker);
            return at != std::string::npos && text.find('\n', at) != std::string::npos;
        });
    const size_t at = out.find(marker);
    // When the marker is missing, npos carries over to `end`, so the one check below covers both a
    // missing marker and an unfinished line.
    const size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return out.substr(at + marker.size(), end - at - marker.size());
}

// Waits for the child for up to `timeout`; the exit code, or nothing while it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal gives 128 plus the signal's number, as shells report it:
        // SIGKILL, 9, becomes 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // waitpid fails for a pid that is not an unreaped child; -1 ends the wait at once instead
        // of polling until the deadline.
        if (r < 0) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    // SIGTERM lets the process shut down by itself; one that is still there after 5 s gets
    // SIGKILL, which it cannot catch. The second wait reaps it, so no zombie stays behind.
    if (!wait_for(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        wait_for(pid, std::chrono::seconds(5));
    }
}

// libcurl aborts the transfer when the callback returns anything but the number of bytes it was
// given. The data has no terminating null, so its length is passed along.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl calls this once for each header line. A line without a colon, such as "HTTP/1.1 200 OK"
// or the blank line at the end, is passed over. "Content-Type: text/plain\r\n" is stored as
// "content-type" with the value "text/plain".
size_t append_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    std::string_view line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // tolower is undefined for negative values, which a plain char can have, hence the
        // unsigned char parameter.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        // A header that is sent more than once keeps its last value.
        headers[name] = std::string(value);
    }
    return size * count;
}

// Runs scripts/cluster with `args` to its end, its standard output and error into `log`: its
// exit status, or -1 when it ran past 90 s and was stopped. The output goes to a file, not a
// pipe, because the servers the script leaves running inherit it.
int run_cluster_script(const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 copies whatever standard output is at this point, so it has to follow the addopen. Both
    // streams then share one file and one write position.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string script = TARNVALE_CLUSTER_SCRIPT;
    std::vector<char*> argv{const_cast<char*>(script.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + script);
    // The test is whether a status is there, not its value, so an exit status of 0 is returned
    // here too.
    if (const auto status = wait_for(pid, std::chrono::seconds(90))) return *status;
    stop(pid);
    return -1;
}

// As a unique_ptr deleter this frees the handle on each way out of http_request, exceptions
// included.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpReply::header(const std::string& lower_case_name) const {
    auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
}

std::string service_binary() {
    // A variable that is set but empty counts as not set.
    if (const char* path = std::getenv("TARNVALE_SERVICE"); path && *path) return path;
    return TARNVALE_SERVICE_BINARY;
}

ServiceProcess::ServiceProcess(std::vector<std::string> args) : scratch_(make_scratch_dir()) {
    std::vector<std::string> full;
    // Port 0 lets the kernel pick a free port, which is why the real one has to be read back from
    // the service's output below.
    if (!has_flag(args, "--listen")) full.insert(full.end(), {"--listen", "127.0.0.1:0"});
    if (!has_flag(args, "--db"))
        full.insert(full.end(), {"--db", "sqlite:" + (scratch_ / "service.db").string()});
    full.insert(full.end(), args.begin(), args.end());

    pid_ = spawn(full, scratch_ / "stderr.txt", stdout_fd_);
    const auto address = read_listening_line(stdout_fd_, "listening on http://");
    if (!address) {
        // The order matters: the process is stopped first so that its error output is complete,
        // and the output is read before the folder goes. All of it is done by hand because a
        // destructor does not run when its constructor throws.
        stop(pid_);
        pid_ = -1;
        const std::string err = error_output();
        ::close(stdout_fd_);
        std::error_code ec;
        fs::remove_all(scratch_, ec);
        throw std::runtime_error("tarnvale-service did not start: " + err);
    }
    // The last colon is the one before the port, also in an IPv6 address: "[::1]:8080" gives 8080.
    port_ = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) stop(pid_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

std::string ServiceProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool ServiceProcess::running() {
    if (pid_ <= 0) return false;
    // A zero wait reaps the child if it has exited. Forgetting the pid then keeps the destructor
    // from signalling a number that the kernel may have given to another process.
    if (wait_for(pid_, std::chrono::milliseconds(0))) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string ServiceProcess::error_output() const { return read_file(scratch_ / "stderr.txt"); }

std::optional<int> ServiceProcess::terminate(std::chrono::milliseconds wait) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto status = wait_for(pid_, wait);
    // When the wait ran out the pid is kept, so the destructor still stops the process. A process
    // already known to be gone also yields no value, through the check at the top.
    if (status) pid_ = -1;
    return status;
}

// The scratch folder stays until the destructor, so what the process left there can still be
// looked at or used by another one.
void ServiceProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for(pid_, std::chrono::seconds(5));
    pid_ = -1;
}

HttpReply http_request(std::string_view method, const std::string& url,
                       std::optional<std::string> body, const Headers& headers,
                       const std::string& from) {
    static std::once_flag curl_ready;
    // curl_global_init has to run before other libcurl use and is not thread-safe in every libcurl
    // build, so concurrent first requests meet at the once_flag.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw std::runtime_error("curl_easy_init failed");
    CURL* h = handle.get();
    HttpReply reply;
    const std::string verb(method);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Replaces only the method's name, so a DELETE can carry a body although POSTFIELDS by itself
    // would make the request a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The "host!" prefix makes libcurl read the rest as a host name or address and not as the name
    // of a network interface.
    const std::string source = "host!" + from;
    curl_easy_setopt(h, CURLOPT_INTERFACE, source.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
    if (verb == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // An empty string is still a body, of length 0, unlike nullopt. libcurl does not copy
    // POSTFIELDS, so `body` has to live until curl_easy_perform returns; the explicit size lets it
    // contain null bytes.
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    }
    // Without this curl waits for "100 Continue" before larger bodies, which the service never
    // sends; tests want the plain exchange.
    std::unique_ptr<curl_slist, SlistDeleter> list(curl_slist_append(nullptr, "Expect:"));
    for (const auto& [name, value] : headers) {
        // Appending to a non-empty list returns the same head. Without release(), reset() would
        // free the very list it is about to keep.
        list.reset(curl_slist_append(list.release(), (name + ": " + value).c_str()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    const CURLcode rc = curl_easy_perform(h);
    // Only a failed transfer throws. A 404 or 500 is a reply like any other, and redirects are
    // returned, not followed.
    if (rc != CURLE_OK) {
        throw std::runtime_error(verb + " " + url + ": " + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

HttpReply ServiceProcess::request(std::string_view method, std::string_view path,
                                  std::optional<std::string> body, const Headers& headers,
                                  const std::string& from) const {
    return http_request(method, base_url() + std::string(path), std::move(body), headers, from);
}

namespace {

std::size_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // `field` includes the colon. stoul skips the blanks and stops at the unit: "VmRSS:
        // 12345 kB" gives 12345 * 1024 = 12641280 bytes.
        if (line.starts_with(field)) return std::stoul(line.substr(field.size())) * 1024;
    }
    // Also reached when the status file cannot be opened, as after the process has been reaped.
    throw std::runtime_error("no " + field + " for the service's process");
}

}  // namespace

std::size_t ServiceProcess::resident_bytes() const { return status_bytes(pid_, "VmRSS:"); }

std::size_t ServiceProcess::peak_resident_bytes() const { return status_bytes(pid_, "VmHWM:"); }

void ServiceProcess::reset_peak_resident() const {
    // The temporary stream is flushed and closed at the end of the statement, so the kernel has
    // taken the write before the caller measures again.
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

HttpReply ServiceProcess::post_from(const std::string& from, std::string_view path,
                                    const nlohmann::json& body) const {
    return request("POST", path, body.dump(), {{"content-type", "application/json"}}, from);
}

HttpReply ServiceProcess::get(std::string_view path, const Headers& headers) const {
    return request("GET", path, std::nullopt, headers);
}

HttpReply ServiceProcess::post(std::string_view path, const nlohmann::json& body,
                               const Headers& headers) const {
    Headers all = headers;
    all.emplace_back("content-type", "application/json");
    return request("POST", path, body.dump(), all);
}

HttpReply ServiceProcess::del(std::string_view path, const Headers& headers) const {
    return request("DELETE", path, std::nullopt, headers);
}

std::string ServiceProcess::raw(std::string_view bytes, std::chrono::milliseconds wait) const {
    return exchange(bytes, wait).text;
}

RawExchange ServiceProcess::exchange(std::string_view bytes, std::chrono::milliseconds wait) const {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot connect to the service");
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(sock.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the service may close early on purpose; read what it said
        sent += static_cast<size_t>(n);
    }
    RawExchange result;
    // `wait` starts now, after the sending. The socket's write side is left open, so the service
    // does not see an end of input from here while it answers.
    result.text = read_until(
        sock.fd, Clock::now() + wait, [](const std::string&) { return false; }, &result.closed);
    return result;
}

Finished run_service_to_end(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) {
    const fs::path dir = make_scratch_dir();
    int out_fd = -1;
    const pid_t pid = spawn(args, dir / "stderr.txt", out_fd);
    Finished finished;
    // Output is drained before the wait, since a child that fills the pipe would block and not
    // exit. `timeout` applies to both steps in turn, so the default of 10 s can add up to about 20
    // s before stop().
    finished.out =
        read_until(out_fd, Clock::now() + timeout, [](const std::string&) { return false; });
    ::close(out_fd);
    if (auto code = wait_for(pid, timeout)) {
        finished.exit_code = *code;
    } else {
        stop(pid);
    }
    finished.err = read_file(dir / "stderr.txt");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return finished;
}

FakeUpstream::FakeUpstream() : scratch_(make_scratch_dir()) {
    // Here node is the program and the script's path its first argument.
    pid_ = spawn({TARNVALE_FAKE_UPSTREAM}, scratch_ / "stderr.txt", stdout_fd_, "node");
    auto origin = read_listening_line(stdout_fd_, "listening on ");
    if (!origin) {
        stop(pid_);
        pid_ = -1;
        throw std::runtime_error("the fake upstream did not start: " +
                                 read_file(scratch_ / "stderr.txt"));
    }
    origin_ = std::move(*origin);
    // stats() sends its request to origin_, so origin_ must be set first.
    publisher_ = stats().value("publisher", "");
}

FakeUpstream::~FakeUpstream() {
    if (pid_ > 0) stop(pid_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

void FakeUpstream::mode(const nlohmann::json& mode) const {
    http_request("POST", origin_ + "/__fake/mode", mode.dump(), {});
}

// The empty string, not nullopt, makes this a POST with a body of length 0.
void FakeUpstream::reset() const { http_request("POST", origin_ + "/__fake/reset", "", {}); }

nlohmann::json FakeUpstream::stats() const {
    return http_request("GET", origin_ + "/__fake/stats", std::nullopt, {}).json();
}

int FakeUpstream::requests(const std::string& path) const {
    // A path without a count gives 0. The counts are fetched anew on each call.
    return stats()["requests"].value(path, 0);
}

Cluster::Cluster(int instances, std::vector<std::string> args) : scratch_(make_scratch_dir()) {
    ::setenv("TARNVALE_SERVICE", service_binary().c_str(), 1);
    // Port 0: the script picks a free one for nginx and names it.
    std::vector<std::string> full{"up", "--instances", std::to_string(instances),      "--port",
                                  "0",  "--dir",       (scratch_ / "cluster").string()};
    full.insert(full.end(), args.begin(), args.end());
    const int status = run_cluster_script(full, scratch_ / "up.txt");
    const std::string out = read_file(scratch_ / "up.txt");
    const std::string marker = "cluster ready on ";
    const size_t at = out.find(marker);
    // Exit status 0 and the ready line are both required. A failed "up" may have left some servers
    // running, so "down" runs before the folder is deleted.
    if (status != 0 || at == std::string::npos) {
        run_cluster_script({"down", "--dir", (scratch_ / "cluster").string()},
                           scratch_ / "down.txt");
        std::error_code ec;
        fs::remove_all(scratch_, ec);
        throw std::runtime_error("scripts/cluster up failed (" + std::to_string(status) + "):\n" +
                                 out);
    }
    // The address ends at the first blank or line end. If neither follows, `end` is npos and
    // substr takes the rest of the text.
    const size_t end = out.find_first_of(" \r\n", at + marker.size());
    origin_ = out.substr(at + marker.size(), end - at - marker.size());
}

Cluster::~Cluster() {
    // "down" is given the same --dir as "up", so it has to run before that folder is removed.
    run_cluster_script({"down", "--dir", (scratch_ / "cluster").string()}, scratch_ / "down.txt");
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

}  // namespace tarnvale::service::testing
