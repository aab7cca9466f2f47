// The AppImage runtime: the ELF program at the head of the AppImage. The squashfs image of the
// AppDir follows this program in the same file; the runtime mounts it read-only through FUSE and
// runs its AppRun, or, where FUSE is missing, extracts it and runs it from the copy.
// clang-format off
extern "C" {
#include <squashfuse.h>  // first: its config.h sets the FUSE API version that ll.h needs
#include <ll.h>
}
// clang-format on

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Returned when the runtime cannot get the program running, matching the status shells give for a
// command they cannot find.
constexpr int kRunFailed = 127;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

void complain(const std::string& text) { std::fprintf(stderr, "AppImage: %s\n", text.c_str()); }

// Reads errno at the time of the call, so it must come right after the failure, before another
// call can change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A short read, as at the end of the file, counts as failure just like an error. pread() leaves
// the descriptor's own position alone.
bool read_exactly(int fd, void* buffer, size_t size, off_t offset) {
    return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The image starts where this program's ELF file ends: after the last of its program segments and
// its section header table, which the linker writes last.
std::optional<off_t> image_offset(int fd) {
    Elf64_Ehdr header;
    // Only 64-bit files pass, because the header structures read here have the 64-bit layout.
    if (!read_exactly(fd, &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return std::nullopt;
    }
    // A table at 100000 with 30 headers of 64 bytes ends at 100000 + 1920 = 101920. The loop
    // raises this only if a segment reaches further: one that ends at 98000 leaves it unchanged.
    // Without a section table both offset and count are 0, and the segments alone decide.
    off_t end = static_cast<off_t>(header.e_shoff + header.e_shnum * header.e_shentsize);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!read_exactly(fd, &segment, sizeof segment,
                          static_cast<off_t>(header.e_phoff + i * header.e_phentsize))) {
            return std::nullopt;
        }
        end = std::max(end, static_cast<off_t>(segment.p_offset + segment.p_filesz));
    }
    // "hsqs" is how a little-endian squashfs image begins. The check confirms the computed end,
    // and it also fails when nothing follows the program, since the four bytes cannot be read.
    char magic[4];
    if (!read_exactly(fd, magic, sizeof magic, end) || std::memcmp(magic, "hsqs", 4) != 0) {
        return std::nullopt;
    }
    return end;
}

// The squashfs image opened for reading, for extraction.
class Image {
  public:
    // The descriptor is borrowed and must stay open while the Image is in use. open_ is set only
    // after sqfs_init() succeeds, so a failed attempt is discarded without sqfs_destroy().
    static std::optional<Image> open(int fd, off_t offset) {
        Image image;
        if (sqfs_init(&image.fs_, fd, static_cast<size_t>(offset)) != SQFS_OK) return std::nullopt;
        image.open_ = true;
        return image;
    }
    // The moved-from object is marked closed, so sqfs_destroy() runs once for the shared state.
    // Returning an Image inside the optional depends on this move.
    Image(Image&& other) noexcept : fs_(other.fs_), open_(std::exchange(other.open_, false)) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image& operator=(Image&&) = delete;
    ~Image() {
        if (open_) sqfs_destroy(&fs_);
    }
    sqfs* get() { return &fs_; }

  private:
    Image() = default;
    sqfs fs_{};
    bool open_ = false;
};

// Extraction never follows a symbolic link found on disk: every folder is entered through a
// descriptor opened relative to its parent without following links, and every entry is made
// relative to such a descriptor. A link where the image puts a file or a folder (squashfs-root
// itself, or anything inside it) is refused, since writing through it would write into another
// folder; a link where the image has a link is replaced, which follows nothing.
class Extraction {
  public:
    explicit Extraction(fs::path root) : root_(std::move(root)) {}

    // Makes the root folder and enters it. Its parents are the caller's choice and may be links.
    bool open_root() {
        std::error_code ec;
        const fs::path parent_path = root_.has_parent_path() ? root_.parent_path() : ".";
        fs::create_directories(parent_path, ec);
        FileDescriptor parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return fail(system_error("cannot open " + parent_path.string()));
        std::optional<FileDescriptor> root = enter(parent.get(), root_.filename(), root_, 0755);
        if (!root) return false;
        root_fd_ = std::move(*root);
        return true;
    }

    bool directory(const fs::path& path, mode_t mode) {
        std::optional<FileDescriptor> parent = walk(path.parent_path(), true);
        if (!parent || !enter(parent->get(), path.filename(), root_ / path, 0700)) return false;
        directories_.emplace_back(path, mode);
        return true;
    }

    bool file(sqfs* fs, sqfs_inode& inode, const fs::path& path, mode_t mode) {
        std::optional<FileDescriptor> parent = walk(path.parent_path(), true);
        if (!parent || !clear(parent->get(), path.filename(), root_ / path)) return false;
        // O_EXCL on top: a link or a second name of another file slipped in since is refused too.
        FileDescriptor out(openat(parent->get(), path.filename().c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return fail(system_error("cannot write " + (root_ / path).string()));
        std::vector<char> buffer(1 << 20);
        const auto total = static_cast<sqfs_off_t>(inode.xtra.reg.file_size);
        for (sqfs_off_t position = 0; position < total;) {
            sqfs_off_t size =
                std::min<sqfs_off_t>(static_cast<sqfs_off_t>(buffer.size()), total - position);
            if (sqfs_read_range(fs, &inode, position, &size, buffer.data()) != SQFS_OK ||
                size <= 0) {
                return fail("the image is damaged at " + path.string());
            }
            for (sqfs_off_t written = 0; written < size;) {
                ssize_t n =
                    write(out.get(), buffer.data() + written, static_cast<size_t>(size - written));
                if (n < 0) return fail(system_error("cannot write " + (root_ / path).string()));
                written += n;
            }
            position += size;
        }
        if (fchmod(out.get(), mode) != 0)
            return fail(system_error("cannot set the mode of " + (root_ / path).string()));
        return true;
    }

    bool symlink(sqfs* fs, sqfs_inode& inode, const fs::path& path) {
        std::string link(inode.xtra.symlink_size + 1, '\0');
        size_t size = link.size();
        if (sqfs_readlink(fs, &inode, link.data(), &size) != SQFS_OK)
            return fail("the image is damaged at " + path.string());
        link.resize(std::strlen(link.c_str()));
        std::optional<FileDescriptor> parent = walk(path.parent_path(), true);
        if (!parent) return false;
        const std::string name = path.filename();
        if (unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(system_error("cannot replace " + (root_ / path).string()));
        if (symlinkat(link.c_str(), parent->get(), name.c_str()) != 0)
            return fail(system_error("cannot write " + (root_ / path).string()));
        return true;
    }

    // Read-only folders get their mode last, once everything inside them is written.
    void set_directory_modes() {
        for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
            std::optional<FileDescriptor> parent = walk(it->first.parent_path(), false);
            if (!parent) continue;
            FileDescriptor dir(openat(parent->get(), it->first.filename().c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir) fchmod(dir.get(), it->second);
        }
    }

  private:
    bool fail(const std::string& text) {
        complain(text);
        return false;
    }

    bool is_link(int parent, const std::string& name) {
        struct stat st {};
        return fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }

    // The folder `name` in `parent`, made with `mode` when missing.
    std::optional<FileDescriptor> enter(int parent, const std::string& name, const fs::path& shown,
                                        mode_t mode) {
        if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
            fail(system_error("cannot create " + shown.string()));
            return std::nullopt;
        }
        FileDescriptor dir(
            openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) return dir;
        refuse_or_fail(parent, name, shown);
        return std::nullopt;
    }

    void refuse_or_fail(int parent, const std::string& name, const fs::path& shown) {
        if (is_link(parent, name))
            fail("refusing to extract through the symbolic link " + shown.string());
        else
            fail(system_error("cannot enter " + shown.string()));
    }

    // Each folder of `relative` in turn from the root, made when missing if `create`.
    std::optional<FileDescriptor> walk(const fs::path& relative, bool create) {
        std::optional<FileDescriptor> at(FileDescriptor(fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0)));
        fs::path shown = root_;
        for (const fs::path& part : relative) {
            shown /= part;
            if (create) {
                at = enter(at->get(), part, shown, 0755);
            } else {
                FileDescriptor next(openat(at->get(), part.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next) {
                    refuse_or_fail(at->get(), part, shown);
                    return std::nullopt;
                }
                at = std::move(next);
            }
            if (!at) return std::nullopt;
        }
        return at;
    }

    // Makes room for a file named `name` in `parent`: a link there is refused, a file there is
    // removed rather than written into (it may be a second name of a file elsewhere).
    bool clear(int parent, const std::string& name, const fs::path& shown) {
        if (is_link(parent, name))
            return fail("refusing to extract over the symbolic link " + shown.string());
        if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(system_error("cannot replace " + shown.string()));
        return true;
    }

    fs::path root_;
    FileDescriptor root_fd_{-1};
    std::vector<std::pair<fs::path, mode_t>> directories_;
};

// Copies the image's tree, or the entries whose paths begin with `prefix`, under `root`. Modes
// keep their permission bits only: an extracted file is never set-user-id.
bool extract(int fd, off_t offset, const fs::path& root, std::string_view prefix, bool list) {
    std::optional<Image> image = Image::open(fd, offset);
    if (!image) {
        complain("the image inside this file cannot be read");
        return false;
    }
    sqfs* filesystem = image->get();
    sqfs_traverse walk;
    if (sqfs_traverse_open(&walk, filesystem, sqfs_inode_root(filesystem)) != SQFS_OK) {
        complain("the image's root cannot be read");
        return false;
    }
    Extraction extraction(root);
    sqfs_err error = SQFS_OK;
    bool ok = extraction.open_root();
    while (ok && sqfs_traverse_next(&walk, &error)) {
        if (walk.dir_end) continue;
        const std::string_view path(walk.path);
        if (!path.starts_with(prefix)) continue;
        const fs::path relative(path);
        if (relative.empty() || relative.is_absolute() ||
            std::ranges::any_of(relative, [](const fs::path& part) { return part == ".."; })) {
            continue;
        }
        sqfs_inode inode;
        if (sqfs_inode_get(filesystem, &inode, sqfs_dentry_inode(&walk.entry)) != SQFS_OK) {
            ok = false;
            break;
        }
        const mode_t mode = inode.base.mode & 0777;
        if (list) std::printf("%s\n", (root / relative).c_str());
        switch (inode.base.mode & S_IFMT) {
            case S_IFDIR:
                ok = extraction.directory(relative, mode);
                break;
            case S_IFREG:
                ok = extraction.file(filesystem, inode, relative, mode);
                break;
            case S_IFLNK:
                ok = extraction.symlink(filesystem, inode, relative);
                break;
            default:
                break;
        }
    }
    sqfs_traverse_close(&walk);
    if (error != SQFS_OK) {
        complain("the image is damaged");
        ok = false;
    }
    extraction.set_directory_modes();
    return ok;
}

// Shared between run_app() and the signal handler; 0 means that no child is running. The handler's
// test for a positive value matters, because kill() with 0 would signal the whole process group
// and with -1 nearly every process.
pid_t running_child = 0;

void forward_signal(int signal) {
    if (running_child > 0) kill(running_child, signal);
}

// Runs the AppDir's AppRun with the caller's arguments and the variables AppImages pass on, and
// answers its exit status.
int run_app(const fs::path& appdir, const std::string& appimage, int argc, char** argv) {
    const std::string apprun = (appdir / "AppRun").string();
    // AppRun sees its own path as argument 0, and the name the caller used travels in ARGV0.
    // `apprun` must stay alive until execv(), since the vector only points into it.
    std::vector<char*> arguments{const_cast<char*>(apprun.c_str())};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);

    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Set in the runtime's own environment before the fork, so the child inherits the variables
    // and execv() passes them on.
    setenv("APPIMAGE", appimage.c_str(), 1);
    setenv("APPDIR", appdir.c_str(), 1);
    setenv("ARGV0", argv[0], 1);
    if (!ec) setenv("OWD", cwd.c_str(), 1);

    // The runtime has to outlive the program to unmount the image or delete the copy, so these
    // signals are forwarded instead of ending it. In the child, execv() puts the handled signals
    // back to their default action.
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &forward, nullptr);

    running_child = fork();
    if (running_child < 0) {
        complain(system_error("cannot start AppRun"));
        return kRunFailed;
    }
    if (running_child == 0) {
        // execv() returns only on failure. _exit() then ends the child without running exit
        // handlers or flushing stdio buffers copied from the parent.
        execv(apprun.c_str(), arguments.data());
        complain(system_error("cannot run " + apprun));
        _exit(kRunFailed);
    }
    int status = 0;
    // The handlers are installed without SA_RESTART, so a forwarded signal can interrupt the wait,
    // which then simply resumes.
    while (waitpid(running_child, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the child is reaped its number may be reused, so the handler must stop using it.
    running_child = 0;
    // Follows the shell convention: a program ended by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

fs::path temporary_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
}

std::optional<fs::path> make_temporary_directory(const std::string& prefix) {
    std::string pattern = (temporary_root() / (prefix + "XXXXXX")).string();
    // mkdtemp() replaces the six X characters in place, so `pattern` holds the real name
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        complain(system_error("cannot create a folder in " + temporary_root().string()));
        return std::nullopt;
    }
    return fs::path(pattern);
}

int extract_and_run(int fd, off_t offset, const std::string& self, int argc, char** argv) {
    std::optional<fs::path> appdir = make_temporary_directory("appimage_extracted_");
    if (!appdir) return kRunFailed;
    int status =
        extract(fd, offset, *appdir, "", false) ? run_app(*appdir, self, argc, argv) : kRunFailed;
    std::error_code ignored;
    // Entries cannot be removed from a read-only folder, so the owner's permissions are restored
    // first. The iterator descends only when it advances, after the loop body, so each folder is
    // opened up before its contents are read. Links are left out because changing permissions
    // would reach their targets.
    fs::permissions(*appdir, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(*appdir, ignored)) {
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // Runs even when extraction failed halfway. Errors in the clean-up do not alter the program's
    // status.
    fs::remove_all(*appdir, ignored);
    return status;
}

// Serves the image at `mountpoint` until the session is told to end. Runs in its own process;
// one byte on `ready` says the mount is in place, end of file that it failed.
[[noreturn]] void serve_mount(const std::string& self, off_t offset, const fs::path& mountpoint,
                              int ready) {
    sqfs_ll* image = sqfs_ll_open(self.c_str(), static_cast<size_t>(offset));
    // Exiting without writing to `ready` closes the pipe's last write end, and the waiting runtime
    // reads that as a failed mount.
    if (!image) _exit(kRunFailed);
    fuse_lowlevel_ops operations{};
    operations.getattr = sqfs_ll_op_getattr;
    operations.opendir = sqfs_ll_op_opendir;
    operations.releasedir = sqfs_ll_op_releasedir;
    operations.readdir = sqfs_ll_op_readdir;
    operations.lookup = sqfs_ll_op_lookup;
    operations.open = sqfs_ll_op_open;
    operations.create = sqfs_ll_op_create;
    operations.release = sqfs_ll_op_release;
    operations.read = sqfs_ll_op_read;
    operations.readlink = sqfs_ll_op_readlink;
    operations.listxattr = sqfs_ll_op_listxattr;
    operations.getxattr = sqfs_ll_op_getxattr;
    operations.forget = sqfs_ll_op_forget;
    operations.statfs = stfs_ll_op_statfs;

    const std::string fsname = "fsname=" + self;
    // The first entry takes the place of a program name, which FUSE's option parser expects ahead
    // of the options.
    const char* options[] = {"appimage",     "-o", "ro,nodev,nosuid", "-o",
                             fsname.c_str(), "-o", "subtype=appimage"};
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    for (const char* option : options) fuse_opt_add_arg(&args, option);
    sqfs_ll_chan channel{};
    if (sqfs_ll_mount(&channel, mountpoint.c_str(), &args, &operations, sizeof operations, image) !=
        SQFS_OK) {
        _exit(kRunFailed);
    }
    // With these handlers SIGTERM ends the session loop instead of the process, so the unmount
    // below is reached. They are installed before the ready byte, since the runtime may send
    // SIGTERM soon after it.
    fuse_set_signal_handlers(channel.session);
    const char mounted = 1;
    if (write(ready, &mounted, 1) != 1) _exit(kRunFailed);
    close(ready);
    fuse_session_loop(channel.session);
    fuse_remove_signal_handlers(channel.session);
    sqfs_ll_unmount(&channel, mountpoint.c_str());
    _exit(0);
}

int mount_and_run(const std::string& self, off_t offset, int argc, char** argv) {
    std::optional<fs::path> mountpoint = make_temporary_directory(".mount_Tarnvale_");
    if (!mountpoint) return kRunFailed;
    int ready[2];
    // O_CLOEXEC keeps both ends out of programs started from either process; a stray copy of the
    // write end would hold back the end of file that signals failure.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        complain(system_error("cannot create a pipe"));
        return kRunFailed;
    }
    const pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        // The terminal's signals are for the program; the mount ends when the runtime says so, or
        // when the runtime itself is gone.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        serve_mount(self, offset, *mountpoint, ready[1]);
    }
    // The runtime's own write end must be closed before the read. Otherwise a server that fails
    // would never produce an end of file, and the read would block forever.
    close(ready[1]);
    char mounted = 0;
    const bool is_mounted = server > 0 && read(ready[0], &mounted, 1) == 1;
    close(ready[0]);
    int status = kRunFailed;
    if (is_mounted) {
        status = run_app(*mountpoint, self, argc, argv);
        kill(server, SIGTERM);
    } else {
        complain(
            "cannot mount the image through FUSE (is fusermount3 installed?). Run it with "
            "APPIMAGE_EXTRACT_AND_RUN=1 set, or unpack it with --appimage-extract.");
    }
    // The folder stays a mount point until the server has unmounted it, so rmdir() has to wait for
    // the server to exit.
    if (server > 0) waitpid(server, nullptr, 0);
    rmdir(mountpoint->c_str());
    return status;
}

void print_help() {
    std::printf(
        "Options of the AppImage itself (everything else goes to the program):\n"
        "  --appimage-extract [PREFIX]  unpack the image, or its paths beginning with PREFIX,\n"
        "                               into ./squashfs-root\n"
        "  --appimage-offset            print where the image starts in this file\n"
        "  --appimage-help              print this text\n"
        "Without FUSE, set APPIMAGE_EXTRACT_AND_RUN=1 to run from a temporary copy.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    // The link gives the real path of this file even when it was started through a symbolic link
    // or found on PATH. The mount server reopens the file by this path, and the program receives
    // it as APPIMAGE.
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    FileDescriptor file(ec ? -1 : ::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        complain("cannot open this AppImage's own file");
        return kRunFailed;
    }
    const std::optional<off_t> offset = image_offset(file.get());
    if (!offset) {
        complain("no image follows the runtime in " + self);
        return kRunFailed;
    }

    // Only the first argument is examined; the same words further along go to the program
    // untouched.
    const std::string_view option = argc > 1 ? argv[1] : "";
    if (option == "--appimage-extract") {
        // Without a PREFIX the empty string is used, and since every path begins with it, the
        // whole image is unpacked.
        return extract(file.get(), *offset, "squashfs-root", argc > 2 ? argv[2] : "", true) ? 0 : 1;
    }
    if (option == "--appimage-offset") {
        std::printf("%lld\n", static_cast<long long>(*offset));
        return 0;
    }
    if (option == "--appimage-help") {
        print_help();
        return 0;
    }
    // The whole "--appimage-" prefix is reserved, so a mistyped option is reported here rather
    // than passed to the program.
    if (option.starts_with("--appimage-")) {
        complain("unknown option " + std::string(option) + "; see --appimage-help");
        return 2;
    }
    const char* extract_and_run_flag = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
    // Only the exact value "1" selects the temporary copy; an empty value or "true" still mounts.
    if (extract_and_run_flag && std::string_view(extract_and_run_flag) == "1") {
        return extract_and_run(file.get(), *offset, self, argc, argv);
    }
    return mount_and_run(self, *offset, argc, argv);
}
