// The web views and their pages: the shared web context serving the embedded assets, one view per
// window with its own content manager, the bridge in both directions (a page's calls with their
// replies, events to a page), and the policy that keeps every view on its own pages.
#include "app_private.hpp"
#include "callbacks.hpp"
#include "launch_env.hpp"
#include "wisko_desktop/shell/app_config.hpp"
#include "wisko_desktop/shell/assets.hpp"

namespace wisko_desktop::shell::gtk {

namespace {

// The page's side of the bridge, defined before any of its scripts runs.
constexpr const char* kBridgeScript =
    "window.__wiskoNative = { invoke: (cmd, args) => "
    "window.webkit.messageHandlers.wisko.postMessage({ cmd, args: args ?? {} }) };";
// The names event and payload are the arguments deliver passes. The bridge script defines only
// invoke, so the page itself has to add emit before events can reach it.
constexpr const char* kEmitFunction = "window.__wiskoNative.emit(event, JSON.parse(payload));";

// Returning TRUE means the decision was made here, FALSE leaves it to WebKit. Responses, the
// remaining kind, are left to WebKit; navigations and new windows are always decided here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The closing slash makes the prefix test cover the whole origin: without it, a longer origin
  // that merely begins with the same characters would pass as the application's own.
  std::string own = std::string(shell::kAssetOrigin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(own)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user followed opens in the browser; the view itself never leaves its page.
  bool web = uri.starts_with("https://") || uri.starts_with("http://");
  // Without a user gesture, as when a script sets the location, nothing is opened and the request
  // is just dropped. The same happens to other schemes, and to an own page asked for in a new
  // window.
  if (web && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    GAppLaunchContext* launch = launch_context();
    if (!g_app_info_launch_default_for_uri(uri.c_str(), launch, &error)) {
      logger().warn("opening a link: {}", error ? error->message : "failed");
      g_clear_error(&error);
    }
    g_object_unref(launch);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const shell::Asset* asset = path ? shell::find_asset(path) : nullptr;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream borrows the asset's bytes, as no free function is given. WebKit may read them after
  // this function returns, so they must stay in place until then.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string mime(shell::mime_type_for(asset->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The response takes ownership of these headers, which is why they are not released below with
  // the response and the stream.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(shell::content_security_policy());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// Reports the first command answered for this window, once, whether it was resolved or rejected.
// Calls refused before their command was known carry an empty name and do not count, nor do the
// "shell:" commands.
void WebReply::answered() {
  if (!entry_->answered && !command_.empty() && !command_.starts_with("shell:")) {
    entry_->answered = true;
    entry_->app->first_answer(*entry_, command_);
  }
}

void WebReply::resolve(Json value) {
  // A command may finish after its window was destroyed; the destroy handler has then cleared
  // alive and the answer is dropped.
  if (!entry_->alive) return;
  std::string text = wisko_base::json::dump(value);
  JSCValue* v = jsc_value_new_from_json(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, v);
  g_object_unref(v);
  answered();
}

void WebReply::reject(std::string text) {
  if (!entry_->alive) return;
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  answered();
}

void App::make_web_context() {
  // The web processes run in WebKit's sandbox; the pages come only from the embedded assets.
  context_ = webkit_web_context_new();
  // WebKit accepts this only before the context has started a web process, so it has to come ahead
  // of the first view.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(shell::kAssetScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Marked secure, the pages count as a secure origin like https; marked CORS-enabled, the scheme
  // may take part in cross-origin requests instead of being refused for its name.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Builds the view but does not store it: the caller must set entry->view before loading a page,
// because handle_message and deliver read it from there.
WebKitWebView* App::make_view(const std::shared_ptr<WindowEntry>& entry) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "wisko", nullptr);
  // The signal detail must be the handler name registered above, which is also the one the bridge
  // script posts to. The captured entry stays alive as long as this handler does, and TRUE tells
  // WebKit that the reply will be given, possibly later.
  connect(ucm, "script-message-with-reply-received::wisko",
          [entry](WebKitUserContentManager*, JSCValue* value,
                  WebKitScriptMessageReply* reply) -> gboolean {
            entry->app->handle_message(entry, value, reply);
            return TRUE;
          });

  // The pages are small and draw little: software painting costs less memory than GL buffers
  // for every view (on software GL each window kept some 20 MiB of them), and no page keeps an
  // earlier page alive for going back.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-access-clipboard", TRUE,
      "enable-write-console-messages-to-stdout", options_.console_to_stdout ? TRUE : FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-webgl", FALSE, "enable-page-cache", FALSE,
      nullptr);
  GObject* view = nullptr;
  // Later views are related to the first one, from which they take the web context and whose web
  // process they can share; that is why only the first names the context.
  if (first_view_) {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                 "user-content-manager", ucm, "settings", settings, nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                 "user-content-manager", ucm, "settings", settings, nullptr));
  }
  g_object_unref(settings);
  g_object_unref(ucm);
  auto* web_view = WEBKIT_WEB_VIEW(view);
  // The added reference keeps the first view usable for relating others after its window is gone.
  // The floating reference from g_object_new is left for the container that create puts the view
  // in.
  if (!first_view_) first_view_ = WEBKIT_WEB_VIEW(g_object_ref(view));

  WindowEntry* e = entry.get();
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), e);
  connect(web_view, "context-menu",
          [](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*) -> gboolean {
            return TRUE;
          });
  connect(web_view, "web-process-terminated",
          [e](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
            logger().warn("the page of {} ended (reason {}); reloading it", e->label,
                          static_cast<int>(reason));
            // Going through load also clears the window's event subscriptions, which ended with
            // the old page. Passing the entry's own label and url is fine because load copies the
            // new url before assigning it.
            e->app->load(e->label, e->url, gtk_window_get_title(e->window));
          });
  connect(web_view, "load-changed", [e](WebKitWebView*, WebKitLoadEvent ev) {
    // A new page subscribes anew.
    if (ev == WEBKIT_LOAD_STARTED) e->app->router_.forget(e->label);
    if (ev == WEBKIT_LOAD_FINISHED && e->label == windows::kPopover) e->app->style_popover(*e);
  });
  connect(web_view, "button-press-event", [e](GtkWidget*, GdkEventButton* ev) -> gboolean {
    e->last_press = {static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                     static_cast<gint>(ev->y_root), ev->time};
    // The press is only noted, with its position on the screen rather than in the view; FALSE lets
    // the page receive it as usual.
    return FALSE;
  });
  return web_view;
}

// Sends without asking whether the page listens; emit_to and emit_all check the router first. The
// payload travels as JSON text inside a variant and is parsed in the page. No callback is passed,
// so a script error there goes unnoticed here.
void App::deliver(WindowEntry& entry, std::string_view event, const Json& payload) {
  if (!entry.alive) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  std::string name(event);
  std::string text = wisko_base::json::dump(payload);
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(entry.view, kEmitFunction, -1,
                                                 g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void App::handle_message(const std::shared_ptr<WindowEntry>& entry, JSCValue* value,
                         WebKitScriptMessageReply* reply) {
  // The empty command keeps the two refusals below from counting as the window's first answer;
  // once the name is known, a reply carrying it takes over.
  auto answer = std::make_shared<WebReply>(entry, reply, jsc_value_get_context(value), "");
  const char* current = webkit_web_view_get_uri(entry->view);
  std::string own = std::string(shell::kAssetOrigin) + "/";
  // The view's present address is tested, not anything in the message, so a page cannot vouch for
  // itself. A view without an address is refused too.
  if (!current || !std::string_view(current).starts_with(own)) {
    answer->reject("commands are taken only from the application's own pages");
    return;
  }
  gchar* raw = jsc_value_to_json(value, 0);
  auto message = wisko_base::json::parse(raw ? raw : "");
  g_free(raw);
  if (!message || !message->is_object() || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    answer->reject("a call names its command");
    return;
  }
  std::string cmd = (*message)["cmd"].get<std::string>();
  // A call without arguments gets an empty object, as the bridge script itself sends: a call of
  // invoke("x") arrives as cmd "x" with args {}.
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  answer = std::make_shared<WebReply>(entry, reply, jsc_value_get_context(value), cmd);
  // Handled ahead of the dispatcher test, so the shell's own commands work while there is no
  // dispatcher yet.
  if (cmd.starts_with("shell:")) {
    shell_call(entry, cmd, args, answer);
    return;
  }
  if (!dispatcher_) {
    answer->reject("the application is still starting");
    return;
  }
  // The call shares the reply object, so a command can answer after this function has returned.
  // Here cmd is copied while args is moved, because the refusal below still needs the name. A
  // false result means the command is unknown, and the page gets its answer here instead of
  // waiting for one.
  commands::Call call{cmd, std::move(args), entry->label, answer};
  if (!dispatcher_->dispatch(std::move(call))) answer->reject(commands::unknown_command_text(cmd));
}

}  // namespace wisko_desktop::shell::gtk
