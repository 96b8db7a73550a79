// The crash reporter's pieces: report text and file, call-stack text, console stream, message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/console.hpp"
#include <toml++/toml.h>

#include "platform/fatal.hpp"
#include "vant_panic/crash_console.hpp"
#include "vant_panic/report.hpp"
#include "vant_panic/vant_panic.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EnvVar;
using vant_panic::Report;
using vant_panic::StackEntry;

// The seven keys in the order to_toml must write them, one per line, with nothing after the last.
const char* const kKeys[] = {"name",  "operating_system", "crate_version", "explanation",
                             "cause", "method",           "backtrace"};

Report tricky_report() {
  // The cause holds a double quote, backslashes, a line feed, a tab, Chinese text, an escape byte
  // and a CR LF, and ends with a blank line. The writer must escape each of these so that the
  // parser gives back the same bytes.
  return Report{"pelmar_bridge",
                "Debian GNU/Linux 12 (bookworm) [64-bit]",
                "3.2.0",
                "Panic occurred in file '/src/main.cpp' at line 75\n",
                "say \"hi\" \\ back\\slash\nline two\ttab 中文 \x1b[31m\r\n\n",
                vant_panic::Method::Panic,
                "   0:           0x1a2b - f\n                        at a.cpp:3\n"};
}

std::string read_all(const fs::path& p) {
  // Binary mode, so the comparison with to_toml's text is byte for byte.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory under the test's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "crash-report-test-XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer with a unique suffix and creates the directory
    // with permissions 0700.
    path_ = mkdtemp(tmpl.data());
  }
  // remove_all deletes the directory together with every report saved into it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ReportToml, KeysInFieldOrderAndTextsReadBackExactly) {
  const Report r = tricky_report();
  const auto text = r.to_toml();
  // ASSERT stops the test when to_toml yields no text, so the dereference below runs only on
  // success.
  ASSERT_TRUE(text);

  std::istringstream lines(*text);
  std::string line;
  for (const char* key : kKeys) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(std::string(key) + " = ")) << line;
  }
  // Exactly seven lines in all. A value containing line feeds must therefore be written with
  // escapes on one line, because any extra line fails this check.
  EXPECT_FALSE(std::getline(lines, line)) << "unexpected extra line: " << line;

  const toml::table t = toml::parse(*text);
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(t["name"].value<std::string>(), r.name);
  EXPECT_EQ(t["operating_system"].value<std::string>(), r.operating_system);
  EXPECT_EQ(t["crate_version"].value<std::string>(), r.crate_version);
  EXPECT_EQ(t["explanation"].value<std::string>(), r.explanation);
  EXPECT_EQ(t["cause"].value<std::string>(), r.cause);
  // The method is written as the enumerator's name, as a string.
  EXPECT_EQ(t["method"].value<std::string>(), "Panic");
  EXPECT_EQ(t["backtrace"].value<std::string>(), r.backtrace);
}

TEST(ReportToml, LeadingLineFeedSurvives) {
  // A multi-line TOML string drops a line feed right after its opening quotes.
  Report r = tricky_report();
  // A multi-line TOML string would drop this first line feed, so the writer must keep it some
  // other way for the read-back to match.
  r.cause = "\nstarts with a line feed";
  const toml::table t = toml::parse(*r.to_toml());
  EXPECT_EQ(t["cause"].value<std::string>(), r.cause);
}

TEST(ReportCreate, GathersSystemAndStackAndCleansText) {
  const Report r = Report::create("pelmar_bridge", "3.2.0", "where\n", "bad \xff byte");
  // The lone 0xff byte is not UTF-8; create replaces it with U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(r.cause, "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(r.operating_system.ends_with(" [64-bit]")) << r.operating_system;
  // create captures the call stack itself, in the same layout as format_call_stack, with entry 0
  // first.
  EXPECT_TRUE(r.backtrace.starts_with("   0: ")) << r.backtrace;
}

TEST(ReportSave, WherePathsLead) {
  TempDir dir;
  const Report r = tricky_report();
  // The name is "report-", then a lower-case version 4 UUID (the version digit 4 and a variant
  // digit of 8, 9, a or b), then ".toml".
  const std::regex name_form("report-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                             "[0-9a-f]{12}\\.toml");
  // With umask 022, a file created with mode 0666 ends up as 0644; the old mask is restored at the
  // end.
  const mode_t old_mask = umask(022);

  // save takes its directory from TMPDIR; the final argument 1 replaces any earlier value.
  setenv("TMPDIR", dir.path().c_str(), 1);
  auto saved = r.save();
  ASSERT_TRUE(saved);
  const fs::path file(*saved);
  EXPECT_EQ(file.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(file.filename().string(), name_form)) << *saved;
  EXPECT_EQ(read_all(file), *r.to_toml());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));  // 0666 less the umask

  // Each save draws a new name.
  auto again = r.save();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *saved);

  setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  // save does not create a missing directory; it reports failure instead.
  EXPECT_FALSE(r.save());

  // An empty TMPDIR leaves the bare file name: the working directory.
  const fs::path cwd = fs::current_path();
  const fs::path sub = dir.path() / "cwd";
  fs::create_directory(sub);
  // The bare name lands in the working directory, so a fresh subdirectory is used and the old one
  // is restored before the ASSERT below.
  fs::current_path(sub);
  setenv("TMPDIR", "", 1);
  auto bare = r.save();
  fs::current_path(cwd);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(std::regex_match(*bare, name_form)) << *bare;
  EXPECT_TRUE(fs::exists(sub / *bare));

  // TMPDIR and the umask are process-wide, so both are put back for later tests.
  unsetenv("TMPDIR");
  umask(old_mask);
}

TEST(ReportSave, TempDirAndJoin) {
  // With TMPDIR unset, the directory is "/tmp". An empty TMPDIR stays empty. Bytes that are not
  // UTF-8 are kept as they are.
  EXPECT_EQ(vant_panic::temp_dir(EnvVar{}), "/tmp");
  EXPECT_EQ(vant_panic::temp_dir(EnvVar{EnvVar::State::Text, "/data/tmp"}), "/data/tmp");
  EXPECT_EQ(vant_panic::temp_dir(EnvVar{EnvVar::State::Text, ""}), "");
  EXPECT_EQ(vant_panic::temp_dir(EnvVar{EnvVar::State::NotUtf8, "/t\xff"}), "/t\xff");
  // join_path adds a slash only when the directory lacks one, and adds none to an empty directory,
  // which leaves a bare name.
  EXPECT_EQ(vant_panic::join_path("/tmp", "r.toml"), "/tmp/r.toml");
  EXPECT_EQ(vant_panic::join_path("/tmp/", "r.toml"), "/tmp/r.toml");
  EXPECT_EQ(vant_panic::join_path("", "r.toml"), "r.toml");
}

TEST(Uuid, VersionFourForm) {
  const std::string a = vant_panic::new_uuid_v4();
  const std::string b = vant_panic::new_uuid_v4();
  // 36 characters are 32 hex digits plus 4 hyphens.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                             "[0-9a-f]{12}")))
      << a;
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1).
  EXPECT_EQ(a[14], '4');                               // version nibble
  // Index 19 starts the fourth group; its top two bits are 10, so the digit is 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);  // variant 10xx
  EXPECT_NE(a, b);
}

TEST(CallStackText, LineLayout) {
  // Entries run innermost first. The entry named by format_call_stack's second argument starts the
  // text, so "capture" before it is dropped and numbering restarts at 0.
  const std::vector<StackEntry> entries = {
      {0x10, true, "capture", std::string("c.cpp"), 1u},
      {0x1a2b, true, "platform_raise_fatal", std::string("/src/fatal.cpp"), 42u},
      {0x1a2b, true, "<unknown>", std::nullopt, std::nullopt},
      {0xdeadbeef, false, "<unresolved>", std::nullopt, std::nullopt},
      {0x7fffffffffff, true, "main", std::string("m.cpp"), std::nullopt},
  };
  // 24 spaces are 4 for the number, 2 for ": " and 18 for the right-aligned address; for example,
  // "0x1a2b" gets 12 spaces of padding.
  const std::string at(24, ' ');
  // An "at" line appears only when both file and line are known, so "main", which has a file but
  // no line, gets none.
  EXPECT_EQ(vant_panic::format_call_stack(entries, "platform_raise_fatal"),
            "   0:             0x1a2b - platform_raise_fatal\n" + at + "at /src/fatal.cpp:42\n" +
                "   1:             0x1a2b - <unknown>\n"
                "   2:         0xdeadbeef - <unresolved>\n"
                "   3:     0x7fffffffffff - main\n");
  // Without the entry routine the text starts at the innermost entry.
  EXPECT_TRUE(vant_panic::format_call_stack(entries, "absent")
                  .starts_with("   0:               0x10 - capture\n" + at + "at c.cpp:1\n"));
}

// The hook leaves by throwing Captured rather than returning, so platform::fatal can be tested
// without ending the process.
[[noreturn]] void capturing_hook(const platform::Failure&);
std::string g_captured;
struct Captured {};
void capturing_hook(const platform::Failure&) {
  // Rendered inside the hook, so the live stack still holds the frames of the fatal call.
  g_captured = vant_panic::render_call_stack();
  throw Captured{};
}

TEST(CallStackText, RealStackStartsAtTheFatalEntry) {
  platform::set_fatal_hook(&capturing_hook);
  EXPECT_THROW(platform::fatal("captured"), Captured);
  // Resetting to null keeps the capturing hook from staying installed for later tests.
  platform::set_fatal_hook(nullptr);

  std::istringstream lines(g_captured);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Between 0 and 15 spaces pad the address to the 18-wide field. Frames of the capture code above
  // platform_raise_fatal are cut off.
  EXPECT_TRUE(std::regex_match(first, std::regex("   0:  {0,15}0x[0-9a-f]+ - platform_raise_fatal")))
      << g_captured;
  EXPECT_TRUE(std::regex_match(second, std::regex(" {24}at .*fatal\\.cpp:[0-9]+"))) << g_captured;
  // The test's own frame appears further down, so frames beyond the fatal call are kept.
  EXPECT_NE(g_captured.find("RealStackStartsAtTheFatalEntry"), std::string::npos) << g_captured;
  EXPECT_EQ(g_captured.find("capture_call_stack"), std::string::npos) << g_captured;
  // Every entry line keeps the layout: 4-wide number, 18-wide address, " - ", a name.
  for (std::string line; std::getline(lines, line);) {
    // File lines are skipped; only the first entry's file line is checked, above.
    if (line.starts_with(std::string(24, ' ') + "at ")) continue;
    EXPECT_TRUE(std::regex_match(line, std::regex(" *[0-9]+: [ 0-9a-fx]{18} - .+"))) << line;
    // ": " at index 4 means the number is right-aligned in four columns, as in "  12: ".
    EXPECT_EQ(line.find(": "), 4u) << line;
  }
}

TEST(CrashConsole, ColourRule) {
  const EnvVar unset{};
  auto text = [](const char* v) { return EnvVar{EnvVar::State::Text, v}; };
  // Unlike the stdout rule, here a non-empty NO_COLOR beats force, and an empty force or NO_COLOR
  // is ignored. A terminal keeps colour only with TERM set to something other than "dumb", unless
  // CI is set (even empty) or CLICOLOR is "1". CLICOLOR "0" turns colour off.
  const struct {
    const char* what;
    EnvVar no_color, clicolor_force, clicolor, term, ci;
    bool tty;
    bool keep;
  } cases[] = {
      {"pipe, nothing set", unset, unset, unset, unset, unset, false, false},
      {"force on a pipe", unset, text("1"), unset, unset, unset, false, true},
      {"empty force is no force", unset, text(""), unset, unset, unset, false, false},
      {"NO_COLOR beats force", text("1"), text("1"), unset, unset, unset, false, false},
      {"empty NO_COLOR is ignored", text(""), text("1"), unset, unset, unset, false, true},
      {"CLICOLOR 0 on a terminal", unset, unset, text("0"), text("xterm"), unset, true, false},
      {"terminal with TERM", unset, unset, unset, text("xterm"), unset, true, true},
      {"dumb terminal", unset, unset, unset, text("dumb"), unset, true, false},
      {"dumb terminal in CI", unset, unset, unset, text("dumb"), text(""), true, true},
      {"terminal, no TERM", unset, unset, unset, unset, unset, true, false},
      {"terminal, CLICOLOR 1", unset, unset, text("1"), text("dumb"), unset, true, true},
  };
  for (const auto& c : cases) {
    // Field order is force, NO_COLOR, CLICOLOR, TERM, CI; the stdout test fills the same order
    // with TERM and CI empty.
    const platform::ColourEnv env{c.clicolor_force, c.no_color, c.clicolor, c.term, c.ci};
    EXPECT_EQ(platform::crash_colour_rule(env, c.tty), c.keep) << c.what;
  }
}

TEST(CrashConsole, EscapeStripping) {
  const struct {
    // The pieces go to one stripper in turn, so an escape split across writes must be held back
    // between calls.
    std::vector<std::string> writes;
    std::string expected;
  } cases[] = {
      {{"\x1b[31mred\x1b[0m"}, "red"},
      {{"a\x1b[1;38;5;196mb\n"}, "ab\n"},
      {{"x\x1b]0;title\x07y"}, "xy"},
      {{"x\x1b]8;;http://e\x1b\\y"}, "xy"},
      {{"two\x1b" "cbyte"}, "twobyte"},
      {{"split\x1b[", "3", "1mend"}, "splitend"},
      {{"plain 中文 text\n\n"}, "plain 中文 text\n\n"},
  };
  for (const auto& c : cases) {
    // A fresh stripper per case, so no half-read escape carries over from the previous case.
    vant_panic::EscapeStripper s;
    std::string out;
    for (const auto& w : c.writes) out += s.filter(w);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(CrashMessage, BothLanguagesExactly) {
  // The third field picks the language: "zh_CN.UTF-8" gives Chinese, while "en" and the unknown
  // "z" give English. The report path is quoted, and a failed save puts its placeholder text in
  // that slot.
  const vant_panic::CrashMeta en{"pelmar_bridge", "3.2.0", "en"};
  EXPECT_EQ(vant_panic::user_message(en, "boom", "/tmp/report-x.toml"),
            "pelmar_bridge had a problem and crashed with reason: \n\n"
            "boom\n"
            "Please check the crash reason to make sure you are using this program correctly.\n\n"
            "You can check the FAQ section on the VANTORI official documentation site for "
            "potential causes.\n\n"
            "Generated report file at \"/tmp/report-x.toml\". \n\n");
  const vant_panic::CrashMeta zh{"pelmar_bridge", "3.2.0", "zh_CN.UTF-8"};
  EXPECT_EQ(vant_panic::user_message(zh, "boom", "<Failed to store file to disk>"),
            "pelmar_bridge 因为下列原因意外退出: \n\n"
            "boom\n"
            "请检查崩溃原因，确保您正确使用本程序。\n\n"
            "您可以前往 VANTORI 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n"
            "生成报告文件于 \"<Failed to store file to disk>\". \n\n");
  const vant_panic::CrashMeta z{"pelmar_bridge", "3.2.0", "z"};
  EXPECT_TRUE(vant_panic::user_message(z, "b", "p").find("had a problem") != std::string::npos);
}

}  // namespace
