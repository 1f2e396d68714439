// The in-process active-window query. It uses XCB rather than Xlib: every request answers
// with its own reply or error, so a window that vanishes mid-query is just a failed query,
// and no process-wide Xlib error handler (which the GTK shell owns) is touched.
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pendula/platform/active_window.hpp"

namespace pendula::platform {
namespace {

constexpr std::uint16_t kMinSide = 50;
constexpr std::uint32_t kMaxTextWords = 4096;  // 16 KiB of name is plenty

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Length of the well-formed UTF-8 sequence at the front of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Text that is already UTF-8 is kept; anything else is read as ISO 8859-1, the encoding
// the window-manager conventions give STRING properties.
std::string as_utf8(std::string_view s) {
  return valid_utf8(s) ? std::string(s) : latin1_to_utf8(s);
}

// Replaces bytes that do not form UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

class Connection {
 public:
  ~Connection() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }

  Result<FrontWindow> query() {
    std::lock_guard lock(mutex_);
    if (!ensure()) return make_error("no X display");
    auto result = query_locked();
    if (xcb_connection_has_error(conn_)) {
      // The server went away; the next call connects afresh.
      xcb_disconnect(conn_);
      conn_ = nullptr;
    }
    return result;
  }

 private:
  enum AtomId { kNetActiveWindow, kNetWmName, kNetWmPid, kUtf8String, kCompoundText, kAtomCount };

  bool ensure() {
    if (conn_ != nullptr) return true;
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(conn);
      return false;
    }
    root_ = it.data->root;

    static constexpr std::array<std::string_view, kAtomCount> names = {
        "_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "_NET_WM_PID", "UTF8_STRING", "COMPOUND_TEXT"};
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
      cookies[i] =
          xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(names[i].size()), names[i].data());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, cookies[i], nullptr));
      atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn, &xcb_res_id);
    has_res_ = res != nullptr && res->present;
    conn_ = conn;
    return true;
  }

  Reply<xcb_get_property_reply_t> property(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn_, cookie, &error));
    std::free(error);
    if (r && r->type == XCB_ATOM_NONE) r.reset();
    return r;
  }

  static std::string_view bytes_of(const xcb_get_property_reply_t& r) {
    if (r.format != 8) return {};
    return {static_cast<const char*>(xcb_get_property_value(&r)),
            static_cast<std::size_t>(xcb_get_property_value_length(&r))};
  }

  // A name property is a text list; some clients end it with a NUL. The title is its first
  // element.
  static std::string_view first_text(std::string_view bytes) {
    return bytes.substr(0, bytes.find('\0'));
  }

  static std::optional<std::uint32_t> cardinal_of(const xcb_get_property_reply_t* r) {
    if (r == nullptr || r->format != 32 || xcb_get_property_value_length(r) < 4)
      return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r));
  }

  Result<FrontWindow> query_locked() {
    auto active = property(
        xcb_get_property(conn_, 0, root_, atoms_[kNetActiveWindow], XCB_ATOM_WINDOW, 0, 1));
    const auto window = cardinal_of(active.get());
    if (!window || *window == XCB_WINDOW_NONE) return make_error("no active window");
    const xcb_window_t win = *window;

    // Everything about the window in one round trip.
    const auto attrs_cookie = xcb_get_window_attributes(conn_, win);
    const auto geometry_cookie = xcb_get_geometry(conn_, win);
    const auto class_cookie =
        xcb_get_property(conn_, 0, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxTextWords);
    const auto net_name_cookie =
        xcb_get_property(conn_, 0, win, atoms_[kNetWmName], atoms_[kUtf8String], 0, kMaxTextWords);
    const auto name_cookie = xcb_get_property(conn_, 0, win, XCB_ATOM_WM_NAME,
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTextWords);
    const auto pid_cookie =
        xcb_get_property(conn_, 0, win, atoms_[kNetWmPid], XCB_ATOM_CARDINAL, 0, 1);

    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn_, attrs_cookie, &error));
    std::free(error);
    error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(conn_, geometry_cookie, &error));
    std::free(error);
    auto wm_class = property(class_cookie);
    auto net_name = property(net_name_cookie);
    auto name = property(name_cookie);
    auto pid = property(pid_cookie);

    if (!attrs || !geometry) return make_error("the active window is gone");
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE)
      return make_error("the active window is not on screen");
    if (geometry->width < kMinSide || geometry->height < kMinSide) {
      return make_error("the active window is smaller than 50 x 50");
    }

    // WM_CLASS holds two NUL-terminated strings: instance, then class.
    std::string_view classes = wm_class ? bytes_of(*wm_class) : std::string_view{};
    const std::size_t first_end = classes.find('\0');
    std::string_view class_name;
    if (first_end != std::string_view::npos) {
      class_name = classes.substr(first_end + 1);
      class_name = class_name.substr(0, class_name.find('\0'));
    }
    if (class_name.empty()) return make_error("the active window has no application name");

    FrontWindow out;
    out.app_name = as_utf8(class_name);
    const std::string_view net_title = net_name ? first_text(bytes_of(*net_name)) : "";
    if (!net_title.empty()) {
      out.title = lossy_utf8(net_title);
    } else if (name) {
      const std::string_view title = first_text(bytes_of(*name));
      out.title = name->type == atoms_[kUtf8String] ? lossy_utf8(title) : as_utf8(title);
    }
    if (const auto p = cardinal_of(pid.get()); p && *p != 0) {
      out.process_id = *p;
    } else {
      out.process_id = client_pid(win);
    }
    return out;
  }

  // The process behind the window's connection, when the server can tell (local clients).
  std::uint64_t client_pid(xcb_window_t win) {
    if (!has_res_) return 0;
    xcb_res_client_id_spec_t wanted{win, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_res_query_client_ids_reply_t> r(
        xcb_res_query_client_ids_reply(conn_, xcb_res_query_client_ids(conn_, 1, &wanted), &error));
    std::free(error);
    if (!r) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        return *xcb_res_client_id_value_value(it.data);
      }
    }
    return 0;
  }

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  bool has_res_ = false;
};

}  // namespace

Result<FrontWindow> query_front_window() {
  // One connection for the life of the process; deliberately never destroyed, so a call
  // during static destruction cannot meet a dead connection.
  static Connection* connection = new Connection;
  return connection->query();
}

}  // namespace pendula::platform
