#pragma once
// The tray item: our own StatusNotifierItem on the session bus with a dbusmenu menu.
// Label (XAyatanaLabel) = title, ToolTip = tooltip, Activate = left click. It registers
// with a StatusNotifierWatcher whenever one is (or later becomes) present, and is a
// complete D-Bus object without one.
//
// Menu texts are plain text: dbusmenu reads "_" as a mnemonic mark, so each one is doubled on
// the way out (and text that is not UTF-8, which D-Bus cannot carry, is repaired).

#include <memory>
#include <string>

#include "pendula/shell/shell.hpp"

namespace pendula::shell::gtk {

class SniTray {
 public:
  // Main thread only, like every member.
  static Result<std::unique_ptr<SniTray>> create(TrayDefinition definition, std::string title);
  ~SniTray();

  void set_label(const std::string& label);
  void set_tooltip(const std::string& tooltip);
  // Changes an item of the menu; an id it does not have changes nothing.
  void set_item(const std::string& id, const std::string& text, bool enabled);
  const std::string& bus_name() const;

  struct State;

 private:
  explicit SniTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pendula::shell::gtk
