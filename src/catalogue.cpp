// The message catalogue, locale selection and lookup with fallback.
#include "catalogue.hpp"

#include <map>
#include <mutex>

#include "platform/console.hpp"
#include "platform/text.hpp"

namespace catalogue {
namespace {

using Table = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The last locale lookup_message tries, after every shorter code cut from the requested one.
constexpr std::string_view kFallbackLocale = "en";

const Table& table() {
  // Built once on first use; a function-local static makes concurrent first callers wait.
  static const Table t = {
      {"en",
       {
           {"Currently-only-receiving-messages-from-IMU-devices",
            "Currently only receiving can messages from IMU devices"},
           {"device-offline", "Device offline"},
           {"device-online", "Device online"},
           {"failed-to-open-can-device", "Failed to open CAN device"},
           {"found-imu-device", "Found IMU device,"},
           {"model-number", "Model-number"},
           {"no-can-message-for-too-long",
            "No CAN message for too long, please check the CAN device or network."},
           {"ros-init-finish", "ROS initialization finished."},
           {"ros-init-start", "ROS initialization started."},
           {"set-imu-device", "Set IMU device,"},
           {"wait-for-heartbeat", "Waiting for heartbeat from any imu..."},
       }},
      {"zh-CN",
       {
           {"Currently-only-receiving-messages-from-IMU-devices", "目前的CAN消息仅接收IMU"},
           {"device-offline", "设备已离线"},
           {"device-online", "设备已上线"},
           {"failed-to-open-can-device", "无法打开CAN设备"},
           {"found-imu-device", "发现IMU设备,"},
           {"model-number", "model-number"},
           {"no-can-message-for-too-long", "CAN消息接收超时，请检查设备或网络连接。"},
           {"ros-init-finish", "ROS初始化完成。"},
           {"ros-init-start", "ROS初始化开始。"},
           {"set-imu-device", "设置IMU设备，"},
           {"wait-for-heartbeat", "等待IMU的心跳包..."},
       }},
  };
  // The reference stays valid for the whole program, since the table is a function-local static
  // that is never changed after it is built.
  return t;
}

// Two-level lookup, locale then key; std::less<> lets both maps be searched with a string_view
// without building a std::string. A hit returns a copy of the text.
std::optional<std::string> find(std::string_view locale, std::string_view key) {
  const auto& t = table();
  auto loc = t.find(locale);
  if (loc == t.end()) return std::nullopt;
  auto msg = loc->second.find(key);
  if (msg == loc->second.end()) return std::nullopt;
  return msg->second;
}

// Guards g_display_locale, which set_display_locale writes and display_locale reads, so a reader
// never sees a half-written string.
std::mutex g_locale_mutex;
std::string g_display_locale = "en-US";

}  // namespace

// The returned language and the display locale can differ: the language is LANG's own text or
// "en", while the locale is always one of the two codes chosen on the next lines.
std::string select_language() {
  const platform::EnvVar lang = platform::env_var("LANG");
  const std::optional<std::string> text = lang.text();
  std::string language = text.value_or("en");
  const char* code = platform::is_chinese(language) ? "zh-CN" : "en-US";
  set_display_locale(code);
  const std::string reason = text ? " because LANG=" + *text : " because LANG is not set";
  platform::print_green_line(std::string("Setting language to ") + code + reason);
  return language;
}

void set_display_locale(std::string_view code) {
  std::lock_guard lock(g_locale_mutex);
  g_display_locale = code;
}

// Returns a copy under the lock, so the caller keeps no reference into the shared string once the
// lock is released.
std::string display_locale() {
  std::lock_guard lock(g_locale_mutex);
  return g_display_locale;
}

// Example: "zh-Hant-x-y" misses, is cut to "zh-Hant-x", loses its "-x" to become "zh-Hant",
// misses, is cut to "zh", misses, has no dash left, and falls back to "en". "en-US" is found on
// its first cut, "en".
std::optional<std::string> lookup_message(std::string_view locale, std::string_view key) {
  if (auto hit = find(locale, key)) return hit;
  std::string_view current = locale;
  for (;;) {
    const auto dash = current.rfind('-');
    if (dash == std::string_view::npos) break;
    current = current.substr(0, dash);
    while (current.ends_with("-x")) current.remove_suffix(2);
    if (auto hit = find(current, key)) return hit;
  }
  // A locale with no dash skips the loop and goes straight from its own lookup to the fallback.
  return find(kFallbackLocale, key);
}

// A key that no locale holds shows as itself, so a missing entry still prints readable text.
std::string message_text(std::string_view key) {
  return lookup_message(display_locale(), key).value_or(std::string(key));
}

}  // namespace catalogue
