#include "web_context.hpp"

#include <cstdio>
#include <filesystem>

#include "ui_files.hpp"

namespace pendula::shell::gtk {

namespace fs = std::filesystem;

namespace {

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& setup = *static_cast<const WebContextSetup*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, setup.configuration->product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(setup.configuration->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     const auto& s = *static_cast<const WebContextSetup*>(d);
                     return s.automated_view ? s.automated_view() : nullptr;
                   }),
                   data);
}

}  // namespace

Result<WebContext> make_web_context(const WebContextSetup& setup) {
  std::string data_dir = setup.data_directory;
  if (data_dir.empty()) data_dir = (fs::current_path() / "webdata").string();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const std::string cache_dir = (fs::path(data_dir) / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebContext web;
  web.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!web.context) return make_error("the web view could not start");
  // One small page from the program itself and API calls that must not be cached: the
  // lean model keeps the web process's memory and page caches near empty.
  webkit_web_context_set_cache_model(web.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!setup.extensions_directory.empty()) {
    webkit_web_context_set_web_extensions_directory(web.context,
                                                    setup.extensions_directory.c_str());
  }

  if (setup.automation) {
    webkit_web_context_set_automation_allowed(web.context, TRUE);
    g_signal_connect(web.context, "automation-started", G_CALLBACK(on_automation_started),
                     const_cast<WebContextSetup*>(&setup));
  }
  serve_ui_files(web.context, setup.configuration->files);
  web.content_manager = webkit_user_content_manager_new();
  return web;
}

}  // namespace pendula::shell::gtk
