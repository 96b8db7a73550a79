// The crash report record: creation, TOML text and saving.
#include "vant_panic/report.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "platform/fatal.hpp"

namespace vant_panic {
namespace {

// Used by temp_dir only when the TMPDIR variable is not set.
constexpr std::string_view kDefaultTempDir = "/tmp";

// Values of /etc/os-release, unquoted.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  // Only the first line that begins with the key followed directly by '=' is used, so "NAMES=x"
  // and a bare "NAME" are skipped.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // Strips one pair of matching quotes; for example, `VERSION_ID="22.04"` gives 22.04, while a
    // lone or mismatched quote is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value such as `NAME=` or `NAME=""` counts as absent, and later lines with the same
    // key are not searched.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A missing or unreadable file gives an empty string, which the caller takes as a reason to try
// the next location.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string operating_system_description() {
  std::string release = read_file("/etc/os-release");
  if (release.empty()) release = read_file("/usr/lib/os-release");
  std::string name = os_release_value(release, "NAME").value_or("");
  // Without a NAME, the kernel's sysname is used, or "Linux" if uname fails.
  if (name.empty()) {
    utsname u{};
    name = uname(&u) == 0 ? u.sysname : "Linux";
  }
  // For example, NAME=Ubuntu, VERSION_ID=22.04 and VERSION_CODENAME=jammy give "Ubuntu 22.04
  // (jammy) [64-bit]" in a 64-bit build.
  std::string out = name;
  if (auto version = os_release_value(release, "VERSION_ID")) out += " " + *version;
  if (auto edition = os_release_value(release, "VARIANT")) out += " (" + *edition + ")";
  if (auto codename = os_release_value(release, "VERSION_CODENAME")) out += " (" + *codename + ")";
  // Bitness is the pointer size of this build, not of the kernel.
  const char* bitness = sizeof(void*) == 8 ? "64-bit" : sizeof(void*) == 4 ? "32-bit"
                                                                            : "unknown bitness";
  return platform::lossy_utf8(out + " [" + bitness + "]");
}

std::string temp_dir(const platform::EnvVar& tmpdir) {
  return tmpdir.is_set() ? tmpdir.value : std::string(kDefaultTempDir);
}

// Both "/tmp" and "/tmp/" joined with "a" give "/tmp/a"; an empty directory gives just the file
// name.
std::string join_path(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  if (dir.ends_with('/')) return std::string(dir) + std::string(file);
  return std::string(dir) + "/" + std::string(file);
}

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text plus the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

Report Report::create(std::string_view name, std::string_view version,
                      std::string_view explanation, std::string_view cause) {
  // The report is a UTF-8 document: texts that are not UTF-8 are written with U+FFFD.
  return Report{platform::lossy_utf8(name),        operating_system_description(),
                platform::lossy_utf8(version),     platform::lossy_utf8(explanation),
                platform::lossy_utf8(cause),       Method::Panic,
                platform::lossy_utf8(render_call_stack())};
}

std::optional<std::string> Report::to_toml() const {
  // toml::table orders its keys by name; the report keeps field order, so keys are written one
  // by one. Single-line basic strings with escapes read back exactly, line feeds included.
  const std::string method_text = "Panic";
  // The pointers refer to members and locals, so they are only valid during this call.
  const std::pair<const char*, const std::string*> fields[] = {
      {"name", &name},     {"operating_system", &operating_system},
      {"crate_version", &crate_version}, {"explanation", &explanation},
      {"cause", &cause},   {"method", &method_text},
      {"backtrace", &backtrace}};
  // Any exception thrown while formatting gives nullopt, which both callers treat as fatal.
  try {
    std::ostringstream out;
    for (const auto& [key, text] : fields) {
      out << key << " = "
          << toml::toml_formatter{toml::value<std::string>(*text),
                                  toml::format_flags::allow_unicode_strings}
          << '\n';
    }
    return out.str();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> Report::save() const {
  // The file is report-<uuid>.toml, placed in TMPDIR or in /tmp.
  const std::string path = join_path(temp_dir(platform::env_var("TMPDIR")),
                                     "report-" + new_uuid_v4() + ".toml");
  const std::optional<std::string> text = to_toml();
  if (!text) platform::fatal("only using toml-compatible types");

  // The name is fresh and random, so exclusive creation only ever refuses a planted file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Any open failure, including a file or symlink already at the path, returns nullopt so that
  // save_crash_report prints the report instead.
  if (fd < 0) return std::nullopt;
  std::string_view left = *text;
  // Partial writes loop on the remainder, and interrupted writes are retried.
  while (!left.empty()) {
    const ssize_t n = write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a failure, so the loop cannot spin forever.
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failing close can report a deferred write error, so the path is only returned once close
  // succeeds.
  if (close(fd) != 0) return std::nullopt;
  return path;
}

}  // namespace vant_panic
