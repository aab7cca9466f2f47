#include "market/upstream/session.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "text.hpp"

namespace tarnvale::service::market::upstream {
namespace {

constexpr int kHandshakeHops = 6;
// The cookie page is a whole web page; its headers carry the cookie, its first part the consent
// form where there is one.
constexpr std::size_t kHandshakePageBytes = 256u << 10;

struct ConsentForm {
    std::string action;
    std::string body;
};

void collect_form_fields(const GumboNode* n,
                         std::vector<std::pair<std::string, std::string>>& fields) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboTag tag = n->v.element.tag;
    auto attr = [n](const char* name) -> std::string {
        const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
        return a ? a->value : "";
    };
    if ((tag == GUMBO_TAG_INPUT || tag == GUMBO_TAG_BUTTON) && !attr("name").empty()) {
        const std::string type = lower_ascii(attr("type"));
        const std::string name = attr("name");
        // Of the buttons only the one that agrees is pressed.
        const bool button = tag == GUMBO_TAG_BUTTON || type == "submit";
        if (!button || name == "agree") fields.emplace_back(name, attr("value"));
    }
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        collect_form_fields(static_cast<const GumboNode*>(kids.data[i]), fields);
    }
}

const GumboNode* first_form(const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT) return nullptr;
    if (n->v.element.tag == GUMBO_TAG_FORM) return n;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        if (const auto* f = first_form(static_cast<const GumboNode*>(kids.data[i]))) return f;
    }
    return nullptr;
}

// The consent page's form, answered with agreement, as a browser would post it.
std::optional<ConsentForm> consent_form(const std::string& page, const std::string& page_url) {
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
        gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size()),
        [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
    const GumboNode* form = doc ? first_form(doc->root) : nullptr;
    if (!form) return std::nullopt;
    const GumboAttribute* action = gumbo_get_attribute(&form->v.element.attributes, "action");
    const auto target = resolve_url(page_url, action ? action->value : page_url);
    if (!target) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> fields;
    collect_form_fields(form, fields);
    if (std::none_of(fields.begin(), fields.end(),
                     [](const auto& f) { return f.first == "agree"; }))
        fields.emplace_back("agree", "agree");
    return ConsentForm{*target, form_encode(fields)};
}

bool is_consent_page(const std::string& url) { return url.find("/consent") != std::string::npos; }

bool is_plausible_crumb(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           std::none_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isspace(c) || c == '<' || c == '{' || c < 0x20;
           });
}

}  // namespace

FeedSession::FeedSession(const HttpClient& http, Politeness& politeness, std::string site,
                         std::string crumb_origin, std::optional<std::string> private_origin,
                         std::chrono::milliseconds timeout)
    : http_(http),
      politeness_(politeness),
      site_(std::move(site)),
      crumb_origin_(std::move(crumb_origin)),
      crumb_key_(api_key(http_host_of(crumb_origin_).value_or(crumb_origin_))),
      private_origin_(std::move(private_origin)),
      timeout_(timeout) {}

std::optional<std::string> FeedSession::crumb() {
    std::lock_guard lock(mutex_);
    if (crumb_) return crumb_;
    // Held off, a handshake would only fetch pages for a crumb it could not ask for.
    if (politeness_.held_off(kHandshakeKey) || politeness_.held_off(crumb_key_)) {
        return std::nullopt;
    }
    crumb_ = handshake();
    if (crumb_) {
        politeness_.record(kHandshakeKey, 200);
    } else {
        politeness_.failed(kHandshakeKey, "gave no crumb");
    }
    return crumb_;
}

void FeedSession::forget(const std::string& used) {
    std::lock_guard lock(mutex_);
    if (crumb_ == used) crumb_.reset();
}

std::optional<std::string> FeedSession::handshake() {
    std::string url = site_ + "/quote/AAPL";
    std::optional<std::string> form;
    long status = 0;
    for (int hop = 0; hop < kHandshakeHops; ++hop) {
        const auto host = http_host_of(url);
        if (!host || !politeness_.admit(session_page_key(*host))) return std::nullopt;
        const HttpReply reply = http_.fetch(HttpRequest{url, form, kHandshakePageBytes, timeout_,
                                                        !is_at_origin(url, private_origin_)});
        politeness_.record(session_page_key(*host), reply.status, reply.retry_after);
        status = reply.status;
        form.reset();
        if (reply.status >= 300 && reply.status < 400 && !reply.location.empty()) {
            url = reply.location;
            continue;
        }
        if (reply.status == 200 && is_consent_page(url)) {
            const auto consent = consent_form(reply.body, url);
            if (!consent) return std::nullopt;
            url = consent->action;
            form = consent->body;
            continue;
        }
        break;
    }
    // Without the site's page there is no cookie, and a crumb asked for without one is refused.
    if (status != 200 || !politeness_.admit(crumb_key_)) return std::nullopt;
    const std::string crumb_url = crumb_origin_ + "/v1/test/getcrumb";
    HttpReply reply = http_.fetch(HttpRequest{crumb_url, std::nullopt, 4096, timeout_,
                                              !is_at_origin(crumb_url, private_origin_)});
    politeness_.record(crumb_key_, reply.status, reply.retry_after);
    if (reply.status != 200 || !is_plausible_crumb(reply.body)) return std::nullopt;
    return reply.body;
}

bool refuses_crumb(const HttpReply& reply) {
    return reply.status == 401 || reply.status == 403 ||
           reply.body.find("Invalid Crumb") != std::string::npos ||
           reply.body.find("Invalid Cookie") != std::string::npos;
}

}  // namespace tarnvale::service::market::upstream
