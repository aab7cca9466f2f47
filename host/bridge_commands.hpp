#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http_service.hpp"
#include "local_store.hpp"
#include "notifications.hpp"
#include "result.hpp"

namespace tarnvale {

// The host services as the page calls them: a command name and a JSON record of arguments in, a
// JSON value or a failure text out. Knows nothing of the web engine, so tests can drive it.
class BridgeCommands {
  public:
    using Reply = std::function<void(Result<nlohmann::json>)>;
    // Runs a job on the thread that owns the page (the GTK main thread in the program).
    using ToPageThread = std::function<void(std::function<void()>)>;

    BridgeCommands(HttpService& http, NotificationService& notifications, LocalStore& store,
                   ToPageThread to_page_thread);

    // `reply` runs exactly once, always on the page's thread.
    void dispatch(std::string_view cmd, const nlohmann::json& args, Reply reply);

  private:
    void send_http(const nlohmann::json& args, Reply reply);
    LocalStore::Persisted answer_when_persisted(Reply reply);

    HttpService& http_;
    NotificationService& notifications_;
    LocalStore& store_;
    ToPageThread to_page_thread_;
};

// Whether a text can be a ticker symbol: 1 to 32 letters, digits and the marks that symbols use
// ("^GSPC", "EURUSD=X", "BRK-B", "BRK.B"), beginning with a letter, a digit or "^".
bool is_symbol(std::string_view text);

// Standard base64 with padding; decoding refuses anything else.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace tarnvale
