#include "ui_files.hpp"

#include <libsoup/soup.h>

#include <iostream>
#include <string>

#include "config/embed/embedded_ui.hpp"
#include "navigation.hpp"

namespace pendula::shell::gtk {

namespace {

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& files = *static_cast<const std::span<const EmbeddedFile>*>(user_data);
  auto path = app_path_of(webkit_uri_scheme_request_get_uri(request));
  const EmbeddedFile* file = path ? embed::find_embedded_file(files, *path) : nullptr;
  if (!file) return fail(request, G_IO_ERROR_NOT_FOUND, "not found");
  auto body = embed::decompress_embedded_file(*file);
  if (!body) {
    std::cerr << "[Pendula] " << body.error() << "\n";
    return fail(request, G_IO_ERROR_FAILED, body.error().c_str());
  }
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string type(file->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Length",
                              std::to_string(g_bytes_get_size(bytes)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_ui_files(WebKitWebContext* context, const std::span<const EmbeddedFile>& files) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme,
                                         const_cast<std::span<const EmbeddedFile>*>(&files),
                                         nullptr);
}

}  // namespace pendula::shell::gtk
