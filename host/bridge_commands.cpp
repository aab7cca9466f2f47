/*
 * Turns a command name and its JSON arguments into calls on the HTTP, notification, URL-opening
 * and store code, and turns the outcome back into a JSON value or a failure text.
 * BridgeCommands::dispatch checks the arguments before it calls a service, so a malformed call
 * ends in a failure reply and has no other effect. Notification and opener commands are answered
 * before dispatch returns. HTTP and store commands are answered from a callback, which builds the
 * answer and posts it through to_page_thread_. HTTP bodies pass through read_request on the way in
 * and reply_to_json on the way out.
 */
#include "bridge_commands.hpp"

#include <glib.h>

#include <memory>
#include <optional>
#include <utility>

#include "handles.hpp"
#include "url_opener.hpp"

namespace tarnvale {
namespace {

using nlohmann::json;

Result<json> failed(std::string text) { return Result<json>::failure(std::move(text)); }

Result<json> malformed(std::string_view cmd, std::string_view what) {
    return failed("invalid arguments for " + std::string(cmd) + ": " + std::string(what));
}

// A member that must be a text.
const std::string* text_member(const json& args, const char* name) {
    // The result points into args rather than to a copy, so it is good only while args lives
    // unchanged. Null covers both an absent member and one of another type.
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// A whole number of at least 0.
bool is_count(const json& value) {
    // An unsigned value beyond the range of long long turns negative in the conversion and is
    // refused; 3.0 is refused too, being a float to the JSON library.
    return value.is_number_integer() && value.get<long long>() >= 0;
}

// A member that may be absent or null, else must be a text. Returns false when it is neither.
bool optional_text(const json& args, const char* name, std::optional<std::string>& out) {
    auto it = args.find(name);
    // Leaves out as it was, so callers pass an empty optional and read empty as "not given".
    if (it == args.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// How a body travels in a JSON message: a body that is UTF-8 as its own text, for nothing to
// encode or decode on either side, any other as base64. Both give the exact bytes back.
constexpr std::string_view kTextEncoding = "text";
constexpr std::string_view kBase64Encoding = "base64";

bool is_utf8(const std::string& bytes) {
    // Given a length, GLib also rejects a NUL byte, so a body holding one travels as base64. An
    // empty body counts as UTF-8.
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

Result<HttpRequest> read_request(const json& args) {
    const std::string* method = text_member(args, "method");
    const std::string* url = text_member(args, "url");
    if (!method || !url) return Result<HttpRequest>::failure("method and url must be texts");
    HttpRequest request{.method = *method, .url = *url, .headers = {}, .body = std::nullopt};

    auto headers = args.find("headers");
    if (headers != args.end() && !headers->is_null()) {
        if (!headers->is_array()) return Result<HttpRequest>::failure("headers must be a list");
        for (const json& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                !pair[1].is_string()) {
                return Result<HttpRequest>::failure("each header must be a [name, value] pair");
            }
            request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }

    std::optional<std::string> body;
    std::optional<std::string> encoding;
    if (!optional_text(args, "body", body) || !optional_text(args, "bodyEncoding", encoding)) {
        return Result<HttpRequest>::failure("body must be a text or null");
    }
    // A body without an encoding is taken as base64, so plain text has to be marked: "abcd" alone
    // is decoded to three bytes, but with "text" it is sent as those four characters. An encoding
    // without a body is ignored.
    if (body && encoding == kTextEncoding) {
        request.body = std::move(*body);
    } else if (body && (!encoding || *encoding == kBase64Encoding)) {
        Result<std::string> bytes = base64_decode(*body);
        if (!bytes) return Result<HttpRequest>::failure(bytes.error());
        request.body = std::move(bytes.value());
    } else if (body) {
        return Result<HttpRequest>::failure("bodyEncoding must be text or base64");
    }
    return request;
}

// Servers may send header bytes in any charset (Latin-1 file names, raw redirect targets), but a
// JSON text must be UTF-8: writing one that is not would throw far from here.
std::string valid_utf8(const std::string& text) {
    if (is_utf8(text)) return text;
    // GLib puts U+FFFD in place of invalid bytes, so a Latin-1 "é" (byte E9) reaches the page as
    // that mark: the text stays writable, but the original byte is lost.
    Owned<gchar, g_free> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return std::string(valid.get());
}

json reply_to_json(const HttpReply& reply) {
    json headers = json::array();
    for (const auto& [name, value] : reply.headers)
        headers.push_back(json::array({valid_utf8(name), valid_utf8(value)}));
    // A reply without a body keeps this null, with the encoding still "text". An empty body
    // becomes an empty text instead, so the page can tell the two apart.
    json body = nullptr;
    std::string_view encoding = kTextEncoding;
    if (reply.body && is_utf8(*reply.body)) {
        body = *reply.body;
    } else if (reply.body) {
        body = base64_encode(*reply.body);
        encoding = kBase64Encoding;
    }
    return json{
        {"status", reply.status},       {"statusText", reply.status_text},
        {"url", valid_utf8(reply.url)}, {"headers", std::move(headers)},
        {"body", std::move(body)},      {"bodyEncoding", encoding},
    };
}

}  // namespace

bool is_symbol(std::string_view text) {
    constexpr std::size_t kLongest = 32;
    if (text.empty() || text.size() > kLongest) return false;
    // The first character has a narrower set than the rest: "^GSPC" passes, "-B" and "=X" do not.
    if (!g_ascii_isalnum(text[0]) && text[0] != '^') return false;
    for (char c : text) {
        bool mark = c == '.' || c == '-' || c == '^' || c == '=' || c == '_';
        // The GLib test knows only ASCII, whatever the locale, so a letter such as "é" is refused.
        if (!g_ascii_isalnum(c) && !mark) return false;
    }
    return true;
}

std::string base64_encode(std::string_view bytes) {
    Owned<gchar, g_free> text(
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return std::string(text.get());
}

Result<std::string> base64_decode(std::string_view text) {
    // GLib's decoder skips stray characters silently; a body must arrive exactly as sent.
    bool valid = text.size() % 4 == 0;
    std::size_t padding = 0;
    // Padding may stand only in the last two places, with nothing but padding after it. "QQ=="
    // passes and decodes to "A"; "Q===" fails at index 1, which is below 4 - 2; "QQ=A" fails at
    // its last character because padding is already 1. An empty text never enters the loop, so
    // size() - 2 cannot wrap around.
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        if (text[i] == '=') {
            ++padding;
            valid = i >= text.size() - 2;
        } else {
            valid = padding == 0 && is_base64_char(text[i]);
        }
    }
    if (!valid) return Result<std::string>::failure("body is not valid base64");
    // The decoder reads up to a terminating NUL, which a string_view does not promise.
    std::string copy(text);
    gsize size = 0;
    Owned<guchar, g_free> bytes(g_base64_decode(copy.c_str(), &size));
    if (size == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

BridgeCommands::BridgeCommands(HttpService& http, NotificationService& notifications,
                               LocalStore& store, ToPageThread to_page_thread)
    : http_(http),
      notifications_(notifications),
      store_(store),
      to_page_thread_(std::move(to_page_thread)) {}

// Each branch replies itself or hands the reply to a callback, and a name that matches none
// reaches the refusal at the end. Replies made directly run on the calling thread, so dispatch has
// to be called on the page's thread for them to run there.
void BridgeCommands::dispatch(std::string_view cmd, const json& args, Reply reply) {
    if (!args.is_object()) return reply(malformed(cmd, "arguments must be a record"));

    if (cmd == "http.send") return send_http(args, std::move(reply));
    if (cmd == "notification.isPermissionGranted") return reply(json(true));
    if (cmd == "notification.requestPermission") return reply(json("granted"));
    if (cmd == "notification.show") {
        Notification notification;
        if (!optional_text(args, "title", notification.title) ||
            !optional_text(args, "body", notification.body) ||
            !optional_text(args, "icon", notification.icon) ||
            !optional_text(args, "sound", notification.sound) ||
            !optional_text(args, "symbol", notification.symbol)) {
            return reply(malformed(cmd, "title, body, icon, sound and symbol must be texts"));
        }
        // A stored alert may name anything: its notification is still shown, without "Open".
        if (notification.symbol && !is_symbol(*notification.symbol)) notification.symbol.reset();
        notifications_.show(std::move(notification));
        return reply(json(nullptr));
    }
    if (cmd == "opener.open") {
        const std::string* url = text_member(args, "url");
        std::optional<std::string> application;
        if (!url || !optional_text(args, "with", application)) {
            return reply(malformed(cmd, "url must be a text"));
        }
        Status opened = application ? open_url(*url, *application) : open_url(*url);
        return reply(opened ? Result<json>(json(nullptr)) : failed(opened.error()));
    }
    if (cmd == "store.set") {
        const std::string* key = text_member(args, "key");
        const std::string* value = text_member(args, "value");
        if (!key || !value) return reply(malformed(cmd, "key and value must be texts"));
        return store_.queue_set(*key, *value, answer_when_persisted(std::move(reply)));
    }
    if (cmd == "store.edit") {
        const std::string* key = text_member(args, "key");
        auto length = args.find("length");
        auto edits = args.find("edits");
        std::vector<TextEdit> changes;
        // The order of these tests matters: length and edits are dereferenced only once they are
        // known to be present.
        bool valid = key && length != args.end() && is_count(*length) && edits != args.end() &&
                     edits->is_array();
        // Stops at the first bad edit. The store sees the changes only after the whole list has
        // passed, so one bad entry refuses the call. For example, [4, "a", "bc"] becomes place 4,
        // removed "a", inserted "bc".
        for (std::size_t i = 0; valid && i < edits->size(); ++i) {
            const json& edit = (*edits)[i];
            valid = edit.is_array() && edit.size() == 3 && is_count(edit[0]) &&
                    edit[1].is_string() && edit[2].is_string();
            if (valid)
                changes.push_back({edit[0].get<std::size_t>(), edit[1].get<std::string>(),
                                   edit[2].get<std::string>()});
        }
        if (!valid) {
            return reply(
                malformed(cmd,
                          "key must be a text, length a count and edits [place, removed, inserted] "
                          "lists"));
        }
        // The reply is copied here, not moved, because a refused edit is answered with it just
        // below. This relies on queue_edit not running the callback when it returns a failure;
        // otherwise the page would be answered twice.
        Status queued = store_.queue_edit(*key, length->get<std::size_t>(), changes,
                                          answer_when_persisted(reply));
        if (!queued) reply(failed(queued.error()));
        return;
    }
    if (cmd == "store.remove") {
        const std::string* key = text_member(args, "key");
        if (!key) return reply(malformed(cmd, "key must be a text"));
        return store_.queue_remove(*key, answer_when_persisted(std::move(reply)));
    }
    reply(failed("command " + std::string(cmd) + " not allowed"));
}

// The store persists on its own writer thread; the answer goes back to the page's thread.
LocalStore::Persisted BridgeCommands::answer_when_persisted(Reply reply) {
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // Captures a copy of to_page_thread_ and not this, so the callback does not reach back into
    // the BridgeCommands object.
    return [to_page_thread = to_page_thread_, shared_reply](Status stored) {
        Result<json> answer = stored ? Result<json>(json(nullptr)) : failed(stored.error());
        // The job is mutable so that it can move the answer out instead of copying it, which means
        // it must run only once.
        to_page_thread([shared_reply, answer = std::move(answer)]() mutable {
            (*shared_reply)(std::move(answer));
        });
    };
}

void BridgeCommands::send_http(const json& args, Reply reply) {
    Result<HttpRequest> request = read_request(args);
    if (!request) return reply(malformed("http.send", request.error()));
    // The service answers on one of its workers; the page may only be touched from its own thread.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    http_.send(std::move(request.value()),
               [to_page_thread = to_page_thread_, shared_reply](Result<HttpReply> result) {
                   // The JSON, including the base64 form of a large body, is built before posting,
                   // which keeps that work off the page's thread.
                   Result<json> answer = result ? Result<json>(reply_to_json(result.value()))
                                                : failed(result.error());
                   to_page_thread([shared_reply, answer = std::move(answer)]() mutable {
                       (*shared_reply)(std::move(answer));
                   });
               });
}

}  // namespace tarnvale
