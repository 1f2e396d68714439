#include "navigation.hpp"

#include <iostream>

namespace pendula::shell::gtk {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!navigation_allowed(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// load-changed is the top frame's alone: a committed document off the app origin is
// replaced by the app page at once.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (top_frame_allowed(uri)) return;
  const auto* home = static_cast<const std::string*>(data);
  std::cerr << "[Pendula] The window left the app for " << (uri ? uri : "(no address)")
            << "; loading the app again.\n";
  webkit_web_view_load_uri(view, home->c_str());
}

}  // namespace

std::optional<std::string> app_path_of(const char* uri) {
  if (!uri) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<std::string> path;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && g_ascii_strcasecmp(scheme, kAppScheme) == 0 &&
      g_ascii_strcasecmp(host, kAppHost) == 0 && g_uri_get_port(parsed) == -1) {
    char* unescaped = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
    path = unescaped ? unescaped : "";
    g_free(unescaped);
  }
  g_uri_unref(parsed);
  return path;
}

std::string app_address(std::string path) {
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kAppScheme) + "://" + kAppHost + "/" + path;
}

bool navigation_allowed(const char* uri) {
  if (!uri) return false;
  if (app_path_of(uri)) return true;
  return g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0;
}

bool top_frame_allowed(const char* uri) {
  return app_path_of(uri).has_value();
}

void enable_navigation_guard(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
#else
  (void)settings;  // no guard in the page: the top frame's return below still holds
#endif
}

void guard_navigation(WebKitWebView* view, const std::string& home) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(on_load_changed), new std::string(home),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

}  // namespace pendula::shell::gtk
