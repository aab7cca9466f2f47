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

bool automation_requested(int argc, char** argv) {
#ifdef TARNVALE_AUTOMATION
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") return true;
    }
#else
    static_cast<void>(argc);
    static_cast<void>(argv);
#endif
    return false;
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

}  // namespace

int main(int argc, char** argv) {
    // The one option of the installed program: which version the package holds.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("Tarnvale %s\n", TARNVALE_VERSION);
        return 0;
    }
    bool automation = automation_requested(argc, argv);
    // The window shell with its defaults; whether a display answered matters only once the
    // window is to be made.
    bool display = gtk_init_check(nullptr, nullptr);

    Result<AppContext> context = build_context_on_thread();
    if (!context) {
        fatal("the application context failed during its creation: " + context.error());
    }

    Result<Services> services = set_up_services(context.value());
    if (!services) fatal("error while running the application: " + services.error());
    if (!display) fatal("error while running the application: cannot open the display");

    {
        BridgeCommands commands(*services->http, *services->notifications, *services->store,
                                post_to_main_thread);
        Bridge bridge(commands, *services->store, context->app_origin);
        apply_color_scheme(read_desktop_color_scheme());
        std::unique_ptr<MainWindow> window =
            MainWindow::create(context.value(), bridge, automation);
        gtk_main();
    }
    // Changes the page made just before its window closed are still on their way to the disk.
    services->store->flush();
    services->http->shutdown();
    return 0;
}
