#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnvale {
namespace {

std::string system_error(std::string_view what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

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
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Status::failure(
            system_error("cannot create directory", built, err == EEXIST ? ENOTDIR : err));
    }
    return success();
}

Status replace_file_atomically(const std::filesystem::path& file, std::string_view contents,
                               const std::function<bool()>& still_wanted) {
    std::filesystem::path dir = file.parent_path();
    std::string temp = (file.string() + ".XXXXXX");
    FileDescriptor fd(::mkstemp(temp.data()));
    if (fd.get() < 0) return Status::failure(system_error("cannot create", temp, errno));
    auto abandon = [&](std::string_view what) {
        int err = errno;
        ::unlink(temp.c_str());
        return Status::failure(system_error(what, temp, err));
    };
    if (!write_all(fd.get(), contents)) return abandon("cannot write");
    if (still_wanted && !still_wanted()) {
        ::unlink(temp.c_str());
        return success();
    }
    if (::fsync(fd.get()) != 0) return abandon("cannot flush");
    if (::close(fd.release()) != 0) return abandon("cannot close");
    if (::rename(temp.c_str(), file.c_str()) != 0) return abandon("cannot rename");
    FileDescriptor dir_fd(
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0)
        return Status::failure(system_error("cannot flush directory", dir, errno));
    return success();
}

Result<std::string> read_file(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Result<std::string>::failure(system_error("cannot open", file, errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Result<std::string>::failure(system_error("cannot read", file, errno));
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace tarnvale
