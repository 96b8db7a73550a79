// Installation of the crash handler.
#include "vant_panic/vant_panic.hpp"

namespace vant_panic {
namespace {

CrashMeta g_meta;

}  // namespace

void install_crash_handler(const std::function<std::string()>& select_language) {
  std::string lang = select_language();
  g_meta = CrashMeta{kProgramName, kProgramVersion, std::move(lang)};
  // The crash hook attaches here (platform::set_fatal_hook). Until it does, fatal errors keep
  // the default path: a line on standard error and status 101.
}

const CrashMeta& crash_meta() { return g_meta; }

}  // namespace vant_panic
