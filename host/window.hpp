#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "app_context.hpp"
#include "bridge.hpp"
#include "handles.hpp"

namespace tarnvale {

// The one main window: a GTK window around a web view that shows the app from the private scheme.
// It belongs to the application, which ends its run when the window is closed.
class MainWindow {
  public:
    // `automation` lets WebKitWebDriver drive the view; only test builds ever pass true.
    static std::unique_ptr<MainWindow> create(const AppContext& context, Bridge& bridge,
                                              GtkApplication* application, bool automation);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Raises the window above the others and gives it the keyboard focus.
    void present();
    // Whether the window is still open.
    bool is_open() const { return window_ != nullptr; }

  private:
    MainWindow(const AppContext& context, Bridge& bridge);
    void build_web_context(bool automation);
    void build_view(bool automation);
    void build_window(GtkApplication* application);

    static void serve_resource(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session,
                                                    gpointer self);

    const AppContext& context_;
    Bridge& bridge_;
    Owned<WebKitWebContext, g_object_unref> web_context_;
    GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list until destroyed
    WebKitWebView* view_ = nullptr;  // owned by window_
};

}  // namespace tarnvale
