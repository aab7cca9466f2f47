/*
 * Creates private folders, replaces files in one step, clears away leftovers of broken-off
 * replacements and reads regular files up to a size limit. System calls are reported as a status
 * or result with the path and the system's reason, and descriptors are closed by a small owning
 * class on early returns. The replacement writes a temporary beside its target; the cleanup
 * recognises such names and compares their age with a given time, for which the process start
 * time, itself read through read_file, is suited.
 */
#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace tarnvale {
namespace {

// Takes the error number as an argument because calls made while building the message could change
// errno.
std::string system_error(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// Owns one descriptor, with a negative number meaning none. Copying is barred because a second
// close could hit a number the system has since given to another file.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the other
// 6. On false, errno still holds the reason, which the caller reports.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Status make_private_directory(const std::filesystem::path& dir) {
    auto refuse_link = [&] {
        return Status::failure("the folder " + dir.string() +
                               " is a symbolic link; refusing to write through it");
    };
    // lstat looks at the link itself where stat would follow it. This runs before any folder is
    // made.
    if (struct stat link{}; ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return refuse_link();
    std::filesystem::path built;
    // Builds the path part by part: "/a/b" tries "/", "/a" and "/a/b". Those that exist give
    // EEXIST and pass if they are folders; stat follows links, so a linked parent is accepted.
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // EEXIST here means that something other than a folder is in the way, so it is reported as
        // "not a directory".
        return Status::failure(
            system_error("cannot create directory", built, err == EEXIST ? ENOTDIR : err));
    }
    // Through a descriptor that cannot be a link, so that a link swapped in after the check
    // above is refused too. Only the folder asked for is ours to tighten: its parents (~/.cache)
    // belong to everyone.
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // With O_DIRECTORY and O_NOFOLLOW together Linux may report a link as ENOTDIR rather than
        // ELOOP.
        if (errno == ELOOP || errno == ENOTDIR) return refuse_link();
        return Status::failure(system_error("cannot open directory", dir, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Status::failure(system_error("cannot inspect directory", dir, errno));
    // 077 covers the group and other bits: 0755 leaves 055 and is tightened, while 0700 leaves 0
    // and is not touched.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return Status::failure(system_error("cannot make private", dir, errno));
    return success();
}

std::size_t remove_stale_replacements(const std::filesystem::path& file,
                                      std::filesystem::file_time_type older_than) {
    constexpr std::size_t kRandomPart = 6;  // the XXXXXX of mkstemp
    std::string prefix = file.filename().string() + ".";
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        std::string name = entry.path().filename().string();
        // For "a.json" the prefix "a.json." has 7 characters, so only names of 13 that begin with
        // it go on.
        if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c); }))
            continue;
        std::error_code entry_ec;
        // is_regular_file follows links, so a link to a regular file has to be excluded
        // separately.
        if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
        auto changed = std::filesystem::last_write_time(entry.path(), entry_ec);
        // A file changed exactly at older_than is kept, as is one whose time cannot be read.
        if (entry_ec || changed >= older_than) continue;
        if (std::filesystem::remove(entry.path(), entry_ec)) ++removed;
    }
    return removed;
}

std::filesystem::file_time_type process_start_time() {
    using namespace std::chrono;
    // /proc gives the start in clock ticks since boot; the boot moment on the wall clock follows
    // from the boot-time clock read now.
    auto stat = read_file("/proc/self/stat");
    // Zero stays if the file cannot be read or parsed. The result is then about the boot time,
    // which errs towards an early start and so towards keeping files.
    long long ticks = 0;
    if (stat) {
        std::string_view text = stat.value();
        // The command name may itself hold spaces and parentheses, so counting begins at the last
        // ")". Twenty steps from there, for fields 3 to 22, end on the space before the start
        // time.
        std::size_t field_start = text.rfind(')');
        // The fields after the parenthesised command name start at the third; the start time is
        // the twenty-second.
        for (int field = 2; field < 22 && field_start != std::string_view::npos; ++field)
            field_start = text.find(' ', field_start + 1);
        if (field_start != std::string_view::npos)
            ticks = std::atoll(std::string(text.substr(field_start + 1, 24)).c_str());
    }
    timespec boot_now{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot_now);
    auto since_boot = seconds(boot_now.tv_sec) + nanoseconds(boot_now.tv_nsec);
    auto started_after_boot = duration_cast<nanoseconds>(
        duration<double>(static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK))));
    // The start is counted in whole ticks and file times come from a coarse clock that may lag by
    // a tick or so: the margin keeps a file written just after the start from reading as older.
    constexpr milliseconds kMargin{50};
    // With 100 ticks a second, 100000 ticks are 1000 s after boot; if 1600 s have passed since
    // boot, the start is put 600.05 s ago.
    auto started = system_clock::now() -
                   duration_cast<system_clock::duration>(since_boot - started_after_boot + kMargin);
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with file times.
    return file_clock::from_sys(started);
}

Status replace_file_atomically(const std::filesystem::path& file, std::string_view contents,
                               const std::function<bool()>& still_wanted) {
    std::filesystem::path dir = file.parent_path();
    // The same folder keeps the temporary on the target's file system, as rename requires. mkstemp
    // fills in the X's, so temp holds the real name afterwards.
    std::string temp = (file.string() + ".XXXXXX");
    FileDescriptor fd(::mkstemp(temp.data()));
    if (fd.get() < 0) return Status::failure(system_error("cannot create", temp, errno));
    auto abandon = [&](std::string_view what) {
        // errno is saved first because unlink may overwrite it.
        int err = errno;
        ::unlink(temp.c_str());
        return Status::failure(system_error(what, temp, err));
    };
    if (!write_all(fd.get(), contents)) return abandon("cannot write");
    // Asked once, after the write and before the slow flush; a change of mind after this point no
    // longer stops the rename.
    if (still_wanted && !still_wanted()) {
        ::unlink(temp.c_str());
        return success();
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // incomplete data.
    if (::fsync(fd.get()) != 0) return abandon("cannot flush");
    // Released first so that the destructor does not close the number again, even when close
    // reports an error.
    if (::close(fd.release()) != 0) return abandon("cannot close");
    if (::rename(temp.c_str(), file.c_str()) != 0) return abandon("cannot rename");
    FileDescriptor dir_fd(
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has already happened here: a failure means that the new file is in place but may
    // not survive a crash.
    if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0)
        return Status::failure(system_error("cannot flush directory", dir, errno));
    return success();
}

Result<std::string, ReadError> read_regular_file(const std::filesystem::path& file,
                                                 std::size_t limit) {
    using Read = Result<std::string, ReadError>;
    auto failure = [&](std::string what, int err) {
        // Errors not listed below, such as a refused permission, count as unusable; only a
        // shortage or a disk error is marked as worth another try.
        ReadError::Kind kind = ReadError::Kind::unusable;
        if (err == ENOENT)
            kind = ReadError::Kind::missing;
        else if (err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO)
            kind = ReadError::Kind::failed;
        return Read::failure({kind, system_error(what, file, err)});
    };
    auto unusable = [&](std::string why) {
        return Read::failure({ReadError::Kind::unusable, file.string() + " " + why});
    };
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return failure("cannot open", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure("cannot inspect", errno);
    if (!S_ISREG(st.st_mode)) {
        std::string_view kind = S_ISDIR(st.st_mode)    ? "a folder"
                                : S_ISFIFO(st.st_mode) ? "a FIFO"
                                : S_ISCHR(st.st_mode)  ? "a character device"
                                : S_ISBLK(st.st_mode)  ? "a block device"
                                : S_ISSOCK(st.st_mode) ? "a socket"
                                                       : "not a file";
        return unusable("is not a regular file but " + std::string(kind));
    }
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // A limit of 64 << 20 reads as "64 MiB", and one of 1500 as "1500 bytes".
    const std::string too_large =
        "is larger than " + (limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                               : std::to_string(limit) + " bytes");
    // An early refusal only: files under /proc report size 0, so the loop below counts what it
    // really reads.
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return unusable(too_large);
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("cannot read", errno);
        }
        if (n == 0) return out;
        // Checked before appending, so out never exceeds the limit; a file of exactly that size
        // passes.
        if (out.size() + static_cast<std::size_t>(n) > limit) return unusable(too_large);
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_file(const std::filesystem::path& file) {
    auto text = read_regular_file(file);
    // The error's kind is dropped here, so callers that must tell a missing file from a failed
    // read need read_regular_file.
    if (!text) return Result<std::string>::failure(std::move(text.error().message));
    return std::move(text.value());
}

}  // namespace tarnvale
