// The crash handler: installation, the report step and the console message.
#include "vant_panic/vant_panic.hpp"

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/console.hpp"
#include "platform/text.hpp"
#include "vant_panic/crash_console.hpp"
#include "vant_panic/report.hpp"

namespace vant_panic {
namespace {

constexpr std::string_view kNotStored = "Failed to store file to disk";

CrashMeta g_meta;

// Set while this thread handles a crash: a fatal error inside the handler must not recurse.
thread_local bool t_handling = false;

void crash_hook(const platform::Failure& failure) { handle_crash(g_meta, failure); }

std::string debug_message(const std::optional<std::string>& path) {
  std::string text = "Failed to read file";
  if (!path) {
    text = kNotStored;
  } else if (std::ifstream in(*path, std::ios::binary); in) {
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.bad() && platform::is_valid_utf8(content.str())) text = content.str();
  }
  return "Debug panic: " + text + "\n";
}

// Standard error cannot be written: end the process without looping or waiting.
[[noreturn]] void give_up_on_console(int err) {
  const std::string line =
      std::string("softcrash: printing error message to console failed: ") + strerror(err) + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

void install_crash_handler(std::string name, std::string version,
                           const std::function<std::string()>& select_language) {
  std::string lang = select_language();
  g_meta = CrashMeta{std::move(name), std::move(version), std::move(lang)};
  platform::route_terminate_to_fatal();
  platform::set_fatal_hook(&crash_hook);
}

std::optional<std::string> save_crash_report(const CrashMeta& meta,
                                             const platform::Failure& failure) {
  const std::string explanation = "Panic occurred in file '" + failure.file + "' at line " +
                                  std::to_string(failure.line) + "\n";
  const Report report =
      Report::create(meta.name, meta.version, explanation, failure.message.value_or("Unknown"));
  if (auto saved = report.save()) return saved;

  // Not saved: the report goes to standard error instead, so that it is not lost.
  const std::optional<std::string> text = report.to_toml();
  if (!text) platform::fatal("only doing toml compatible types");
  flockfile(stderr);
  const std::string out = *text + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // nothing to do if this fails too
  std::fflush(stderr);
  funlockfile(stderr);
  return std::nullopt;
}

std::string user_message(const CrashMeta& meta, std::string_view failure_text,
                         std::string_view path_text) {
  const bool chinese = platform::is_chinese(meta.lang);
  std::string m;
  m += meta.name;
  m += chinese ? " 因为下列原因意外退出: \n\n" : " had a problem and crashed with reason: \n\n";
  m += failure_text;
  m += "\n";
  m += chinese ? "请检查崩溃原因，确保您正确使用本程序。\n\n"
               : "Please check the crash reason to make sure you are using this program "
                 "correctly.\n\n";
  m += chinese ? "您可以前往 VANTORI 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n"
               : "You can check the FAQ section on the VANTORI official documentation site for "
                 "potential causes.\n\n";
  m += chinese ? "生成报告文件于 \"" : "Generated report file at \"";
  m += path_text;
  m += "\". \n\n";
  return m;
}

void handle_crash(const CrashMeta& meta, const platform::Failure& failure) {
  if (t_handling) std::abort();  // the handler itself failed: nothing sensible is left to do
  t_handling = true;

  const std::optional<std::string> path = save_crash_report(meta, failure);
  const std::string failure_text = failure.message.value_or("Unknown panic");
  const bool keep_escapes =
      platform::crash_colour_rule(platform::ColourEnv::from_environment(), isatty(STDERR_FILENO));

  // Held until the end: another crash, or any other writer, waits instead of interleaving.
  flockfile(stderr);
  CrashStream out(stderr, keep_escapes);
  const platform::EnvVar debug = platform::env_var("VANT_PANIC_DEBUG");
  const std::string body =
      debug.state == platform::EnvVar::State::Text
          ? debug_message(path)
          : user_message(meta, failure_text,
                         path ? platform::lossy_utf8(*path) : "<" + std::string(kNotStored) + ">");
  if (!out.write(platform::kRed) || !out.write(body) || !out.write(platform::kReset)) {
    give_up_on_console(out.error());
  }
  funlockfile(stderr);
  std::fflush(stdout);
  _exit(kCrashStatus);
}

}  // namespace vant_panic
