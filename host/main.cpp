// Start-up of the native program: services registered, context built on its own thread, then the
// window and the event loop. The only output is a fatal start-up failure, on standard error.

#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app_context.hpp"
#include "bridge.hpp"
#include "bridge_commands.hpp"
#include "color_scheme.hpp"
#include "http_service.hpp"
#include "local_store.hpp"
#include "notifications.hpp"
#include "window.hpp"

namespace {

using namespace tarnvale;

constexpr int kFatalStatus = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kFatalStatus);
}

// Builds the application context on a thread with an 8 MiB stack and hands it back once the
// thread has ended.
Result<AppContext> build_context_on_thread() {
    struct Job {
        std::optional<Result<AppContext>> result;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(
            &thread, &attributes,
            [](void* data) -> void* {
                pthread_setname_np(pthread_self(), "tarnvale-ctx");
                static_cast<Job*>(data)->result.emplace(build_app_context());
                return nullptr;
            },
            &job);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    }
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

// The application's name on the session bus. D-Bus activation finds the program by it: it is the
// name of the desktop file (app.tarnvale.desktop) without ".desktop".
constexpr const char* kApplicationId = "app.tarnvale";

// What the command line asks of this start.
struct StartOptions {
    bool automation = false;
    // One instance per user. A test build driven by WebKitWebDriver starts one program per test,
    // often while the previous one is still ending: each must get a window of its own, unless the
    // test asks for the desktop's single-instance behaviour with --unique.
    bool unique = true;
    // Started by the session bus to answer D-Bus activation.
    bool service = false;
    // GLib's --gapplication-app-id=ID: another name on the bus, for an instance apart from the
    // user's own (`make run` with its profile of its own beside an installed Tarnvale).
    std::string id = kApplicationId;
    // `tarnvale SYMBOL`: the first argument that is not an option names the quote to show.
    std::optional<std::string> symbol;
};

// The application's action behind `tarnvale SYMBOL`, which a later start asks of the first.
constexpr const char* kShowQuoteAction = "show-quote";

constexpr std::string_view kServiceOption = "--gapplication-service";
constexpr std::string_view kIdOption = "--gapplication-app-id=";

StartOptions read_options(int argc, char** argv) {
    StartOptions options;
    bool unique = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == kServiceOption) options.service = true;
        if (arg.starts_with(kIdOption)) {
            std::string id(arg.substr(kIdOption.size()));
            if (g_application_id_is_valid(id.c_str())) options.id = std::move(id);
        }
#ifdef TARNVALE_AUTOMATION
        if (arg == "--automation") options.automation = true;
        if (arg == "--unique") unique = true;
#endif
        if (!options.symbol && !arg.starts_with("-") && is_symbol(arg)) options.symbol = arg;
    }
    options.unique = !options.automation || unique;
    return options;
}

// The services in the order they were registered, set up when the application runs.
struct Services {
    std::unique_ptr<HttpService> http;
    std::unique_ptr<NotificationService> notifications;
    std::unique_ptr<LocalStore> store;
};

Result<Services> set_up_services(const AppContext& context) {
    const std::string& identifier = context.identity.identifier;
    Result<std::unique_ptr<HttpService>> http = HttpService::create(HttpServiceConfig{
        .scope = context.http_scope,
        .cache_dir = cache_directory(identifier),
    });
    if (!http) return Result<Services>::failure(http.error());
    auto notifications = std::make_unique<NotificationService>();
    Result<std::unique_ptr<LocalStore>> store =
        LocalStore::open(data_directory(identifier), identifier);
    if (!store) return Result<Services>::failure(store.error());
    return Services{std::move(http.value()), std::move(notifications), std::move(store.value())};
}

// The first instance's program: the window is made on the first request for it, and every later
// request (a later start, D-Bus activation, a notification's "Open") raises it.
class Program {
  public:
    Program(const AppContext& context, Services& services, GtkApplication* application,
            const StartOptions& options)
        : context_(context),
          commands_(*services.http, *services.notifications, *services.store, post_to_main_thread),
          bridge_(commands_, *services.store, context.app_origin),
          application_(application),
          automation_(options.automation),
          first_symbol_(options.symbol),
          show_quote_(g_simple_action_new(kShowQuoteAction, G_VARIANT_TYPE_STRING)) {
        services.notifications->on_open([this](const std::string& symbol) { show(symbol); });
        g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
        g_signal_connect(show_quote_.get(), "activate", G_CALLBACK(on_show_quote), this);
        g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(show_quote_.get()));
    }
    ~Program() {
        g_action_map_remove_action(G_ACTION_MAP(application_), kShowQuoteAction);
        g_signal_handlers_disconnect_by_data(show_quote_.get(), this);
        g_signal_handlers_disconnect_by_data(application_, this);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void show(std::optional<std::string> symbol) {
        if (window_ && window_->is_open()) {
            window_->present();
        } else if (!window_) {
            if (!symbol) symbol = std::exchange(first_symbol_, std::nullopt);
            follow_desktop_color_scheme();
            apply_color_scheme(read_desktop_color_scheme());
            window_ = MainWindow::create(context_, bridge_, application_, automation_);
        } else {
            // The window has been closed and the run is ending: nothing opens it again.
            return;
        }
        if (symbol) bridge_.open_quote(*symbol);
    }

  private:
    // This start, or a later one without a symbol, or the desktop's D-Bus activation.
    static void on_activate(GApplication*, gpointer self) {
        static_cast<Program*>(self)->show(std::nullopt);
    }

    static void on_show_quote(GSimpleAction*, GVariant* parameter, gpointer self) {
        static_cast<Program*>(self)->show(std::string(g_variant_get_string(parameter, nullptr)));
    }

    const AppContext& context_;
    BridgeCommands commands_;
    Bridge bridge_;
    GtkApplication* application_;
    bool automation_;
    std::optional<std::string> first_symbol_;
    Owned<GSimpleAction, g_object_unref> show_quote_;
    std::unique_ptr<MainWindow> window_;
};

// A later start hands its request to the first instance and ends at once: the request is sent,
// not waited for, so a first instance that is busy (still starting, or stuck) never holds it up.
void hand_over(GApplication* application, const StartOptions& options, char* program) {
    if (options.symbol) {
        g_action_group_activate_action(G_ACTION_GROUP(application), kShowQuoteAction,
                                       g_variant_new_string(options.symbol->c_str()));
    }
    // For a remote application, running is sending Activate, the raise, and taking this start
    // off the bus again.
    char* arguments[] = {program, nullptr};
    g_application_run(application, 1, arguments);
}

// The same request for a first instance that has not described itself in time, sent as GApplication
// would: to org.freedesktop.Application on its object path. Answers false when no other process
// holds the name, and the request has nowhere to go.
bool hand_over_unasked(const StartOptions& options) {
    Owned<GDBusConnection, g_object_unref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    constexpr int kOwnerTimeoutMs = 500;
    Owned<GVariant, g_variant_unref> owner(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", options.id.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kOwnerTimeoutMs, nullptr, nullptr));
    if (!owner) return false;
    const gchar* unique_name = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique_name);
    if (g_strcmp0(unique_name, g_dbus_connection_get_unique_name(bus.get())) == 0) return false;

    std::string path = "/" + options.id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    GVariant* platform_data = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    GVariant* call = nullptr;
    if (options.symbol) {
        GVariant* parameter = g_variant_new_variant(g_variant_new_string(options.symbol->c_str()));
        call = g_variant_new("(s@av@a{sv})", kShowQuoteAction,
                             g_variant_new_array(G_VARIANT_TYPE_VARIANT, &parameter, 1),
                             platform_data);
    } else {
        call = g_variant_new("(@a{sv})", platform_data);
    }
    g_dbus_connection_call(bus.get(), options.id.c_str(), path.c_str(),
                           "org.freedesktop.Application",
                           options.symbol ? "ActivateAction" : "Activate", call, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    return true;
}

// Registering as a later start asks the first instance for its actions and waits for the answer.
// That wait is cut short: a first instance still starting up, or stuck, must not hold this start.
bool register_within(GApplication* application, std::chrono::milliseconds wait, bool& cut_short) {
    Owned<GCancellable, g_object_unref> cancellable(g_cancellable_new());
    std::mutex mutex;
    std::condition_variable registered;
    bool done = false;
    std::thread timer([&] {
        std::unique_lock lock(mutex);
        if (!registered.wait_for(lock, wait, [&] { return done; }))
            g_cancellable_cancel(cancellable.get());
    });
    GError* raw = nullptr;
    bool ok = g_application_register(application, cancellable.get(), &raw);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    registered.notify_one();
    timer.join();
    Owned<GError, g_error_free> error(raw);
    cut_short = !ok && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
    return ok;
}

// Registers on the session bus, which tells whether another instance already runs; if one does,
// it gets this start's request and nothing is returned. Without a bus GLib answers that this one
// is the first; should the bus refuse the name, this start runs as an instance of its own rather
// than not at all.
std::optional<Owned<GtkApplication, g_object_unref>> start_application(const StartOptions& options,
                                                                       char* program) {
    constexpr std::chrono::milliseconds kFirstInstanceWait{1500};
    auto flags = static_cast<GApplicationFlags>((options.service ? G_APPLICATION_IS_SERVICE : 0) |
                                                (options.unique ? 0 : G_APPLICATION_NON_UNIQUE));
    Owned<GtkApplication, g_object_unref> application(
        gtk_application_new(options.id.c_str(), flags));
    GApplication* app = G_APPLICATION(application.get());
    bool cut_short = false;
    if (register_within(app, kFirstInstanceWait, cut_short)) {
        if (!g_application_get_is_remote(app)) return application;
        hand_over(app, options, program);
        return std::nullopt;
    }
    if (cut_short && hand_over_unasked(options)) return std::nullopt;
    flags = static_cast<GApplicationFlags>((flags & ~G_APPLICATION_IS_SERVICE) |
                                           G_APPLICATION_NON_UNIQUE);
    application.reset(gtk_application_new(options.id.c_str(), flags));
    g_application_register(G_APPLICATION(application.get()), nullptr, nullptr);
    return application;
}

// The window is closed and the main loop no longer answers: a start from now on must become the
// first instance itself, not wait for this one to finish writing its files.
void release_name(GtkApplication* application) {
    if (g_application_get_flags(G_APPLICATION(application)) & G_APPLICATION_NON_UNIQUE) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
    if (!bus) return;
    constexpr int kTimeoutMs = 1000;
    Owned<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(application))),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
    // The one option of the installed program: which version the package holds.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("Tarnvale %s\n", TARNVALE_VERSION);
        return 0;
    }
    StartOptions options = read_options(argc, argv);
    // The window shell with its defaults; whether a display answered matters only once the
    // window is to be made.
    bool display = gtk_init_check(nullptr, nullptr);

    // GTK's application object needs a display to register at all; without one the start fails
    // as it always has, after the context and the services.
    Owned<GtkApplication, g_object_unref> application;
    if (display) {
        std::optional<Owned<GtkApplication, g_object_unref>> started =
            start_application(options, argv[0]);
        // Another instance runs: it raises its window, on the quote asked for.
        if (!started) return 0;
        application = std::move(*started);
    }

    Result<AppContext> context = build_context_on_thread();
    if (!context) {
        fatal("the application context failed during its creation: " + context.error());
    }

    Result<Services> services = set_up_services(context.value());
    if (!services) fatal("error while running the application: " + services.error());
    if (!display) fatal("error while running the application: cannot open the display");

    int status = 0;
    {
        Program program(context.value(), services.value(), application.get(), options);
        // GLib sees no argument: this program has read them all, and GLib would take a symbol
        // for a file to open.
        status = g_application_run(G_APPLICATION(application.get()), 1, argv);
    }
    release_name(application.get());
    // Changes the page made just before its window closed are still on their way to the disk.
    services->store->flush();
    services->http->shutdown();
    return status;
}
