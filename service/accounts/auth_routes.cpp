/*
 * Answers registration, sign-in and the request for the current user, and resolves bearer tokens
 * to the users behind them. Handlers parse the body, read its fields and call the store in turn,
 * and a step that fails carries a finished reply, which is returned at once. The token goes to the
 * client while the store gets its digest, so later requests are matched by hashing the token they
 * bring. The authenticate functions share session_owner and found_owner, which decide between a
 * 401, a storage error and the user.
 */
#include <chrono>
#include <iostream>

#include "accounts/bodies.hpp"
#include "accounts/routes.hpp"
#include "accounts/validation.hpp"

namespace tarnvale::service {
namespace {

nlohmann::json user_json(const db::User& user) {
    nlohmann::json out{{"id", user.id}, {"email", user.email}};
    // A user without a name gets no "name" key at all rather than a null.
    if (user.name) out["name"] = *user.name;
    return out;
}

ApiResponse auth_reply(const std::string& token, const db::User& user, int status) {
    return json_reply({{"token", token}, {"user", user_json(user)}}, status);
}

ApiResponse register_account(const ApiRequest& request, Accounts& accounts) {
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto registration = read_registration(*body);
    if (!registration) return registration.error();
    const auto& [email, password, name] = *registration;

    // Hashing is slow and takes much memory, so it comes after the body has passed its checks.
    const auto hash = auth::hash_password(password);
    if (!hash) return error_reply(503, "The service is busy; try again");
    const std::string token = auth::new_token();
    const std::int64_t now = epoch_seconds_now();
    // The user and the first session go to the store in one call, so registering also signs the
    // user in.
    const auto created = stored(accounts.db.create_user(
        email, name, *hash, now, {auth::token_digest(token), now + auth::token_lifetime.count()}));
    if (!created) return created.error();
    // An empty answer means the address is taken. No lookup is made beforehand, as its result
    // could be out of date by the time the user is created.
    if (!*created) return error_reply(409, "An account with this e-mail address already exists");
    return auth_reply(token, **created, 201);
}

ApiResponse sign_in(const ApiRequest& request, Accounts& accounts) {
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto credentials = read_credentials(*body);
    if (!credentials) return credentials.error();
    const auto& [email, password] = *credentials;
    // No account has an address of another form, and such a text is neither counted nor kept.
    if (!is_valid_email(email)) return error_reply(401, "Invalid e-mail address or password");

    // The throttle comes before the user lookup, so unknown addresses are counted as well and a
    // 429 does not tell whether an account exists.
    const auto wait = stored(
        accounts.throttle.admit(email, request.client_address, auth::SignInThrottle::Clock::now()));
    if (!wait) return wait.error();
    if (wait->count() > 0) {
        ApiResponse reply = error_reply(
            429, "Too many failed sign-ins. Try again in " + std::to_string(wait->count()) + " s.");
        reply.headers.emplace_back("Retry-After", std::to_string(wait->count()));
        return reply;
    }
    const auto user = stored(accounts.db.find_user_by_email(email));
    if (!user) return user.error();
    if (!*user) {
        // Both the time taken and the reply match those for a wrong password, so the two cases
        // look alike to the client.
        auth::verify_against_dummy(password);
        return error_reply(401, "Invalid e-mail address or password");
    }
    // Nothing more is recorded for a wrong password, because admit has already counted the attempt
    // as failed.
    if (!auth::verify_password((*user)->password_hash, password)) {
        return error_reply(401, "Invalid e-mail address or password");
    }
    // This must use the same address and client as admit, or other counters would be changed. If
    // it fails, no session is made although the password was right.
    const auto success = stored(accounts.throttle.record_success(email, request.client_address));
    if (!success) return success.error();
    const std::string token = auth::new_token();
    const std::int64_t now = epoch_seconds_now();
    // Session times are in seconds, so 30 days add 2592000; the throttle's own times are in
    // milliseconds.
    const auto session = stored(accounts.db.create_session(
        (*user)->id, auth::token_digest(token), now, now + auth::token_lifetime.count()));
    if (!session) return session.error();
    return auth_reply(token, **user, 200);
}

ApiResponse current_user(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    return json_reply({{"user", user_json(*user)}});
}

}  // namespace

std::int64_t epoch_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The details go to the error log and the client gets a general text. An error that is not busy
// gives a 500 without a retry time; a busy one gives a 503 with Retry-After, 5 seconds when the
// store is unreachable and 1 otherwise.
ApiResponse storage_failure(const db::Error& error) {
    std::cerr << "tarnvale-service: " << error << '\n';
    if (!error.busy) return error_reply(500, "The account store is unavailable; try again later");
    ApiResponse reply = error.unreachable
                            ? error_reply(503, "The account store is unavailable; try again later")
                            : error_reply(503, "The service is busy; try again");
    reply.headers.emplace_back("Retry-After", error.unreachable ? "5" : "1");
    return reply;
}

namespace {

// The owner the store found for a session, or the 401 (or 500) reply.
template <class Owner>
Checked<Owner> found_owner(db::Answer<std::optional<Owner>> answer) {
    auto owner = stored(std::move(answer));
    if (!owner) return fail(std::move(owner.error()));
    // The outer layer holds a storage failure, the inner one an absent session. Expired and
    // unknown tokens get the same text.
    if (!*owner) return refuse(401, "Session expired or invalid; sign in again");
    return std::move(**owner);
}

// The session's owner as `find` reads it from the token's digest, or the 401 (or 500) reply.
template <class Owner, class Find>
Checked<Owner> session_owner(const ApiRequest& request, Find find) {
    // A request without a token is answered without asking the store.
    if (!request.bearer_token) return refuse(401, "Sign in required");
    return found_owner(find(auth::token_digest(*request.bearer_token)));
}

}  // namespace

Checked<db::User> authenticate(const ApiRequest& request, db::Database& db) {
    // The owner type has to be named here, since it appears just in the return type and cannot be
    // deduced from the arguments.
    return session_owner<db::User>(request, [&](const std::string& digest) {
        return db.find_session_user(digest, epoch_seconds_now());
    });
}

Checked<db::MarkedUser> authenticate_marked(const ApiRequest& request, db::Database& db) {
    return session_owner<db::MarkedUser>(request, [&](const std::string& digest) {
        return db.find_session_user_marked(digest, epoch_seconds_now());
    });
}

std::optional<Checked<db::MarkedUser>> authenticate_marked_at_once(const ApiRequest& request,
                                                                   db::Database& db) {
    if (!request.bearer_token) return Checked<db::MarkedUser>(refuse(401, "Sign in required"));
    auto found = db.find_session_user_marked_at_once(auth::token_digest(*request.bearer_token),
                                                     epoch_seconds_now());
    // An empty result means that the store gave no answer at once, not that the session is bad.
    // The caller still has to find out, for instance through authenticate_marked; a bad token
    // comes back as a filled result holding the 401.
    if (!found) return std::nullopt;
    return found_owner(std::move(*found));
}

Checked<Posted> posted(const ApiRequest& request, Accounts& accounts) {
    // The user is checked before the body, so a client that is not signed in gets a 401 even when
    // its JSON is malformed.
    const auto user = authenticate(request, accounts.db);
    if (!user) return fail(user.error());
    auto body = parse_json_object(request.body);
    if (!body) return fail(body.error());
    return Posted{user->id, std::move(*body)};
}

// The handlers hold accounts by reference, so it must live as long as the router can call them.
void register_auth_routes(Router& router, Accounts& accounts) {
    router.add(
        "POST", "/api/register",
        [&accounts](const ApiRequest& r) { return register_account(r, accounts); }, Pace::Store);
    router.add(
        "POST", "/api/auth/token",
        [&accounts](const ApiRequest& r) { return sign_in(r, accounts); }, Pace::Store);
    router.add(
        "GET", "/api/auth/me",
        [&accounts](const ApiRequest& r) { return current_user(r, accounts); }, Pace::Store);
}

}  // namespace tarnvale::service
