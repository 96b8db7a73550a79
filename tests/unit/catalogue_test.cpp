// Catalogue lookup with fallback, the display locale and the language line.
#include <cstdlib>

#include <gtest/gtest.h>

#include "catalogue.hpp"

namespace {

// One row per lookup: the locale asked for, the key, and the text expected, or nullopt when
// lookup_message finds the key nowhere along the fallback path.
struct LookupCase {
  const char* locale;
  const char* key;
  std::optional<std::string> expected;
};

// Rows cover an exact locale, a region variant ("en-US" gets English), a private-use tail
// ("zh-CN-x-a-x" still gets Chinese, "de-x-priv" falls to English), a case mismatch, a locale with
// no table, and a missing key.
TEST(Catalogue, LookupWalksTheFallbackPath) {
  const LookupCase cases[] = {
      {"en", "ros-init-start", "ROS initialization started."},
      {"en-US", "ros-init-finish", "ROS initialization finished."},
      {"zh-CN", "ros-init-start", "ROS初始化开始。"},
      {"zh-CN", "ros-init-finish", "ROS初始化完成。"},
      {"zh-CN", "model-number", "model-number"},
      {"en", "model-number", "Model-number"},
      {"zh-TW", "device-online", "Device online"},
      {"de-x-priv", "device-offline", "Device offline"},
      {"zh-CN-x-a-x", "set-imu-device", "设置IMU设备，"},
      {"zh-CN", "found-imu-device", "发现IMU设备,"},
      {"en", "Currently-only-receiving-messages-from-IMU-devices",
       "Currently only receiving can messages from IMU devices"},
      {"fr", "wait-for-heartbeat", "Waiting for heartbeat from any imu..."},
      {"EN", "device-online", "Device online"},  // codes are case-sensitive: falls back to "en"
      {"zh", "device-online", "Device online"},  // "zh" is not a catalogue locale
      {"en", "no-such-key", std::nullopt},
      {"zh-CN", "no-such-key", std::nullopt},
  };
  for (const auto& c : cases) {
    // The streamed locale and key name the failing row, since all rows share one assertion.
    EXPECT_EQ(catalogue::lookup_message(c.locale, c.key), c.expected)
        << c.locale << " / " << c.key;
  }
}

TEST(Catalogue, EveryKeyExistsInBothLocales) {
  const char* keys[] = {"Currently-only-receiving-messages-from-IMU-devices",
                        "device-offline",
                        "device-online",
                        "failed-to-open-can-device",
                        "found-imu-device",
                        "model-number",
                        "no-can-message-for-too-long",
                        "ros-init-finish",
                        "ros-init-start",
                        "set-imu-device",
                        "wait-for-heartbeat"};
  for (const char* k : keys) {
    // "zh-CN" is looked up before any fallback, so a hit there that differs from English (or
    // the one entry that equals its key) proves the key is in the Chinese table.
    const auto zh = catalogue::lookup_message("zh-CN", k);
    const auto en = catalogue::lookup_message("en", k);
    ASSERT_TRUE(zh && en) << k;
    // This needs every key to read differently in the two tables; for "model-number" the Chinese
    // entry equals the key while English capitalises it, so the pair still differs.
    EXPECT_NE(*zh, *en) << k;
  }
}

TEST(Catalogue, MessageTextUsesTheDisplayLocaleOrTheKey) {
  // message_text reads the locale last set here, so each half checks its own locale; an unknown
  // key comes back as the key itself under either one.
  catalogue::set_display_locale("zh-CN");
  EXPECT_EQ(catalogue::message_text("ros-init-start"), "ROS初始化开始。");
  EXPECT_EQ(catalogue::message_text("not-a-key"), "not-a-key");
  catalogue::set_display_locale("en-US");
  EXPECT_EQ(catalogue::display_locale(), "en-US");
  EXPECT_EQ(catalogue::message_text("ros-init-finish"), "ROS initialization finished.");
  EXPECT_EQ(catalogue::message_text("not-a-key"), "not-a-key");
}

// Per LANG value: the display locale select_language should set, the exact line it prints, and the
// string it returns.
struct LangCase {
  const char* lang;  // nullptr: unset
  const char* locale;
  const char* line;
  const char* language;
};

TEST(Catalogue, SelectLanguageFollowsLang) {
  // Plain output whatever terminal the test runs in.
  unsetenv("CLICOLOR_FORCE");
  setenv("NO_COLOR", "1", 1);
  // Only values starting with lowercase "zh" give zh-CN; "z" and "ZH_CN" give en-US. Unset LANG
  // and "zh\xff" both print "is not set" and return "en", while the empty string is reported as
  // given.
  const LangCase cases[] = {
      {"zh_CN.UTF-8", "zh-CN", "Setting language to zh-CN because LANG=zh_CN.UTF-8\n",
       "zh_CN.UTF-8"},
      {"zh", "zh-CN", "Setting language to zh-CN because LANG=zh\n", "zh"},
      {"z", "en-US", "Setting language to en-US because LANG=z\n", "z"},
      {"ZH_CN", "en-US", "Setting language to en-US because LANG=ZH_CN\n", "ZH_CN"},
      {"en_US.UTF-8", "en-US", "Setting language to en-US because LANG=en_US.UTF-8\n",
       "en_US.UTF-8"},
      {"", "en-US", "Setting language to en-US because LANG=\n", ""},
      {nullptr, "en-US", "Setting language to en-US because LANG is not set\n", "en"},
      {"zh\xff", "en-US", "Setting language to en-US because LANG is not set\n", "en"},
  };
  for (const auto& c : cases) {
    if (c.lang) {
      // Overwriting, or unsetting, on every row keeps one row's LANG from reaching the next.
      setenv("LANG", c.lang, 1);
    } else {
      unsetenv("LANG");
    }
    // Capture starts before the call because select_language prints its line to stdout.
    testing::internal::CaptureStdout();
    const std::string language = catalogue::select_language();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(language, c.language);
    EXPECT_EQ(catalogue::display_locale(), c.locale);
  }
}

}  // namespace
