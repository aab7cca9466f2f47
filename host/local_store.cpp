#include "local_store.hpp"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "private_file.hpp"

namespace tarnvale {
namespace {

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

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
            std::unique_ptr<SecretValue, ValueUnref> value(
                secret_item_get_secret(static_cast<SecretItem*>(i->data)));
            const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
            if (text) return std::string(text);
        }
        return std::nullopt;
    }

    bool store(const std::string& token) const {
        if (!answers()) return false;
        std::unique_ptr<SecretValue, ValueUnref> value(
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
    std::unique_ptr<GHashTable, HashTableUnref> attributes() const {
        return std::unique_ptr<GHashTable, HashTableUnref>(
            secret_attributes_build(&schema_, "key", kTokenKey.data(), nullptr));
    }

    std::unique_ptr<GList, ItemListFree> find() const {
        if (!answers()) return nullptr;
        GError* raw = nullptr;
        std::unique_ptr<GList, ItemListFree> items(secret_collection_search_sync(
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

// Reads a store file: an object whose members are all texts. Anything else is broken.
std::optional<StoreContents> parse_store(const std::string& text) {
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    StoreContents contents;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) return std::nullopt;
        contents.emplace(key, value.get<std::string>());
    }
    return contents;
}

}  // namespace

struct LocalStore::Impl {
    Impl(std::filesystem::path d, std::string_view identifier)
        : dir(std::move(d)), file(dir / "store.json"), vault(identifier) {}

    std::filesystem::path dir;
    std::filesystem::path file;
    TokenVault vault;
    bool token_in_vault = false;
    bool keep_aside = false;  // the file on disk is broken and must not be overwritten unseen
    StoreContents values;
    mutable std::mutex mutex;

    Status write_file();
    void load();
};

void LocalStore::Impl::load() {
    auto text = read_file(file);
    if (text) {
        auto parsed = parse_store(text.value());
        if (parsed)
            values = std::move(*parsed);
        else
            keep_aside = true;
    } else if (std::error_code ec; std::filesystem::exists(file, ec)) {
        keep_aside = true;
    }

    if (!vault.connect()) return;
    auto in_file = values.find(std::string(kTokenKey));
    if (in_file != values.end()) {
        // A token in the file was written while no secret store answered; it is the newer one.
        if (vault.store(in_file->second)) {
            token_in_vault = true;
            write_file();
        }
    } else if (auto stored = vault.lookup()) {
        values[std::string(kTokenKey)] = *stored;
        token_in_vault = true;
    }
}

Status LocalStore::Impl::write_file() {
    if (keep_aside) {
        std::filesystem::path aside =
            file.string() + ".broken-" + std::to_string(static_cast<long long>(std::time(nullptr)));
        if (std::rename(file.c_str(), aside.c_str()) != 0 && errno != ENOENT)
            return Status::failure("cannot keep the broken store file aside: " +
                                   std::string(std::strerror(errno)));
        keep_aside = false;
    }
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, value] : values) {
        if (token_in_vault && key == kTokenKey) continue;
        document[key] = value;
    }
    return replace_file_atomically(
        file, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

LocalStore::LocalStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStore::~LocalStore() = default;

Result<std::unique_ptr<LocalStore>> LocalStore::open(std::filesystem::path dir,
                                                     std::string_view identifier) {
    if (Status made = make_private_directory(dir); !made)
        return Result<std::unique_ptr<LocalStore>>::failure(made.error());
    auto impl = std::make_unique<Impl>(std::move(dir), identifier);
    impl->load();
    return std::unique_ptr<LocalStore>(new LocalStore(std::move(impl)));
}

StoreContents LocalStore::contents() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->values;
}

Status LocalStore::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(impl_->mutex);
    impl_->values[key] = value;
    if (key == kTokenKey) impl_->token_in_vault = impl_->vault.store(value);
    return impl_->write_file();
}

Status LocalStore::remove(const std::string& key) {
    std::lock_guard lock(impl_->mutex);
    impl_->values.erase(key);
    if (key == kTokenKey && impl_->vault.answers()) {
        impl_->vault.clear();
        impl_->token_in_vault = false;
    }
    return impl_->write_file();
}

std::filesystem::path data_directory(std::string_view identifier) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".local" / "share" / identifier;
}

}  // namespace tarnvale
