// A screenshot through the desktop portal: one Screenshot request, its Response signal,
// then the image the portal saved.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pendula/platform/wayland/desktop_bus.hpp"
#include "session_bus.hpp"

namespace pendula::platform::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// How often the wait looks whether the bus itself is still there.
constexpr guint kBusCheckMs = 200;
// Far above any screen's PNG (an 8K RGBA capture is about 130 MB raw), and a bound on what
// a stray file can make us read.
constexpr off_t kMaxCaptureBytes = off_t{512} * 1024 * 1024;

// The portal's answer, filled in by the signal handlers on our private context.
struct Exchange {
  bool answered = false;
  bool portal_left = false;
  guint32 response = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  if (exchange->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    return;
  }
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &exchange->response, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri)) exchange->uri = uri;
  g_variant_unref(results);
  exchange->answered = true;
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (std::strcmp(name, kPortal) == 0 && new_owner[0] == '\0') {
    static_cast<Exchange*>(data)->portal_left = true;
  }
}

gboolean set_flag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

gboolean keep_ticking(gpointer) {
  return G_SOURCE_CONTINUE;
}

// The object path the portal will use for our request: the sender's unique name without
// its ':' and with '.' turned to '_', then our token.
std::string request_path(GDBusConnection* c, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(c);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& ch : sender) {
    if (ch == '.') ch = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::string fresh_token() {
  static std::atomic<unsigned> counter{0};
  return "pendula_" + std::to_string(static_cast<unsigned>(getpid())) + "_" +
         std::to_string(counter.fetch_add(1) + 1);
}

// Reads the file the portal named and removes it: only a file:// URI, only a regular file
// (no symlink is followed), and only the very file that was read, in case the name was
// replaced between the two steps.
Result<std::vector<std::uint8_t>> take_capture_file(const std::string& uri) {
  GError* error = nullptr;
  gchar* raw_path = g_filename_from_uri(uri.c_str(), nullptr, &error);
  if (raw_path == nullptr) {
    std::string text = "The portal's screenshot is not a local file (" + uri + ")";
    g_error_free(error);
    return make_error(std::move(text));
  }
  const std::string path = raw_path;
  g_free(raw_path);

  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return make_error("Cannot open the portal's screenshot " + path + ": " + std::strerror(errno));
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return make_error("The portal's screenshot " + path + " is not a regular file");
  }
  if (opened.st_size > kMaxCaptureBytes) {
    close(fd);
    return make_error("The portal's screenshot " + path + " is too large to be an image");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(opened.st_size));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      close(fd);
      return make_error("Cannot read the portal's screenshot " + path + ": " + reason);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  struct stat named {};
  if (lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino) {
    (void)unlink(path.c_str());
  }
  return bytes;
}

Result<void> decode_and_use(const std::vector<std::uint8_t>& bytes,
                            const std::function<Result<void>(const ScreenView&)>& use) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    std::string text = std::string("Cannot decode the portal's screenshot: ") +
                       (error != nullptr ? error->message : "unknown format");
    if (error != nullptr) g_error_free(error);
    (void)gdk_pixbuf_loader_close(loader, nullptr);  // a no-op when it closed itself
    g_object_unref(loader);
    return make_error(std::move(text));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(loader);
    return make_error("Cannot decode the portal's screenshot: not an 8-bit RGB image");
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int in_stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* in = gdk_pixbuf_read_pixels(pixbuf);
  // The pipeline takes four bytes a pixel; a 3-channel image is widened, an alpha channel
  // is kept where the fourth byte goes (the pipeline never reads it).
  const std::size_t out_stride = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> rgbx(out_stride * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const guint8* src = in + static_cast<std::size_t>(y) * static_cast<std::size_t>(in_stride);
    std::uint8_t* dst = rgbx.data() + static_cast<std::size_t>(y) * out_stride;
    for (int x = 0; x < width; ++x, src += channels, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = channels == 4 ? src[3] : 0xff;
    }
  }
  g_object_unref(loader);
  ScreenView view;
  view.data = rgbx.data();
  view.width = static_cast<std::uint32_t>(width);
  view.height = static_cast<std::uint32_t>(height);
  view.stride = out_stride;
  view.bgrx = false;
  return use(view);
}

// Runs the request on a context of our own, so it behaves the same on any thread and
// never enters the GTK shell's main loop.
class Request {
 public:
  // `left` is what remains of `deadline`, the caller's whole allowance that texts name.
  Request(GDBusConnection* c, std::chrono::milliseconds left, std::chrono::milliseconds deadline)
      : c_(c), left_(left), deadline_(deadline), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~Request() {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(c_, id);
    if (timer_ != nullptr) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
    }
    if (ticker_ != nullptr) {
      g_source_destroy(ticker_);
      g_source_unref(ticker_);
    }
    // Let the unsubscriptions' pending callbacks run on the context before it goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Result<std::string> run() {
    timer_ = g_timeout_source_new(
        static_cast<guint>(std::clamp<std::int64_t>(left_.count(), 1, G_MAXINT)));
    g_source_set_callback(timer_, set_flag, &expired_, nullptr);
    g_source_attach(timer_, context_);
    ticker_ = g_timeout_source_new(kBusCheckMs);
    g_source_set_callback(ticker_, keep_ticking, nullptr, nullptr);
    g_source_attach(ticker_, context_);

    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        c_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortal, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &exchange_,
        nullptr));
    // Subscribe before calling: the portal may answer before the call's reply reaches us.
    const std::string token = fresh_token();
    std::string path = request_path(c_, token);
    subscribe_response(path);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    // The portal itself may be started for this: it is how a desktop offers the service.
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c_, kPortal, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::clamp<std::int64_t>(left_.count(), 1, G_MAXINT)), nullptr, &raw);
    if (reply == nullptr) return make_error(call_failure(raw));
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (path != handle) {
      // An older portal that ignores the token: follow the path it chose.
      path = handle;
      subscribe_response(path);
    }
    g_variant_unref(reply);

    while (!exchange_.answered && !expired_ && !exchange_.portal_left &&
           !g_dbus_connection_is_closed(c_)) {
      g_main_context_iteration(context_, TRUE);
    }
    if (exchange_.answered) {
      if (exchange_.response == 0) {
        if (exchange_.uri.empty()) {
          return make_error(std::string(kScreenshotFailed) + ": the portal named no file");
        }
        return exchange_.uri;
      }
      if (exchange_.response == 1 || refused_in_store()) return make_error(kScreenshotRefused);
      return make_error(kScreenshotFailed);
    }
    if (g_dbus_connection_is_closed(c_)) {
      return make_error("The session bus went away during the screenshot request");
    }
    if (exchange_.portal_left) {
      return make_error("The desktop portal stopped during the screenshot request");
    }
    // Nobody answered: withdraw the request, so no dialog stays behind for a capture that
    // nobody waits for any more.
    g_dbus_connection_call(c_, kPortal, path.c_str(), kRequest, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(c_, nullptr, nullptr);
    return make_error("The desktop did not answer the screenshot request within " +
                      bus::seconds_text(deadline_));
  }

 private:
  // The portal answers a refusal in its dialog, and every later request once the user
  // said no, with the same "other" code as a failure; its permission store tells them
  // apart. A program outside a sandbox has the empty app id there.
  bool refused_in_store() {
    std::string failure;
    bus::Variant reply =
        bus::call(c_, "org.freedesktop.impl.portal.PermissionStore",
                  "/org/freedesktop/impl/portal/PermissionStore",
                  "org.freedesktop.impl.portal.PermissionStore", "Lookup",
                  g_variant_new("(ss)", "screenshot", "screenshot"), G_VARIANT_TYPE("(a{sas}v)"),
                  std::chrono::milliseconds(2000), failure);
    if (!reply) return false;
    GVariant* table = g_variant_get_child_value(reply.get(), 0);
    const gchar** answers = nullptr;
    bool refused = false;
    if (g_variant_lookup(table, "", "^a&s", &answers)) {
      refused = answers[0] != nullptr && std::strcmp(answers[0], "no") == 0;
      g_free(answers);
    }
    g_variant_unref(table);
    return refused;
  }

  void subscribe_response(const std::string& path) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        c_, kPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_response, &exchange_, nullptr));
  }

  std::string call_failure(GError* raw) {
    bus::GErrorPtr error(raw);
    gchar* remote = g_dbus_error_get_remote_error(error.get());
    const std::string name = remote != nullptr ? remote : "";
    g_free(remote);
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownObject") {
      return kNoScreenshotPortal;
    }
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      return "The desktop portal did not answer the screenshot request within " +
             bus::seconds_text(deadline_);
    }
    // The bus's own answer when the portal left without replying (our deadline is
    // GDBus's, reported as timed out above).
    if (name == "org.freedesktop.DBus.Error.NoReply") {
      return "The desktop portal stopped during the screenshot request";
    }
    if (g_dbus_connection_is_closed(c_) ||
        g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) {
      return "The session bus went away during the screenshot request";
    }
    g_dbus_error_strip_remote_error(error.get());
    return std::string(kScreenshotFailed) + ": " + error->message;
  }

  GDBusConnection* c_;
  std::chrono::milliseconds left_;
  std::chrono::milliseconds deadline_;
  GMainContext* context_;
  GSource* timer_ = nullptr;
  GSource* ticker_ = nullptr;
  bool expired_ = false;
  std::vector<guint> subscriptions_;
  Exchange exchange_;
};

}  // namespace

Result<void> portal_screenshot(const std::function<Result<void>(const ScreenView&)>& use,
                               std::chrono::milliseconds deadline) {
  const auto started = std::chrono::steady_clock::now();
  auto connection = bus::open_session_bus(deadline);
  if (!connection) return make_error(connection.error());
  const auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started);
  Result<std::string> uri = [&] {
    Request request(connection->get(), std::max(left, std::chrono::milliseconds(1)), deadline);
    return request.run();
  }();
  if (!uri) return make_error(uri.error());
  auto bytes = take_capture_file(*uri);
  if (!bytes) return make_error(bytes.error());
  return decode_and_use(*bytes, use);
}

}  // namespace pendula::platform::wayland
