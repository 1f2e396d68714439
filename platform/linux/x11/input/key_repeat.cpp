#include "key_repeat.hpp"

#include <algorithm>

namespace pendula::platform::linux_input {

namespace {
constexpr std::int64_t kNanosPerMs = 1'000'000;

std::uint32_t interval_of(const RepeatSettings& s) {
  return std::max<std::uint32_t>(s.interval_ms, 1);
}
}  // namespace

std::uint64_t repeats_for_hold(std::uint64_t held_ms, const RepeatSettings& settings) {
  if (!settings.enabled || held_ms <= settings.delay_ms) return 0;
  const std::uint64_t after_delay = held_ms - settings.delay_ms;
  const std::uint64_t interval = interval_of(settings);
  return (after_delay + interval - 1) / interval;  // repeats strictly before the release
}

std::uint64_t KeyRepeater::press(unsigned keycode, std::uint32_t server_ms, Nanos local_now) {
  const std::uint64_t owed = active_ ? settle(server_ms) : 0;
  if (!settings_.enabled) {
    active_ = false;
    return owed;
  }
  active_ = true;
  keycode_ = keycode;
  press_server_ = server_ms;
  press_local_ = local_now;
  emitted_ = 0;
  hold_settings_ = settings_;
  return owed;
}

std::uint64_t KeyRepeater::release(unsigned keycode, std::uint32_t server_ms) {
  if (!active_ || keycode != keycode_) return 0;
  return settle(server_ms);
}

std::uint64_t KeyRepeater::settle(std::uint32_t server_ms) {
  active_ = false;
  // Server time is a wrapping 32-bit millisecond counter; the difference is still right.
  const std::uint32_t held = server_ms - press_server_;
  const std::uint64_t owed = repeats_for_hold(held, hold_settings_);
  return owed > emitted_ ? owed - emitted_ : 0;
}

std::uint64_t KeyRepeater::due(Nanos local_now) {
  if (!active_ || local_now <= press_local_) return 0;
  const std::uint64_t held_ms = static_cast<std::uint64_t>(local_now - press_local_) / kNanosPerMs;
  // A repeat due exactly now is handed out now, hence the +1 on the hold.
  const std::uint64_t total = repeats_for_hold(held_ms + 1, hold_settings_);
  if (total <= emitted_) return 0;
  const std::uint64_t fresh = total - emitted_;
  emitted_ = total;
  return fresh;
}

std::optional<KeyRepeater::Nanos> KeyRepeater::next_deadline() const {
  if (!active_) return std::nullopt;
  const std::int64_t offset_ms = static_cast<std::int64_t>(hold_settings_.delay_ms) +
                                 static_cast<std::int64_t>(emitted_) * interval_of(hold_settings_);
  return press_local_ + offset_ms * kNanosPerMs;
}

}  // namespace pendula::platform::linux_input
