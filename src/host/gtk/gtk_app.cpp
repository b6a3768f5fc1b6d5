/*
 * Runs the program's windows on GTK, each holding a WebKit view, and carries calls and events
 * between their pages and the program. add_window builds a window, injects the bridge script with
 * a fresh token and connects the signals, which arrive in Callbacks with the HostWindow or the
 * GtkApp as their data. A page's message goes through script_message to handle_message, which
 * checks it and passes it to the command table or to host_operation; the answer returns through a
 * PendingReply. emit and deliver take events the other way. Answers and events that start on
 * another thread reach GTK and WebKit through run_on_main.
 */
#include "host/gtk/gtk_app.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "host/gio/launch_env.hpp"
#include "host/launcher.hpp"
#include "host/gtk/bridge_protocol.hpp"
#include "host/gtk/bridge_script.hpp"

namespace host::gtk {

namespace {

auto log() { return common::logger("host::gtk"); }

// One page call waiting for its answer. The reply object belongs to WebKit and is touched only
// on the main thread, also when the last owner of this holder lives elsewhere.
class PendingReply {
 public:
  // Takes references of its own, because the signal handler that received the reply returns before
  // a slow command has answered.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // A copy would release the same two references twice; callbacks share one holder through a
  // shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // The two pointers move into a heap pair because the release may run after this object is
    // gone: from a worker thread it is only queued here.
    auto* parts = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply_, context_);
    // A null context means the default one, which the main loop runs. Called on the main thread,
    // the function runs at once; from another thread it waits for the loop.
    g_main_context_invoke(nullptr, +[](gpointer data) -> gboolean {
      auto* p = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
      webkit_script_message_reply_unref(p->first);
      g_object_unref(p->second);
      delete p;
      return G_SOURCE_REMOVE;
    }, parts);
  }

  // Main thread only.
  void send(const std::string& envelope) {
    // A message takes one answer, so a second one is dropped. The flag needs no lock because send
    // stays on the main thread.
    if (sent_) return;
    sent_ = true;
    // The envelope travels as a JavaScript string, which the bridge script parses with JSON.parse.
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  // Both pointers are owned references, taken in the constructor and given back in the destructor.
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

std::string page_uri(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string_view path = url;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}://{}/{}", kPageScheme, kPageHost, path);
}

ipc::Json size_json(int width, int height) { return ipc::Json{{"width", width}, {"height", height}}; }

// WebKit would keep its website data (and its HSTS list, which counts as cache) in
// $XDG_DATA_HOME/<program name>, which is also the installed resource folder's name
// (<prefix>/share/scrivlet, with the prefix ~/.local): both go to the program's own data folder
// instead. Without one, they are kept in memory only.
WebKitWebContext* new_web_context(const Paths& paths) {
  auto data = paths.app_data_dir();
  if (!data) return webkit_web_context_new_ephemeral();
  const std::string dir = (*data / "webkit").string();
  const std::string cache = (*data / "webkit" / "cache").string();
  // The property list has to end with a null pointer. The manager copies both strings, so the
  // locals may go at the end of the function.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  // The context holds its own reference to the manager, so ours is dropped right after.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

// A window the user cannot resize: GTK's own non-resizable mode sizes a window to its child's
// natural size and ignores ours, so the size is pinned with equal minimum and maximum hints.
void set_fixed_size(GtkWidget* widget, int width, int height) {
  GtkWindow* window = GTK_WINDOW(widget);
  GdkGeometry hints{};
  // With equal limits, 400 by 300 for example, the window manager is left no other size to offer.
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  // Hints only limit later sizes; the resize brings the window to the wanted one.
  gtk_window_resize(window, width, height);
  // GTK itself still counts this window as resizable, so the mark is what has_fixed_size goes by.
  // Any value but null would do.
  g_object_set_data(G_OBJECT(window), "scrivlet-fixed-size", GINT_TO_POINTER(1));
}

// Asking GTK whether the window is resizable would not tell, because set_fixed_size leaves that
// property alone.
bool has_fixed_size(GtkWidget* window) { return g_object_get_data(G_OBJECT(window), "scrivlet-fixed-size") != nullptr; }

// Undoes set_fixed_size. The empty mask drops every geometry hint, so a minimum size set by
// add_window goes too.
void set_free_size(GtkWidget* window) {
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, nullptr, static_cast<GdkWindowHints>(0));
  // Storing null takes the mark away again.
  g_object_set_data(G_OBJECT(window), "scrivlet-fixed-size", nullptr);
}


// ---- signal handlers ----------------------------------------------------------------------

struct GtkApp::Callbacks {
  // Answers one request for the page scheme. An address outside our origin, a path that cannot be
  // decoded and a page the provider does not have all leave served empty and end as a 404 with no
  // body.
  static void page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<host::assets::Served> served;
    if (uri && is_local_origin(uri)) {
      const char* raw_path = webkit_uri_scheme_request_get_path(request);
      // Gives null for a malformed escape or an escaped zero byte, which is why the path is tested
      // before the lookup. Freeing null below does nothing.
      char* path = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
      SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
      // htmx sends this header with its own requests. Only its presence counts, not its value, and
      // it asks the provider for a fragment instead of a whole page.
      bool fragment = headers && soup_message_headers_get_one(headers, "HX-Request") != nullptr;
      if (path) served = app->options_.pages(path, fragment);
      g_free(path);
    }

    std::string body = served ? std::move(served->body) : std::string();
    // g_bytes_new copies the body, so the stream does not depend on the local string after this
    // function returns.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(out, "X-Content-Type-Options", "nosniff");
    if (served) {
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
      webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
      // Once headers are set they are the whole header block: without the type in it, nosniff
      // makes WebKit refuse every script.
      soup_message_headers_append(out, "Content-Type", served->mime.c_str());
      // An empty policy means no header at all rather than an empty one.
      if (!served->csp.empty()) soup_message_headers_append(out, "Content-Security-Policy", served->csp.c_str());
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
      soup_message_headers_append(out, "Content-Type", "text/plain");
    }
    // The response takes over the header block, so it is not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(response, out);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Receives one message from a page. The answer may come much later and from another thread, so
  // the callback carries the reply holder with it.
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    // std::function needs a callable that can be copied, which PendingReply is not; the shared_ptr
    // makes it so, and the last copy to go releases the reply.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    std::string text;
    // A value that is not a string leaves the text empty and goes on to the parser like any other
    // message.
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw ? raw : "";
      g_free(raw);
    }
    window->app_.handle_message(*window, text, [pending](std::string envelope) { pending->send(envelope); });
    // Tells WebKit that the reply is taken care of, even if it has not been sent yet.
    return TRUE;
  }

  // Keeps a window on our own pages. Returning FALSE leaves the decision to WebKit's default
  // handling; returning TRUE says it has been made here.
  static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    // Other decisions, such as those about a response, carry no navigation action, so they must
    // leave before the cast below.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request for a new window is refused even when it asks for one of our own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_local_origin(uri)) {
      auto* window = static_cast<HostWindow*>(data);
      log()->warn("Refused navigation of window {} to {}", window->label(), uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // The page's alert() and confirm() as the program's own message boxes, titled with its name
  // (WebKit's would be headed with the page's address). Prompts keep WebKit's handling.
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    // Returning FALSE hands the dialog back to WebKit; returning TRUE means a box of ours stands
    // for it.
    auto* window = static_cast<HostWindow*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool question = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The page's text goes in through "%s", so a percent sign in it is not read as a format. Only
    // a confirm box is modal; both kinds go away with their window.
    GtkWidget* box = gtk_message_dialog_new(
        GTK_WINDOW(window->window_),
        static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | (question ? GTK_DIALOG_MODAL : 0)),
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), window->app_.config_.package.product_name.c_str());
    if (!question) {
      // alert() returns at once: the page goes on while the message stands.
      g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(box);
      return TRUE;
    }
    // confirm() waits for the answer; the box may also go with its window, which answers "no".
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // Keeps the dialog alive after this handler returns. WebKit holds the page's script until the
    // dialog is closed, which the destroy handler does.
    webkit_script_dialog_ref(dialog);
    // Any response but OK, closing the box included, counts as "no". Destroying the box then runs
    // the destroy handler below, so the answer has to be set first.
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer dialog) {
      webkit_script_dialog_confirm_set_confirmed(static_cast<WebKitScriptDialog*>(dialog), response == GTK_RESPONSE_OK);
      gtk_widget_destroy(GTK_WIDGET(box));
    }), dialog);
    // Both endings pass here, an answer and the loss of the parent window, so the dialog is closed
    // and released exactly once.
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer dialog) {
      webkit_script_dialog_close(static_cast<WebKitScriptDialog*>(dialog));
      webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(dialog));
    }), dialog);
    gtk_window_present(GTK_WINDOW(box));
    return TRUE;
  }

  // Returning no view makes window.open fail in the page.
  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // A page that closes itself goes through the same question as the user's close button: the close
  // handler may keep the window.
  static void view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    if (!window->close_requested()) gtk_widget_destroy(window->window_);
  }

  // TRUE stops GTK from destroying the window, FALSE lets it go on. A handler that hides the
  // window instead therefore has to return true.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<HostWindow*>(data)->close_requested() ? TRUE : FALSE;
  }

  // window_destroyed frees the HostWindow, so nothing may use the pointer after this call.
  static void destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    window->app_.window_destroyed(*window);
  }

  // Waits for the commit because until then the old document is still there and may take events.
  // The id counter is not reset, so a new page's ids never equal those of the old one.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has none of the old one's subscriptions.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<HostWindow*>(data)->listeners_.clear();
  }

  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    // The main page carries the hotkey bridge: a page lost to a crash is loaded again.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* window = static_cast<HostWindow*>(data);
    // Any other reason that gets this far is logged as a crash.
    const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit exceeded" : "crashed";
    log()->error("Web process of window {} ended ({}); reloading its page", window->label(), cause);
    // Nothing listens there until the reloaded page subscribes again.
    window->listeners_.clear();
    webkit_web_view_reload(view);
  }

  // An automation session drives the existing main window instead of opening a view of its own.
  // Without a main window it gets none.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    HostWindow* main = app->find("main");
    return main ? main->web_view() : nullptr;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->config_.package.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the info.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), app);
  }
};

// ---- HostWindow ---------------------------------------------------------------------------

HostWindow::HostWindow(GtkApp& app, std::string label, GtkWidget* window, WebKitWebView* view)
    : app_(app), label_(std::move(label)), window_(window), view_(view) {}

// The signal handlers carry a raw pointer to this object. Disconnecting by that pointer removes
// them together, so a signal added later with the same data needs no line of its own here, as long
// as it sits on one of these three objects.
HostWindow::~HostWindow() {
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
}

// GTK reports no failure for showing, hiding or presenting a window, so these three methods always
// succeed.
std::expected<void, std::string> HostWindow::show() {
  gtk_widget_show(window_);
  return {};
}

std::expected<void, std::string> HostWindow::hide() {
  gtk_widget_hide(window_);
  return {};
}

// Presenting also shows a hidden window, so no show call is needed first.
std::expected<void, std::string> HostWindow::set_focus() {
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

bool HostWindow::is_visible() const { return gtk_widget_get_visible(window_); }

// Replaces the handler set before; an empty function removes it.
void HostWindow::on_close_requested(std::function<bool()> handler) { close_handler_ = std::move(handler); }

// Returns true when the handler has dealt with the request and the window must stay. Without a
// handler the answer is false and the window closes.
bool HostWindow::close_requested() {
  if (!close_handler_) return false;
  auto handler = close_handler_;  // the handler may replace itself
  return handler();
}

// ---- GtkApp -------------------------------------------------------------------------------

GtkApp::GtkApp(host::config::AppConfig config, const ipc::CommandTable& commands, Options options)
    : config_(std::move(config)),
      commands_(commands),
      options_(std::move(options)),
      paths_(PathsConfig{.identifier = config_.package.identifier, .resource_dir_override = {}}),
      main_thread_(std::this_thread::get_id()) {
  // The caller may supply its own page source; without one, pages come from the built-in resolver.
  if (!options_.pages) options_.pages = [](std::string_view path, bool fragment) { return host::assets::resolve(path, fragment); };
  g_set_application_name(config_.package.product_name.c_str());
  host::gio::tune_webkit();

  const auto& icon = config_.default_window_icon_rgba;
  // Only an icon of 32 by 32 RGBA pixels is used, which is 4096 bytes. Data of another length is
  // passed over and no default icon is set.
  if (icon.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    // The last argument is the length of a row, 32 * 4 = 128 bytes. The pixbuf refers to the bytes
    // without copying them and holds its own reference, so ours can be dropped below.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
}

WebKitWebContext* GtkApp::web_context() {
  // Made on first use, after the first window is on screen: setting WebKit up takes a while.
  if (context_) return context_;
  context_ = new_web_context(paths_);
  // Local pages from memory: no page cache for back and forward, the smallest memory cache.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to come before the first view loads, or WebKit would not know the scheme of our pages.
  register_page_scheme();
  // Automation is allowed on the context here and again on each view in add_window; a session
  // needs both.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(Callbacks::automation_started), this);
  }
  return context_;
}

GtkApp::~GtkApp() {
  for (auto& [label, window] : windows_) {
    // Destroying the window would otherwise call window_destroyed, which erases from the map this
    // loop is walking through.
    g_signal_handlers_disconnect_by_data(window->window_, window.get());
    gtk_widget_destroy(window->window_);
  }
  windows_.clear();
  if (context_) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }
}

void GtkApp::register_page_scheme() {
  const std::string scheme(kPageScheme);
  // The app itself is the callback's data and is not WebKit's to free, hence no destroy function.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), Callbacks::page_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Makes WebKit treat our pages like ones from a secure origin, so features limited to secure
  // contexts work in them.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Lets requests to the scheme take part in CORS instead of failing for their scheme alone.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Makes the windows in the order of the configuration. The main window should come before the
// others: one made earlier finds no main view to relate to and is given the web context directly.
common::Status GtkApp::create_config_windows() {
  for (const auto& window : config_.windows) {
    SCRIV_TRY(auto created, add_window(window, WindowStyle{.related_to_main = window.label != "main"}));
    (void)created;
    // window_destroyed goes by these labels to decide when the program ends. They stay in the list
    // after their window has closed.
    config_labels_.push_back(window.label);
  }
  return {};
}

// Builds a window from its configuration and style, shows it early, then adds the view and loads
// the page. windows_ owns the result; the returned pointer holds until the window is destroyed.
common::Result<HostWindow*> GtkApp::add_window(const host::config::WindowConfig& config, const WindowStyle& style) {
  // Tested before any widget exists, so a duplicate label fails without leaving a half-made window
  // behind.
  if (windows_.contains(config.label)) return common::fail(fmt::format("a window labelled {} already exists", config.label));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gwin = GTK_WINDOW(window);
  // An untitled window would read "Unnamed Window" in a window manager's title bar.
  gtk_window_set_title(gwin, (config.title.empty() ? config_.package.product_name : config.title).c_str());
  gtk_window_set_default_size(gwin, config.width, config.height);
  // One limit above zero is enough to set the hint; the other goes in as configured.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(gwin, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(gwin, GTK_WIN_POS_CENTER);
  // Comes after the minimum size because each call replaces the window's geometry hints as a
  // whole: for a fixed window the pinned size must win.
  if (!config.resizable) set_fixed_size(window, config.width, config.height);
  gtk_window_set_decorated(gwin, config.decorations);
  gtk_window_set_deletable(gwin, config.closable);
  gtk_window_set_keep_above(gwin, config.always_on_top || style.keep_above);
  gtk_window_set_focus_on_map(gwin, config.focus);
  gtk_window_set_accept_focus(gwin, style.accept_focus);
  gtk_window_set_skip_taskbar_hint(gwin, style.skip_taskbar);
  gtk_window_set_skip_pager_hint(gwin, style.skip_taskbar);
  // Becomes true only when the screen has a visual with alpha and a compositor is running. The
  // choice of the view's background below depends on it.
  bool see_through = false;
  if (config.transparent || style.transparent_view) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
      // The visual has to be set before the window is realized, so this must stay ahead of the
      // show below.
      gtk_widget_set_visual(window, rgba);
      // Stops GTK from painting its own background, which would cover the transparent parts.
      gtk_widget_set_app_paintable(window, TRUE);
      see_through = true;
    }
  }
  if (config.visible) {
    // On screen at once: the webview and the setup step after it take a while.
    gtk_widget_show(window);
    // Sends the pending requests to the display now; the main loop cannot do it while this
    // function is still working.
    gdk_display_flush(gtk_widget_get_display(window));
  }

  WebKitWebContext* context = web_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Each window has a token of its own. The same value goes into the script and into the
  // HostWindow, and handle_message compares the two.
  const std::string token = new_bridge_token();
  const std::string script = bridge_script(token);
  // The two null lists put no limit on the addresses, so every document in the top frame gets the
  // script.
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  const std::string handler(kMessageHandlerName);
  // The null world name means the page's default script world, which is where the injected bridge
  // script looks for the handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // Static pages and one small canvas draw fine without GL; compositing costs the web process
  // over 100 MB of buffers at idle.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Scripts cannot open a window without a user's action; the attempts that remain end in
  // decide_policy or create_view.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Null while the main window itself is being made, because it enters windows_ only further down.
  // A related view shares the web process of the main one and takes its context from there, which
  // is why only the other branch names the context.
  HostWindow* main = find("main");
  // Each view gets a content manager of its own, so a message tells by itself which window
  // (and so which grants) it came from.
  GObject* object =
      (style.related_to_main && main)
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->web_view(), "user-content-manager", content,
                                  "settings", settings, "is-controlled-by-automation",
                                  static_cast<gboolean>(options_.automation), nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                  "settings", settings, "is-controlled-by-automation",
                                  static_cast<gboolean>(options_.automation), nullptr));
  // The view holds its own references to the settings and the content manager by now.
  g_object_unref(settings);
  g_object_unref(content);
  auto* view = WEBKIT_WEB_VIEW(object);

  // The background starts fully transparent and stays so when the window can show what lies behind
  // it.
  if (style.transparent_view) {
    GdkRGBA background{0, 0, 0, 0};
    // Without a compositor nothing behind the window shows through: the page's clear parts take
    // the theme's window colour, as they would over GTK's own background, not black.
    if (!see_through && !gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_bg_color", &background)) {
      // Opaque white, for a theme that does not define the colour.
      background = {1, 1, 1, 1};
    }
    webkit_web_view_set_background_color(view, &background);
  }
  // The view starts with a floating reference, which the container takes over: from here on the
  // window owns the view.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  // Registered before the signals are connected and the page is loaded, so the first callback
  // already finds the window and its token.
  auto owned = std::make_unique<HostWindow>(*this, config.label, window, view);
  HostWindow* host_window = owned.get();
  host_window->bridge_token_ = token;
  windows_.emplace(config.label, std::move(owned));

  // The part after the colons limits the signal to our own handler name. The data is the raw
  // HostWindow pointer, as for the signals below, and the HostWindow destructor disconnects them.
  g_signal_connect(webkit_web_view_get_user_content_manager(view),
                   fmt::format("script-message-with-reply-received::{}", kMessageHandlerName).c_str(),
                   G_CALLBACK(Callbacks::script_message), host_window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Callbacks::decide_policy), host_window);
  g_signal_connect(view, "create", G_CALLBACK(Callbacks::create_view), host_window);
  g_signal_connect(view, "script-dialog", G_CALLBACK(Callbacks::script_dialog), host_window);
  g_signal_connect(view, "close", G_CALLBACK(Callbacks::view_close), host_window);
  g_signal_connect(view, "load-changed", G_CALLBACK(Callbacks::load_changed), host_window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Callbacks::web_process_terminated), host_window);
  g_signal_connect(window, "delete-event", G_CALLBACK(Callbacks::delete_event), host_window);
  g_signal_connect(window, "destroy", G_CALLBACK(Callbacks::destroyed), host_window);

  // Comes last: no page can post a message or start a navigation before its handlers are
  // connected.
  webkit_web_view_load_uri(view, page_uri(config.url).c_str());
  return host_window;
}

// Gives null for an unknown label. The pointer is borrowed from windows_ and must not be kept
// beyond the window's end.
HostWindow* GtkApp::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Takes a destroyed window out of the map and ends the program when no configured window is left.
void GtkApp::window_destroyed(HostWindow& window) {
  const std::string label = window.label();
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The object moves to a local so that the map no longer lists it while it still exists; it is
  // freed when this function returns.
  std::unique_ptr<HostWindow> owned = std::move(it->second);
  windows_.erase(it);
  // The program ends with its last configured window, as long as no handler kept it open.
  bool configured_left = std::ranges::any_of(config_labels_, [this](const auto& l) { return windows_.contains(l); });
  // This is the member exit, not the C function. With "main" and "settings" configured, closing
  // "main" goes on and closing "settings" then quits with 0, even if a window added later is still
  // open. A program without configured windows does not end here.
  if (!configured_left && !config_labels_.empty()) exit(0);
}

// ---- bridge -------------------------------------------------------------------------------

void GtkApp::handle_message(HostWindow& window, const std::string& text, std::function<void(std::string)> reply) {
  // Every way out of this function has to lead to a reply, or the page's promise would never
  // settle.
  auto request = parse_bridge_request(text);
  if (!request) {
    reply(reply_envelope(std::unexpected(request.error())));
    return;
  }
  // The label and origin come from the view the message arrived on, never from the page.
  const char* uri = webkit_web_view_get_uri(window.web_view());
  // A view without an address is checked with an empty one.
  if (!is_trusted_message(*request, window.bridge_token_, uri ? uri : "")) {
    log()->warn("Refused a bridge message on window {} that did not come from its own page", window.label());
    reply(reply_envelope(std::unexpected(std::string("invalid bridge message: not from the window's own page"))));
    return;
  }

  if (request->kind == BridgeRequest::Kind::host_operation) {
    // The window counts as local here because messages from other pages were turned away just
    // above.
    if (!config_.capability.allows(request->name, window.label(), /*local=*/true)) {
      reply(reply_envelope(std::unexpected(refusal_message(request->name, window.label()))));
      return;
    }
    // The reply is copied into the callback because some operations, such as reading the
    // clipboard, answer after this function has returned.
    host_operation(window, request->name, request->args,
                   [reply](ipc::Reply answer) { reply(reply_envelope(answer)); });
    return;
  }

  ipc::Invocation invocation;
  // Name and args are moved out, so the request must not be read for them after this point.
  invocation.command = std::move(request->name);
  invocation.args = std::move(request->args);
  invocation.bytes_payload = request->bytes_payload;
  invocation.window_label = window.label();
  // A command may answer from any thread. The envelope is built on that thread, and only the
  // sending moves to the main one, where PendingReply has to be used.
  invocation.respond = [this, reply](ipc::Reply answer) {
    std::string envelope = reply_envelope(answer);
    if (is_main_thread()) {
      reply(std::move(envelope));
    } else {
      run_on_main([reply, envelope = std::move(envelope)] { reply(envelope); });
    }
  };
  // From here the command table answers through respond, at once or later.
  ipc::dispatch_or_reject(commands_, std::move(invocation), *this);
}

// Carries out one host operation on the window that asked. Each branch answers and returns, so an
// operation added here must do both, or it falls through to the error at the end. Runs on the main
// thread.
void GtkApp::host_operation(HostWindow& window, const std::string& op, const ipc::Json& args,
                            std::function<void(ipc::Reply)> respond) {
  // Reads a required string argument. Args that are not an object are treated like a missing key:
  // shell:open without its address answers "invalid args `path` for shell:open: missing required
  // key path".
  auto text_arg = [&](const char* key) -> common::Result<std::string> {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) return common::fail(fmt::format("invalid args `{}` for {}: missing required key {}", key, op, key));
    auto value = ipc::read_json<std::string>(*it);
    if (!value) return common::fail(fmt::format("invalid args `{}` for {}: {}", key, op, value.error()));
    return value;
  };
  GtkWindow* gwin = GTK_WINDOW(window.gtk_window());
  // Null until the window is realized; the state queries then answer false.
  GdkWindow* gdk = gtk_widget_get_window(window.gtk_window());
  auto state = [&](GdkWindowState flag) { return gdk && (gdk_window_get_state(gdk) & flag) != 0; };

  if (op == "event:listen") {
    auto event = text_arg("event");
    if (!event) return respond(std::unexpected(event.error()));
    // Ids count up for each window, so two subscriptions to one event stay apart and each can be
    // removed alone.
    int64_t id = window.next_listener_id_++;
    window.listeners_[*event].push_back(id);
    return respond(ipc::Json(id));
  }
  if (op == "event:unlisten") {
    auto event = text_arg("event");
    if (!event) return respond(std::unexpected(event.error()));
    // args is known to be an object here, because text_arg found a key in it.
    auto it = args.find("id");
    // An unknown event or a missing or non-integer id changes nothing and still answers null, so
    // unsubscribing twice does no harm. An emptied list stays in the map, which is why deliver
    // also tests for empty lists.
    if (auto found = window.listeners_.find(*event); found != window.listeners_.end() && it != args.end() && it->is_number_integer()) {
      std::erase(found->second, it->get<int64_t>());
    }
    return respond(ipc::Json(nullptr));
  }
  if (op == "event:emit") {
    auto event = text_arg("event");
    if (!event) return respond(std::unexpected(event.error()));
    // The test with contains is needed because reading a missing key from a const object is
    // undefined. The event goes to every listening window, the sender included.
    emit(*event, args.contains("payload") ? args["payload"] : ipc::Json(nullptr));
    return respond(ipc::Json(nullptr));
  }
  if (op == "webview:internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.web_view());
    // The inspector has a view only while it is open, so this tells which way to toggle.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return respond(ipc::Json(nullptr));
  }
  if (op == "window:start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.gtk_window()));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return respond(std::unexpected(std::string("no pointer device")));
    gint x = 0, y = 0;
    // The press reaches us as a page message and not as a GDK event, so the pointer's position is
    // read now, in root coordinates as the drag expects them.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the left one, the only button the script reports.
    gtk_window_begin_move_drag(gwin, 1, x, y, GDK_CURRENT_TIME);
    return respond(ipc::Json(nullptr));
  }
  if (op == "window:internal_toggle_maximize") {
    // A maximised window can always go back, but a fixed-size one is never maximised; the page
    // gets null in either case.
    if (gtk_window_is_maximized(gwin)) {
      gtk_window_unmaximize(gwin);
    } else if (!has_fixed_size(window.gtk_window())) {
      gtk_window_maximize(gwin);
    }
    return respond(ipc::Json(nullptr));
  }
  if (op == "clipboard:write_text") {
    auto text = text_arg("text");
    if (!text) return respond(std::unexpected(text.error()));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(), static_cast<gint>(text->size()));
    return respond(ipc::Json(nullptr));
  }
  if (op == "clipboard:read_text") {
    // GTK fetches the text asynchronously, so the callback moves to the heap to outlive this call.
    auto* pending = new std::function<void(ipc::Reply)>(std::move(respond));
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), +[](GtkClipboard*, const gchar* text, gpointer data) {
      // Takes the callback back into an owner, so it is freed after the answer. A clipboard
      // without text answers null, not an error.
      std::unique_ptr<std::function<void(ipc::Reply)>> answer(static_cast<std::function<void(ipc::Reply)>*>(data));
      (*answer)(text ? ipc::Json(text) : ipc::Json(nullptr));
    }, pending);
    return;
  }
  if (op == "clipboard:clear") {
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return respond(ipc::Json(nullptr));
  }
  if (op == "shell:open") {
    auto address = text_arg("path");
    if (!address) return respond(std::unexpected(address.error()));
    // Checked before the desktop is asked; a refused address is named in the error the page gets.
    if (!is_openable_address(*address)) {
      return respond(std::unexpected(fmt::format("shell:open only opens http(s), mailto and tel addresses, not {}", *address)));
    }
    GError* error = nullptr;
    GAppLaunchContext* launch = host::gio::new_user_launch_context();
    bool launched = g_app_info_launch_default_for_uri(address->c_str(), launch, &error);
    g_object_unref(launch);
    if (!launched) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      return respond(std::unexpected(message));
    }
    return respond(ipc::Json(nullptr));
  }

  // Read-only window queries.
  int width = 0, height = 0, x = 0, y = 0;
  // GTK counts in logical units and the answers are in device pixels: a window of 800 by 600 at
  // scale 2 reports 1600 by 1200.
  const int scale = gtk_widget_get_scale_factor(window.gtk_window());
  if (op == "window:inner_size" || op == "window:outer_size") {
    // The outer size includes the window manager's frame. Before the window is realized there is
    // no frame to measure, and the inner size is given instead.
    if (gdk && op == "window:outer_size") {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return respond(size_json(frame.width * scale, frame.height * scale));
    }
    gtk_window_get_size(gwin, &width, &height);
    return respond(size_json(width * scale, height * scale));
  }
  if (op == "window:inner_position" || op == "window:outer_position") {
    // Inner and outer position get the same answer here.
    gtk_window_get_position(gwin, &x, &y);
    return respond(ipc::Json{{"x", x * scale}, {"y", y * scale}});
  }
  if (op == "window:scale_factor") return respond(ipc::Json(scale));
  if (op == "window:title") return respond(ipc::Json(gtk_window_get_title(gwin) ? gtk_window_get_title(gwin) : ""));
  if (op == "window:is_visible") return respond(ipc::Json(window.is_visible()));
  if (op == "window:is_focused") return respond(ipc::Json(static_cast<bool>(gtk_window_is_active(gwin))));
  if (op == "window:is_maximized") return respond(ipc::Json(static_cast<bool>(gtk_window_is_maximized(gwin))));
  if (op == "window:is_minimized") return respond(ipc::Json(state(GDK_WINDOW_STATE_ICONIFIED)));
  if (op == "window:is_fullscreen") return respond(ipc::Json(state(GDK_WINDOW_STATE_FULLSCREEN)));
  // Reports the state the window manager has set, which may differ from what add_window asked for.
  if (op == "window:is_always_on_top") return respond(ipc::Json(state(GDK_WINDOW_STATE_ABOVE)));
  if (op == "window:is_decorated") return respond(ipc::Json(static_cast<bool>(gtk_window_get_decorated(gwin))));
  // Both follow the mark from set_fixed_size, because GTK's own property stays true for a pinned
  // window.
  if (op == "window:is_resizable" || op == "window:is_maximizable") {
    return respond(ipc::Json(!has_fixed_size(window.gtk_window())));
  }
  if (op == "window:is_closable") return respond(ipc::Json(static_cast<bool>(gtk_window_get_deletable(gwin))));
  // Fixed answers: neither is looked up.
  if (op == "window:is_minimizable" || op == "window:is_enabled") return respond(ipc::Json(true));
  if (op == "window:get_all_windows") {
    ipc::Json labels = ipc::Json::array();
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return respond(labels);
  }
  // An operation may be granted in the configuration and still be unknown here; the page then gets
  // this error.
  respond(std::unexpected(fmt::format("{} is not available in this host", op)));
}

// ---- events, hand-off, lifecycle ----------------------------------------------------------

void GtkApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The event is only a view of the caller's text, so it is copied before it may wait in the main
  // loop's queue.
  std::string name(event);
  // Serialised on the calling thread, so the payload need not outlive this call. Invalid UTF-8 is
  // replaced instead of making dump throw.
  std::string payload_json = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (is_main_thread()) {
    deliver(name, payload_json);
  } else {
    run_on_main([this, name = std::move(name), payload_json = std::move(payload_json)] { deliver(name, payload_json); });
  }
}

void GtkApp::deliver(const std::string& event, const std::string& payload_json) {
  // The claim handler comes first. When it takes the event, neither a page nor the undelivered
  // handler hears of it.
  if (claim_ && claim_(event)) return;
  // Both parts enter the script as JSON, so quotes in a name or payload stay inside their literal.
  // The test before the call makes a document without the bridge evaluate to undefined, which does
  // not count as taken.
  const std::string script = fmt::format("window.__SCRIVLET__&&window.__SCRIVLET__.event.__deliver({},{});",
                                         ipc::Json(event).dump(-1, ' ', false, ipc::Json::error_handler_t::replace),
                                         payload_json);
  // Collected before the first evaluation because the delivery needs their number. A window
  // appears once however many listeners it has: a single call runs all its matching handlers.
  std::vector<WebKitWebView*> targets;
  for (auto& [label, window] : windows_) {
    auto it = window->listeners_.find(event);
    if (it != window->listeners_.end() && !it->second.empty()) targets.push_back(window->web_view());
  }
  if (targets.empty()) {
    if (undelivered_) undelivered_(event, payload_json);
    return;
  }
  // A page whose process has died but whose end WebKit has not reported yet fails the
  // evaluation, and a page between its subscription and its handler has none to run: the event
  // is undelivered once no target took it. The delivery holds its own copy of the handler, so a
  // late answer never needs this app.
  struct Delivery {
    UndeliveredHandler undelivered;
    std::string event, payload_json;
    // Evaluations still without an answer. The one that brings this to zero reports and frees the
    // delivery.
    size_t pending = 0;
    bool delivered = false;
  };
  // Without an undelivered handler nobody needs the outcome, so nothing is allocated and the
  // evaluations below get no callback.
  Delivery* delivery = undelivered_ ? new Delivery{undelivered_, event, payload_json, targets.size(), false} : nullptr;
  // WebKit takes a plain function, so this lambda captures nothing and receives the delivery as
  // its data.
  auto evaluated = +[](GObject* view, GAsyncResult* result, gpointer data) {
    auto* d = static_cast<Delivery*>(data);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      // The bridge answers whether one of the page's handlers took it.
      d->delivered |= jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
      g_object_unref(value);
    } else {
      // At debug level: a dying page fails every event in flight; the handler tells what matters.
      log()->debug("Event {} did not reach a page: {}", d->event, error ? error->message : "unknown error");
      g_clear_error(&error);
    }
    // With two targets pending starts at 2. If the first page answers true, it drops to 1 and
    // waits; if the second then fails, it reaches 0, delivered is still true and the undelivered
    // handler is not called.
    if (--d->pending > 0) return;
    if (!d->delivered) d->undelivered(d->event, d->payload_json);
    delete d;
  };
  for (WebKitWebView* view : targets) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, delivery ? evaluated : nullptr, delivery);
  }
}

// Queues work for the main loop; called on the main thread, it still returns before the work runs.
// Whatever the work captures must live until then.
void GtkApp::run_on_main(std::function<void()> work) {
  // The job lives on the heap because GLib passes only a pointer. The free function below deletes
  // it once GLib drops the source.
  auto* job = new std::function<void()>(std::move(work));
  auto run = +[](gpointer data) -> gboolean {
    // An exception must not pass through GLib's C code, so it is logged and ends here.
    try {
      (*static_cast<std::function<void()>*>(data))();
    } catch (const std::exception& e) {
      log()->error("Main-thread work failed: {}", e.what());
    }
    // Makes the source run once; G_SOURCE_CONTINUE would repeat the work.
    return G_SOURCE_REMOVE;
  };
  auto free = +[](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (is_main_thread()) {
    // invoke would run it right here; the caller expects it later.
    g_idle_add_full(G_PRIORITY_DEFAULT, run, job, free);
  } else {
    // Queued with the same priority as the branch above, so jobs from both ways take their turns
    // in the order they were queued.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, job, free);
  }
}

// Asks the main loop to end; run then returns the code. Callers go on after this call, since
// nothing is torn down here.
void GtkApp::exit(int code) {
  if (!is_main_thread()) {
    run_on_main([this, code] { exit(code); });
    return;
  }
  // Set on every call, so the last code given before run returns is the one that counts.
  exit_code_ = code;
  if (!quitting_) {
    quitting_ = true;
    // Before the main loop has started there is nothing to quit; run sees quitting_ and does not
    // start it.
    if (gtk_main_level() > 0) gtk_main_quit();
  }
}

// Replaces the running process with a new start of the same program. What a normal exit would do
// has to be done by hand first, because exec runs no destructors.
void GtkApp::restart() {
  log()->info("Restarting {}", config_.package.product_name);
  // The process keeps its id across exec, so companions would not see their parent die: stop
  // them now, or the old language-model server keeps its port.
  if (auto launcher = services_.get<host::Launcher>()) launcher->stop_all();
  // Gives up the one-instance name now, or the new program could find it still taken.
  if (GApplication* unique = g_application_get_default()) {
    // Closing the connection makes the bus release the names it held. The synchronous call returns
    // only when that is done, before the new program asks for the name.
    if (GDBusConnection* bus = g_application_get_dbus_connection(unique)) g_dbus_connection_close_sync(bus, nullptr, nullptr);
  }
  // exec throws away buffered output, so the loggers and then the C streams are flushed while they
  // still exist.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::vector<char*> argv;
  // The pointers refer to the strings in options_, which stay in place until exec has copied them.
  for (auto& arg : options_.argv) argv.push_back(arg.data());
  // The new program needs at least its own name as the first argument.
  if (argv.empty()) argv.push_back(const_cast<char*>("scrivlet"));
  // execve finds the end of the list by this null.
  argv.push_back(nullptr);
  // Descriptors opened without close-on-exec (the log file, pipes) must not pile up with each restart.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve("/proc/self/exe", argv.data(), host::gio::user_environment());
  // Reached only when execve failed. The companions are stopped and the bus connection is closed
  // by now, so the process cannot simply go on.
  log()->error("Failed to restart: {}", std::strerror(errno));
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  // Ends at once without static destructors or exit handlers, hence the flush just before.
  std::_Exit(1);
}

// Blocks until exit is called and gives back its code. If exit came earlier, during setup, the
// loop is never entered.
int GtkApp::run() {
  if (!quitting_) gtk_main();
  return exit_code_;
}

}  // namespace host::gtk
