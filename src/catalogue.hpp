// The message catalogue: compiled-in status texts in English and Simplified Chinese, the display
// locale chosen from LANG, and lookup with fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace catalogue {

// Chooses the display locale from LANG ("zh-CN" when it begins with "zh", else "en-US"), prints
// the "Setting language to ..." line in green and returns the language text: LANG when it is
// set to UTF-8 text, "en" otherwise.
std::string select_language();

void set_display_locale(std::string_view code);
std::string display_locale();

// The text of `key` for `locale`, trying the locale, then shorter codes cut at their last "-"
// (dropping trailing "-x"), then "en". Nothing when no locale on that path holds the key.
std::optional<std::string> lookup_message(std::string_view locale, std::string_view key);

// The text of `key` in the display locale, or the key itself.
std::string message_text(std::string_view key);

}  // namespace catalogue
