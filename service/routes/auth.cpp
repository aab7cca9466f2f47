/*
 * Serves registration, sign-in and the signed-in user's own record, and gives the other routes
 * authenticate() and storage_failure(). The handlers work through std::variant results that hold
 * either a value or a finished ApiResponse, and return the first reply they meet. Registration and
 * sign-in both end in issue_token(); the client later sends that token back as its bearer token,
 * and authenticate() finds the session by the token's digest.
 */
#include <chrono>
#include <iostream>

#include "routes/routes.hpp"
#include "text.hpp"
#include "validation.hpp"

namespace tarnvale::service {
namespace {

// Builds the user as clients see it: the password hash stays out, and name is left out rather than
// sent as null.
nlohmann::json user_json(const db::User& user) {
    nlohmann::json out{{"id", user.id}, {"email", user.email}};
    if (user.name) out["name"] = *user.name;
    return out;
}

std::string account_key(std::string_view email) {
    return lower_ascii(trim_ascii_whitespace(email));
}

// Opens a session for the user and builds the AuthReply.
ApiResponse issue_token(db::Database& db, const db::User& user, int status) {
    // The database gets the digest alone; the token itself leaves in this reply and cannot be read
    // back later. The expiry is an epoch second, so token_lifetime has to count seconds.
    const std::string token = auth::new_token();
    const std::int64_t now = epoch_seconds_now();
    const auto s = db.create_session(user.id, auth::token_digest(token), now,
                                     now + auth::token_lifetime.count());
    if (!s) return storage_failure(s.error());
    return json_reply({{"token", token}, {"user", user_json(user)}}, status);
}

struct Credentials {
    std::string email;
    std::string password;
};

// Expects a JSON object, which parse_json_object() is there to ensure. A null field is treated as
// a missing one, and both fields are checked for type before get<std::string>(), which would throw
// on anything else.
std::variant<Credentials, ApiResponse> read_credentials(const nlohmann::json& body) {
    auto email = body.find("email");
    auto password = body.find("password");
    if (email == body.end() || email->is_null()) return error_reply(400, "email is required");
    if (!email->is_string()) return error_reply(400, "email must be a string");
    if (password == body.end() || password->is_null()) {
        return error_reply(400, "password is required");
    }
    if (!password->is_string()) return error_reply(400, "password must be a string");
    // The password is passed on exactly as typed, since trimming it here would change what is
    // hashed and compared.
    return Credentials{account_key(email->get<std::string>()), password->get<std::string>()};
}

ApiResponse register_account(const ApiRequest& request, Accounts& accounts) {
    auto parsed = parse_json_object(request.body);
    if (auto* reply = std::get_if<ApiResponse>(&parsed)) return *reply;
    const auto& body = std::get<nlohmann::json>(parsed);
    auto credentials = read_credentials(body);
    if (auto* reply = std::get_if<ApiResponse>(&credentials)) return *reply;
    // These names refer into credentials, which therefore has to stay alive to the end of the
    // function.
    auto& [email, password] = std::get<Credentials>(credentials);
    auto name_field = optional_text_field(body, "name");
    if (auto* reply = std::get_if<ApiResponse>(&name_field)) return *reply;

    if (!is_valid_email(email)) return error_reply(400, "Enter a valid e-mail address");
    if (utf16_length(password) < min_password_length) {
        return error_reply(400, "Password must be at least 8 characters");
    }
    std::optional<std::string> name;
    // A name of nothing but whitespace counts as no name. The length and character checks below
    // apply to the trimmed text, so surrounding spaces do not use up the limit.
    if (const auto& given = std::get<std::optional<std::string>>(name_field)) {
        if (const auto trimmed = trim_ascii_whitespace(*given); !trimmed.empty()) {
            name = std::string(trimmed);
        }
    }
    if (name && character_count(*name) > max_name_length) {
        return error_reply(400, "Name must be at most 100 characters");
    }
    if (name && !is_storable_text(*name)) {
        return error_reply(400, "Name must not contain control characters");
    }

    // Hashing is costly by design, so it comes after the checks that can refuse the request
    // cheaply.
    auto hash = auth::hash_password(password);
    if (!hash) return error_reply(503, "The service is busy; try again");
    auto created = accounts.db.create_user(email, name, hash.value(), epoch_seconds_now());
    if (!created) return storage_failure(created.error());
    // Two layers: an error above means the store failed, while an empty value here means the
    // address is taken. The insert itself decides this, so there is no separate lookup that a
    // simultaneous registration could slip past.
    if (!created.value()) {
        return error_reply(409, "An account with this e-mail address already exists");
    }
    return issue_token(accounts.db, *created.value(), 201);
}

ApiResponse sign_in(const ApiRequest& request, Accounts& accounts) {
    auto parsed = parse_json_object(request.body);
    if (auto* reply = std::get_if<ApiResponse>(&parsed)) return *reply;
    auto credentials = read_credentials(std::get<nlohmann::json>(parsed));
    if (auto* reply = std::get_if<ApiResponse>(&credentials)) return *reply;
    const auto& [email, password] = std::get<Credentials>(credentials);

    // The throttle is asked before the database and the password check, so a held-back attempt
    // costs neither. A wait above zero refuses the attempt, and the same number of seconds goes
    // into the message and Retry-After.
    const auto now = auth::SignInThrottle::Clock::now();
    if (const auto wait = accounts.throttle.admit(email, now); wait.count() > 0) {
        ApiResponse reply = error_reply(
            429, "Too many failed sign-ins. Try again in " + std::to_string(wait.count()) + " s.");
        reply.headers.emplace_back("Retry-After", std::to_string(wait.count()));
        return reply;
    }
    auto user = accounts.db.find_user_by_email(email);
    if (!user) return storage_failure(user.error());
    if (!user.value() || !auth::verify_password(user.value()->password_hash, password)) {
        return error_reply(401, "Invalid e-mail address or password");
    }
    // Reached on a correct password alone; a failed one returns earlier without telling the
    // throttle anything more.
    accounts.throttle.record_success(email);
    return issue_token(accounts.db, *user.value(), 200);
}

ApiResponse current_user(const ApiRequest& request, Accounts& accounts) {
    auto user = authenticate(request, accounts.db);
    if (auto* reply = std::get_if<ApiResponse>(&user)) return *reply;
    return json_reply({{"user", user_json(std::get<db::User>(user))}});
}

}  // namespace

std::int64_t epoch_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The detail goes to stderr for the operator, while the client gets a fixed text that shows
// nothing of the database.
ApiResponse storage_failure(const std::string& detail) {
    std::cerr << "tarnvale-service: " << detail << '\n';
    return error_reply(500, "The account store is unavailable; try again later");
}

// Returns the user or the reply to send: 401 without a token or a live session, 500 when the
// lookup itself fails. Callers must check for the reply before taking the user out.
std::variant<db::User, ApiResponse> authenticate(const ApiRequest& request, db::Database& db) {
    if (!request.bearer_token) return error_reply(401, "Sign in required");
    auto user =
        db.find_session_user(auth::token_digest(*request.bearer_token), epoch_seconds_now());
    if (!user) return storage_failure(user.error());
    if (!user.value()) return error_reply(401, "Session expired or invalid; sign in again");
    return *user.value();
}

// The handlers capture accounts by reference, so it must outlive the router.
void register_auth_routes(Router& router, Accounts& accounts) {
    router.add("POST", "/api/register",
               [&accounts](const ApiRequest& r) { return register_account(r, accounts); });
    router.add("POST", "/api/auth/token",
               [&accounts](const ApiRequest& r) { return sign_in(r, accounts); });
    router.add("GET", "/api/auth/me",
               [&accounts](const ApiRequest& r) { return current_user(r, accounts); });
}

}  // namespace tarnvale::service
