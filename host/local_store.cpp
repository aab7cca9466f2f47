#include "local_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "handles.hpp"
#include "private_file.hpp"
#include "worker_pool.hpp"

namespace tarnvale {
namespace {

using ErrorPtr = Owned<GError, g_error_free>;
template <class T>
using ObjectPtr = Owned<T, g_object_unref>;
using AttributesPtr = Owned<GHashTable, g_hash_table_unref>;
using SecretValuePtr = Owned<SecretValue, secret_value_unref>;

void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemList = Owned<GList, free_item_list>;

// The desktop's secret store (Secret Service over D-Bus) holding the session token. It counts as
// answering only when its default collection exists and is unlocked: anything else would need a
// prompt, and a prompt nobody answers would block the window.
class TokenVault {
  public:
    explicit TokenVault(std::string_view identifier)
        : schema_name_(std::string(identifier) + ".Token"),
          label_(std::string(identifier) + " session token") {
        schema_.name = schema_name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    bool connect() {
        GError* raw = nullptr;
        ObjectPtr<SecretService> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
        ErrorPtr error(raw);
        if (!service) return false;
        collection_.reset(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
        error.reset(raw);
        return answers();
    }

    bool answers() const { return collection_ && !secret_collection_get_locked(collection_.get()); }

    std::optional<std::string> lookup() const {
        auto items = find();
        for (GList* i = items.get(); i; i = i->next) {
            SecretValuePtr value(secret_item_get_secret(static_cast<SecretItem*>(i->data)));
            const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
            if (text) return std::string(text);
        }
        return std::nullopt;
    }

    bool store(const std::string& token) const {
        if (!answers()) return false;
        SecretValuePtr value(
            secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
        GError* raw = nullptr;
        ObjectPtr<SecretItem> item(
            secret_item_create_sync(collection_.get(), &schema_, attributes().get(), label_.c_str(),
                                    value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
        ErrorPtr error(raw);
        return item && !error;
    }

    void clear() const {
        auto items = find();
        for (GList* i = items.get(); i; i = i->next) {
            GError* raw = nullptr;
            secret_item_delete_sync(static_cast<SecretItem*>(i->data), nullptr, &raw);
            ErrorPtr error(raw);
        }
    }

  private:
    AttributesPtr attributes() const {
        return AttributesPtr(secret_attributes_build(&schema_, "key", kTokenKey.data(), nullptr));
    }

    ItemList find() const {
        if (!answers()) return nullptr;
        GError* raw = nullptr;
        ItemList items(secret_collection_search_sync(
            collection_.get(), &schema_, attributes().get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            &raw));
        ErrorPtr error(raw);
        return items;
    }

    std::string schema_name_;
    std::string label_;
    SecretSchema schema_{};
    ObjectPtr<SecretCollection> collection_;
};

// An advisory lock on the file beside the store, held for one write by whichever process
// writes. The store file cannot carry it itself: every write replaces it with a new file.
class WriteLock {
  public:
    static Result<WriteLock> take(const std::filesystem::path& path) {
        using Taken = Result<WriteLock>;
        WriteLock lock(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        auto failure = [&](std::string_view what) {
            return Taken::failure(std::string(what) + " " + path.string() + ": " +
                                  std::strerror(errno));
        };
        if (lock.fd_ < 0) return failure("cannot open the store's lock");
        struct stat st {};
        if (::fstat(lock.fd_, &st) != 0) return failure("cannot inspect the store's lock");
        if (!S_ISREG(st.st_mode))
            return Taken::failure("the store's lock " + path.string() + " is not a regular file");
        // Another writer holds it for the few milliseconds of one write. One that holds it far
        // longer is stopped or hung; waiting on would hold this store's writes, and its exit,
        // for good.
        auto deadline = std::chrono::steady_clock::now() + kLockWait;
        while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return failure("cannot lock");
            if (std::chrono::steady_clock::now() > deadline)
                return Taken::failure("the store is locked by another process for longer than " +
                                      std::to_string(kLockWait.count()) + " s (" + path.string() +
                                      ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return lock;
    }
    WriteLock(WriteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WriteLock& operator=(WriteLock&&) = delete;
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    // Closing the descriptor releases the lock.
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    static constexpr std::chrono::seconds kLockWait{5};
    explicit WriteLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace

struct LocalStore::Impl {
    Impl(std::filesystem::path d, std::string_view identifier)
        : dir(std::move(d)),
          file(dir / "store.json"),
          lock_file(dir / "store.json.lock"),
          vault(identifier) {}

    std::filesystem::path dir;
    std::filesystem::path file;
    std::filesystem::path lock_file;

    // A change of the page's that no write has carried yet: the value (none when removed) and the
    // number of the change that made it.
    struct Change {
        std::optional<std::string> value;
        std::uint64_t number;
    };

    // The page's copy. Held only to read or change it, never across a write, so that the page's
    // thread does not wait for the disk.
    mutable std::mutex mutex;
    StoreContents values;
    std::uint64_t changes = 0;  // made to `values` so far
    // The page's changes not yet on disk, the latest for each key but the token's. A write applies
    // them to the file as it finds it, never writing the copy whole: another process's change to
    // any other key stays.
    std::map<std::string, Change> pending;

    // Held across a write; guards the file, the vault and where the token lives.
    std::mutex write_mutex;
    TokenVault vault;
    // The token as the file is to hold it: none while it lives in the vault. Kept apart from the
    // copy, which may already hold a newer token on its way to the vault that must not reach the
    // file first.
    std::optional<std::string> token_in_file;
    bool token_moved = false;  // token_in_file changed since the last write
    // How many changes the file on disk holds. A change that a later write already carried needs
    // no write of its own: a burst of changes costs one write, not one each.
    std::uint64_t changes_on_disk = 0;

    // Last, so that it drains its queue while everything above is still there.
    WorkerPool writer{1};

    void load();
    std::uint64_t apply(const std::string& key, const std::optional<std::string>& value);
    Status persist(const std::string& key, const std::optional<std::string>& value,
                   std::uint64_t change);
    Status write_file();
    Status set_aside();
    void queue(const std::string& key, std::optional<std::string> value, Persisted persisted);
    void post_persist(const std::string& key, std::optional<std::string> value,
                      std::uint64_t change, Persisted persisted);
    Result<std::uint64_t> edit(const std::string& key, std::size_t length,
                               const std::vector<TextEdit>& edits, std::string& edited);
};

void LocalStore::Impl::load() {
    std::optional<std::string> unusable;
    if (auto text = read_regular_file(file)) {
        if (auto parsed = parse_store(text.value()))
            values = std::move(*parsed);
        else
            unusable = file.string() + " is not a JSON object of texts";
    } else if (text.error().kind != ReadError::Kind::missing) {
        unusable = std::move(text.error().message);
    }
    if (unusable) {
        // Whatever is there stays as it is until the first change moves it aside. Starting
        // without it loses nothing; saying so is the only way the user learns where it went.
        std::fprintf(stderr,
                     "cannot use the local store: %s; starting with an empty store, the file is "
                     "kept as %s.broken-<seconds> at the first change\n",
                     unusable->c_str(), file.c_str());
    }

    auto in_file = values.find(std::string(kTokenKey));
    if (in_file != values.end()) token_in_file = in_file->second;
    if (!vault.connect()) return;
    if (token_in_file) {
        // A token in the file was written while no secret store answered; it is the newer one.
        if (vault.store(*token_in_file)) {
            token_in_file.reset();
            token_moved = true;
            // On the writer, so that start-up never waits for another process's lock.
            writer.post([this] {
                std::lock_guard lock(write_mutex);
                write_file();
            });
        }
    } else if (auto stored = vault.lookup()) {
        values[std::string(kTokenKey)] = *stored;
    }
}

Status LocalStore::Impl::set_aside() {
    std::filesystem::path aside =
        file.string() + ".broken-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    if (std::rename(file.c_str(), aside.c_str()) != 0 && errno != ENOENT)
        return Status::failure("cannot keep the broken store file aside: " +
                               std::string(std::strerror(errno)));
    return success();
}

Status LocalStore::Impl::write_file() {
    // Under the lock from reading the file to replacing it, so that no other writer's change
    // falls between the two.
    Result<WriteLock> lock = WriteLock::take(lock_file);
    if (!lock) return Status::failure(lock.error());

    // The file as it is now, which another process may have changed since this one last looked.
    // One that cannot be used is kept aside, and this process's copy stands in for it.
    StoreContents base;
    bool base_on_disk = true;
    if (auto text = read_regular_file(file)) {
        if (auto parsed = parse_store(text.value()))
            base = std::move(*parsed);
        else
            base_on_disk = false;
    } else if (text.error().kind == ReadError::Kind::failed) {
        return Status::failure(text.error().message);
    } else if (text.error().kind == ReadError::Kind::unusable) {
        base_on_disk = false;
    }
    if (!base_on_disk) {
        if (Status aside = set_aside(); !aside) return aside;
    }

    // The page's changes as they are now: they may already hold changes still queued behind this
    // write, which only brings the file closer to what it will be.
    std::map<std::string, Change> carried;
    std::uint64_t carried_changes = 0;
    {
        std::lock_guard lock_copy(mutex);
        carried_changes = changes;
        if (base_on_disk)
            carried = pending;
        else
            base = values;
    }
    for (const auto& [key, change] : carried) {
        if (change.value)
            base[key] = *change.value;
        else
            base.erase(key);
    }
    // The token key follows this process only where this process moved the token; otherwise it is
    // another process's as much as any other key.
    const std::string token_key(kTokenKey);
    if (!base_on_disk || token_moved) {
        if (token_in_file)
            base[token_key] = *token_in_file;
        else
            base.erase(token_key);
    }

    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, value] : base) document[key] = value;
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A larger file would be refused when the store is next opened.
    if (text.size() > kFileSizeLimit)
        return Status::failure("the store would grow past " + std::to_string(kFileSizeLimit >> 20) +
                               " MiB");
    Status written = replace_file_atomically(file, text);
    if (!written) return written;
    changes_on_disk = carried_changes;
    token_moved = false;

    // The copy takes in what other processes wrote, over every change of its own that is still
    // to be written.
    std::lock_guard lock_copy(mutex);
    std::erase_if(pending,
                  [&](const auto& entry) { return entry.second.number <= carried_changes; });
    StoreContents fresh = std::move(base);
    fresh.erase(token_key);
    if (auto token = values.find(token_key); token != values.end()) fresh.insert(*token);
    for (const auto& [key, change] : pending) {
        if (change.value)
            fresh[key] = *change.value;
        else
            fresh.erase(key);
    }
    values = std::move(fresh);
    return written;
}

std::uint64_t LocalStore::Impl::apply(const std::string& key,
                                      const std::optional<std::string>& value) {
    std::lock_guard lock(mutex);
    if (value)
        values[key] = *value;
    else
        values.erase(key);
    ++changes;
    if (key != kTokenKey) pending[key] = Change{value, changes};
    return changes;
}

Status LocalStore::Impl::persist(const std::string& key, const std::optional<std::string>& value,
                                 std::uint64_t change) {
    std::lock_guard lock(write_mutex);
    if (key != kTokenKey && changes_on_disk >= change) return success();
    if (key == kTokenKey) {
        if (value && !vault.store(*value))
            token_in_file = value;
        else
            token_in_file.reset();
        token_moved = true;
        if (!value && vault.answers()) vault.clear();
    }
    return write_file();
}

void LocalStore::Impl::queue(const std::string& key, std::optional<std::string> value,
                             Persisted persisted) {
    std::uint64_t change = apply(key, value);
    post_persist(key, std::move(value), change, std::move(persisted));
}

namespace {

// The UTF-16 length of the UTF-8 sequence that `lead` starts: 2 for the four-byte sequences, whose
// code points need a surrogate pair; 0 for a continuation byte.
std::size_t utf16_units(unsigned char lead) {
    if ((lead & 0xC0) == 0x80) return 0;
    return lead >= 0xF0 ? 2 : 1;
}

}  // namespace

Result<std::uint64_t> LocalStore::Impl::edit(const std::string& key, std::size_t length,
                                             const std::vector<TextEdit>& edits,
                                             std::string& edited) {
    using Failure = Result<std::uint64_t>;
    if (key == kTokenKey) return Failure::failure("the token is only ever set whole");
    std::lock_guard lock(mutex);
    auto found = values.find(key);
    if (found == values.end()) return Failure::failure("nothing stored under " + key);
    const std::string& value = found->second;
    edited.clear();
    edited.reserve(value.size());
    // One walk over the value, counting UTF-16 code units to each edit's place.
    std::size_t byte = 0;
    std::size_t unit = 0;
    auto advance_to = [&](std::size_t target) {
        std::size_t from = byte;
        while (byte < value.size() && unit < target) {
            unit += utf16_units(static_cast<unsigned char>(value[byte++]));
            while (byte < value.size() && utf16_units(static_cast<unsigned char>(value[byte])) == 0)
                ++byte;
        }
        edited.append(value, from, byte - from);
        return unit == target;
    };
    for (const TextEdit& change : edits) {
        if (!advance_to(change.at) ||
            value.compare(byte, change.removed.size(), change.removed) != 0)
            return Failure::failure("the stored text under " + key + " is not the page's");
        edited += change.inserted;
        byte += change.removed.size();
        for (char c : change.removed) unit += utf16_units(static_cast<unsigned char>(c));
    }
    advance_to(length);
    if (byte != value.size() || unit != length)
        return Failure::failure("the stored text under " + key + " is not the page's");
    found->second = edited;
    ++changes;
    pending[key] = Change{edited, changes};
    return changes;
}

void LocalStore::Impl::post_persist(const std::string& key, std::optional<std::string> value,
                                    std::uint64_t change, Persisted persisted) {
    auto job = [this, key, value = std::move(value), change, persisted = std::move(persisted)] {
        Status stored = persist(key, value, change);
        if (persisted) persisted(std::move(stored));
    };
    // Only while the store is going away; the change is then persisted right here.
    if (!writer.post(job)) job();
}

std::optional<StoreContents> parse_store(std::string_view text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    StoreContents contents;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) return std::nullopt;
        contents.emplace(key, value.get<std::string>());
    }
    return contents;
}

LocalStore::LocalStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStore::~LocalStore() = default;

Result<std::unique_ptr<LocalStore>> LocalStore::open(std::filesystem::path dir,
                                                     std::string_view identifier) {
    if (Status made = make_private_directory(dir); !made)
        return Result<std::unique_ptr<LocalStore>>::failure(made.error());
    auto impl = std::make_unique<Impl>(std::move(dir), identifier);
    // A writer killed half way leaves its temporary, as large as the store, behind for good.
    remove_stale_replacements(impl->file, process_start_time());
    impl->load();
    return std::unique_ptr<LocalStore>(new LocalStore(std::move(impl)));
}

StoreContents LocalStore::contents() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->values;
}

Status LocalStore::set(const std::string& key, const std::string& value) {
    return impl_->persist(key, value, impl_->apply(key, value));
}

Status LocalStore::remove(const std::string& key) {
    return impl_->persist(key, std::nullopt, impl_->apply(key, std::nullopt));
}

void LocalStore::queue_set(const std::string& key, const std::string& value, Persisted persisted) {
    impl_->queue(key, value, std::move(persisted));
}

void LocalStore::queue_remove(const std::string& key, Persisted persisted) {
    impl_->queue(key, std::nullopt, std::move(persisted));
}

Status LocalStore::queue_edit(const std::string& key, std::size_t length,
                              const std::vector<TextEdit>& edits, Persisted persisted) {
    std::string edited;
    Result<std::uint64_t> change = impl_->edit(key, length, edits, edited);
    if (!change) return Status::failure(change.error());
    impl_->post_persist(key, std::move(edited), change.value(), std::move(persisted));
    return success();
}

void LocalStore::flush() {
    std::promise<void> drained;
    std::future<void> done = drained.get_future();
    if (!impl_->writer.post([&drained] { drained.set_value(); })) return;
    done.wait();
}

std::filesystem::path data_directory(std::string_view identifier) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".local" / "share" / identifier;
}

}  // namespace tarnvale
