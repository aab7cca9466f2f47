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

struct SecretFree {
    void operator()(gchar* s) const { secret_password_free(s); }
};

// The desktop's secret store (Secret Service over D-Bus) holding the session token.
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

    // The token, std::nullopt when none is stored, or a failure when no secret store answers.
    Result<std::optional<std::string>> lookup() const {
        GError* raw = nullptr;
        std::unique_ptr<gchar, SecretFree> found(
            secret_password_lookup_sync(&schema_, nullptr, &raw, "key", kTokenKey.data(), nullptr));
        ErrorPtr error(raw);
        if (error) return Result<std::optional<std::string>>::failure(error->message);
        if (!found) return std::optional<std::string>();
        return std::optional<std::string>(found.get());
    }

    bool store(const std::string& token) const {
        GError* raw = nullptr;
        gboolean ok = secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT,
                                                 label_.c_str(), token.c_str(), nullptr, &raw,
                                                 "key", kTokenKey.data(), nullptr);
        ErrorPtr error(raw);
        return ok && !error;
    }

    void clear() const {
        GError* raw = nullptr;
        secret_password_clear_sync(&schema_, nullptr, &raw, "key", kTokenKey.data(), nullptr);
        ErrorPtr error(raw);
    }

  private:
    std::string schema_name_;
    std::string label_;
    SecretSchema schema_{};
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
    bool vault_answers = false;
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

    auto stored = vault.lookup();
    vault_answers = stored.ok();
    if (!vault_answers) return;
    auto in_file = values.find(std::string(kTokenKey));
    if (in_file != values.end()) {
        // A token in the file was written while no secret store answered; it is the newer one.
        if (vault.store(in_file->second)) {
            token_in_vault = true;
            write_file();
        }
    } else if (stored.value()) {
        values[std::string(kTokenKey)] = *stored.value();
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
    if (key == kTokenKey) impl_->token_in_vault = impl_->vault_answers && impl_->vault.store(value);
    return impl_->write_file();
}

Status LocalStore::remove(const std::string& key) {
    std::lock_guard lock(impl_->mutex);
    impl_->values.erase(key);
    if (key == kTokenKey && impl_->vault_answers) {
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
