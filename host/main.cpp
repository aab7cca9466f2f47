// Start-up of the native program: services registered, context built on its own thread, then the
// window and the event loop. The only output is a fatal start-up failure, on standard error.

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

constexpr std::string_view kServiceOption = "--gapplication-service";
constexpr std::string_view kIdOption = "--gapplication-app-id=";

// The options that this program reads for GLib, which must not see them again once the
// application exists (it knows them only before that).
bool is_start_option(std::string_view arg) {
    return arg == kServiceOption || arg.starts_with(kIdOption);
}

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
// request (a second start, D-Bus activation, a notification's "Open") raises it.
class Program {
  public:
    Program(const AppContext& context, Services& services, GtkApplication* application,
            bool automation)
        : context_(context),
          commands_(*services.http, *services.notifications, *services.store, post_to_main_thread),
          bridge_(commands_, *services.store, context.app_origin),
          application_(application),
          automation_(automation) {
        services.notifications->on_open([this](const std::string& symbol) { show(symbol); });
        g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), this);
        g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
    }
    ~Program() { g_signal_handlers_disconnect_by_data(application_, this); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void show(std::optional<std::string> symbol) {
        if (window_ && window_->is_open()) {
            window_->present();
        } else if (!window_) {
            apply_color_scheme(read_desktop_color_scheme());
            window_ = MainWindow::create(context_, bridge_, application_, automation_);
        } else {
            // The window has been closed and the run is ending: nothing opens it again.
            return;
        }
        if (symbol) bridge_.open_quote(*symbol);
    }

  private:
    // `tarnvale [SYMBOL]`, from this start or, forwarded over the bus, from a later one. Options
    // are the program's own or GLib's; the first other argument names the quote to show.
    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self) {
        int argc = 0;
        Owned<gchar*, g_strfreev> argv(g_application_command_line_get_arguments(line, &argc));
        std::optional<std::string> symbol;
        for (int i = 1; i < argc && !symbol; ++i) {
            if (argv.get()[i][0] != '-') symbol = argv.get()[i];
        }
        static_cast<Program*>(self)->show(std::move(symbol));
        return 0;
    }

    static void on_activate(GApplication*, gpointer self) {
        static_cast<Program*>(self)->show(std::nullopt);
    }

    const AppContext& context_;
    BridgeCommands commands_;
    Bridge bridge_;
    GtkApplication* application_;
    bool automation_;
    std::unique_ptr<MainWindow> window_;
};

// Registers on the session bus, which tells whether another instance already runs. Without a bus
// GLib answers that this one is the first; should the bus refuse the name, this start runs as an
// instance of its own rather than not at all.
Owned<GtkApplication, g_object_unref> register_application(const StartOptions& options) {
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (options.service ? G_APPLICATION_IS_SERVICE : 0) |
                                                (options.unique ? 0 : G_APPLICATION_NON_UNIQUE));
    Owned<GtkApplication, g_object_unref> application(
        gtk_application_new(options.id.c_str(), flags));
    if (g_application_register(G_APPLICATION(application.get()), nullptr, nullptr)) {
        return application;
    }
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
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || !is_start_option(argv[i])) arguments.push_back(argv[i]);
    }
    auto run = [&arguments](GtkApplication* application) {
        return g_application_run(G_APPLICATION(application), static_cast<int>(arguments.size()),
                                 arguments.data());
    };
    // The window shell with its defaults; whether a display answered matters only once the
    // window is to be made.
    bool display = gtk_init_check(nullptr, nullptr);

    // GTK's application object needs a display to register at all; without one the start fails
    // as it always has, after the context and the services.
    Owned<GtkApplication, g_object_unref> application;
    if (display) {
        application = register_application(options);
        // Another instance runs: it gets this command line, raises its window and answers for
        // this start.
        if (g_application_get_is_remote(G_APPLICATION(application.get()))) {
            return run(application.get());
        }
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
        Program program(context.value(), services.value(), application.get(), options.automation);
        status = run(application.get());
    }
    release_name(application.get());
    // Changes the page made just before its window closed are still on their way to the disk.
    services->store->flush();
    services->http->shutdown();
    return status;
}
