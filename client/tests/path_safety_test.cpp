/*
 * Tests ValidateRelativePath, SanitizeName and ResolveUnder through tables of inputs and expected
 * results. The first group checks which relative paths are refused, and with which error kind,
 * code and message. It also checks how accepted names are cleaned and capped in both bytes and
 * UTF-16 units. The ResolveUnder fixture builds a fresh target folder and a sibling "outside"
 * folder on disk for each test. This lets the symbolic-link cases point out of the target and show
 * that resolution follows links before judging where a path ends.
 */
#include "client/path_safety.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client/text.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// Builds the long names for the length-cap cases; a count of zero gives an empty string.
std::string Repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Counts UTF-16 code units: a code point above 0xFFFF needs a surrogate pair and counts two, any
// other counts one. For example, 149 "a" plus the four-byte emoji is 151 units, which is why that
// case loses the emoji.
size_t Utf16Length(const std::string& utf8) {
  size_t units = 0;
  for (const char32_t c : Utf8ToUtf32(utf8)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

// Shared by every path with an empty, "." or ".." segment; a trailing or doubled slash yields an
// empty segment, so "a/" and "a//b" land here too.
const char* kSegmentReason = "empty, \".\" or \"..\" segment";

// "a/../b\\c" is reported as a backslash, not as a ".." segment, so the backslash check runs
// before the segment check. "C:x" counts as absolute, while "1:x" in the next test is only
// cleaned.
TEST(PathSafetyTest, ValidateRelativePathRefusesHostilePaths) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "empty"},
      {"/etc/passwd", "absolute"},
      {"/", "absolute"},
      {"C:x", "absolute"},
      {"c:/windows", "absolute"},
      {"a\\b", "backslash"},
      {"\\\\server\\share\\x", "backslash"},
      {"a/../b\\c", "backslash"},
      {"a/", kSegmentReason},
      {"a//b", kSegmentReason},
      {"./a", kSegmentReason},
      {"a/./b", kSegmentReason},
      {"a/../b", kSegmentReason},
      {"..", kSegmentReason},
      {"../x", kSegmentReason},
      {"a/..", kSegmentReason},
  };
  for (const auto& [path, reason] : refused) {
    const Result<std::string> result = ValidateRelativePath(path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().kind, ErrorKind::UnsafePath);
    EXPECT_EQ(result.error().code, "unsafe_path");
    // The message quotes the whole input and names the first rule it broke.
    EXPECT_EQ(result.error().message, "unsafe path \"" + path + "\": " + reason);
  }
  // Control characters are shown escaped, so the text is never cut at a NUL.
  const std::pair<std::string, std::string> shown[] = {
      {std::string("/a\0b", 4), "unsafe path \"/a\\x00b\": NUL character"},
      {std::string("x\0\x1f\x7f", 4), "unsafe path \"x\\x00\\x1f\\x7f\": NUL character"},
  };
  // Both inputs hold a NUL, and the reason names the NUL even when other control bytes follow;
  // each control byte is written as \x and two hex digits.
  for (const auto& [path, message] : shown) EXPECT_EQ(ValidateRelativePath(path).error().message, message);
}

// Accepted paths come back with each segment cleaned as SanitizeName cleans names. Reserved
// characters become "_" and device names get a leading "_". A segment of only dots and spaces
// becomes "_", which shows "..." is not treated as "..". The last case shows a segment's bytes can
// be rewritten to a different sequence, besides losing its trailing dot and space.
TEST(PathSafetyTest, ValidateRelativePathCleansEverySegment) {
  const std::pair<std::string, std::string> cleaned[] = {
      {"kick.wav", "kick.wav"},
      {"Drums/Kicks/kick 01.wav", "Drums/Kicks/kick 01.wav"},
      {"ab:c/d?e", "ab_c/d_e"},
      {"1:x", "1_x"},
      {"con.txt/COM1/com10/conx", "_con.txt/_COM1/com10/conx"},
      {"lpt\xC2\xB9/aux", "_lpt\xC2\xB9/_aux"},
      {"x/.../. .", "x/_/_"},
      {"e\xCC\x81t\xC3\xA9/name. ", "\xC3\xA9t\xC3\xA9/name"},
  };
  for (const auto& [path, expected] : cleaned) {
    const Result<std::string> result = ValidateRelativePath(path);
    // The streamed text is evaluated only when the assertion fails, so error() is never read from
    // a successful result.
    ASSERT_TRUE(result.ok()) << path << ": " << result.error().ToString();
    EXPECT_EQ(result.value(), expected);
  }
}

// Tab and DEL are replaced by "_" rather than trimmed, so "\tlead" keeps a leading "_". Spaces,
// including the multibyte sequences at both ends of the fourth name, and trailing dots are
// trimmed. Device names are reserved in any case, bare or before an extension, but not when
// followed by a space or a letter.
TEST(PathSafetyTest, SanitizeNameReplacesTrimsAndReserves) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>c|d*e\"f", "a_b_c_d_e_f"},
      {"tab\there\x7F", "tab_here_"},
      {"\tlead", "_lead"},
      {"\xC2\xA0 name \xE3\x80\x80", "name"},
      {"trail. . .", "trail"},
      {"...", "fb"},
      {" . ", "fb"},
      {"", "fb"},
      {"nul", "_nul"},
      {"NUL.tar.gz", "_NUL.tar.gz"},
      {"Com9.x", "_Com9.x"},
      {"com0", "_com0"},
      {"lpt\xC2\xB2", "_lpt\xC2\xB2"},
      {"con x", "con x"},
      {"comA", "comA"},
  };
  // The fallback "fb" marks which inputs end up empty after cleaning.
  for (const auto& [name, expected] : cases) EXPECT_EQ(SanitizeName(name, "fb"), expected) << name;
  // The fallback is taken as it is.
  EXPECT_EQ(SanitizeName("..", "a:b"), "a:b");
}

// For "a"*196 + ".wav" (200 units) the stem is cut to 146 so the extension still fits in 150. For
// "a"*187 plus a 13-character extension, the extension is dropped instead. For 145 "a", 10 spaces
// and 20 "b", the cut at 150 leaves five trailing spaces, which are then trimmed to 145 "a".
TEST(PathSafetyTest, SanitizeNameCapsUtf16UnitsAndBytes) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string cjk = "\xE9\x9F\xB3";           // U+97F3, 3 bytes, 1 unit
  const std::string emoji = "\xF0\x9F\xA5\x81";     // U+1F941, 4 bytes, 2 units
  const Case cases[] = {
      {Repeat("a", 196) + ".wav", Repeat("a", 146) + ".wav"},
      {Repeat("a", 187) + "." + Repeat("b", 12), Repeat("a", 150)},
      {Repeat("a", 149) + emoji, Repeat("a", 149)},
      {Repeat("a", 150), Repeat("a", 150)},
      {Repeat("a", 145) + Repeat(" ", 10) + Repeat("b", 20), Repeat("a", 145)},
      // 150 units of CJK would be 450 bytes: the byte cap keeps the extension and whole code points.
      {Repeat(cjk, 200) + ".wav", Repeat(cjk, 82) + ".wav"},
      {Repeat(emoji, 100), Repeat(emoji, 62)},
      {Repeat(emoji, 80) + ".flac", Repeat(emoji, 61) + ".flac"},
  };
  for (const Case& c : cases) {
    const std::string name = SanitizeName(c.name, "_");
    EXPECT_EQ(name, c.expected);
    // The byte cap decides the CJK and emoji cases: 82 three-byte code points plus ".wav" is 250
    // bytes, and one more would be 253.
    EXPECT_LE(name.size(), kMaxNameBytes);
    EXPECT_LE(Utf16Length(name), 150u);
  }
}

// Each test gets its own root named after the test, under the folder in the test root variable.
// target_ is canonical so expected paths compare equal to what ResolveUnder returns.
class ResolveUnderTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "resolve" /
            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_ / "target");
    fs::create_directories(root_ / "outside");
    target_ = fs::canonical(root_ / "target");
  }

  fs::path root_;
  fs::path target_;
};

// ".." inside the path is fine while the end stays strictly inside the target, so "../target/x" is
// accepted. Leading and repeated slashes are dropped.
TEST_F(ResolveUnderTest, StaysStrictlyInsideTheFolder) {
  const std::pair<std::string, fs::path> inside[] = {
      {"a/b", target_ / "a" / "b"},
      {"a/../b", target_ / "b"},
      {"//a//b/", target_ / "a" / "b"},
      {"x.wav", target_ / "x.wav"},
      {"../target/x", target_ / "x"},
  };
  for (const auto& [relative, expected] : inside) {
    const Result<fs::path> result = ResolveUnder(target_, relative);
    ASSERT_TRUE(result.ok()) << relative << ": " << result.error().ToString();
    EXPECT_EQ(result.value(), expected);
  }
  // Each of these ends at the target itself or above it; "/" and "./" end at the target, which is
  // refused like leaving it.
  const std::string escaping[] = {"", ".", "a/..", "../x", "a/../../x", "..", "../../../../etc", "/", "./"};
  for (const std::string& relative : escaping) {
    const Result<fs::path> result = ResolveUnder(target_, relative);
    ASSERT_FALSE(result.ok()) << relative;
    EXPECT_EQ(result.error().message, "unsafe path \"" + relative + "\": escapes the target folder");
  }
  using namespace std::string_literals;
  // A NUL anywhere is reported before the escape check, and the message carries no raw NUL, so it
  // can be printed whole.
  for (const std::string& relative : {"..\0x"s, "a\0/../../x"s, "a/b\0"s, "\0"s}) {
    const Result<fs::path> result = ResolveUnder(target_, relative);
    // Streams the size, since the path itself holds a NUL.
    ASSERT_FALSE(result.ok()) << relative.size();
    EXPECT_EQ(result.error().kind, ErrorKind::UnsafePath);
    EXPECT_EQ(result.error().message.find('\0'), std::string::npos);
    EXPECT_TRUE(result.error().message.ends_with("\": NUL character"));
  }
}

// A relative folder is taken from the current directory, and "target/./" still gives the canonical
// target. The old directory is restored before any ASSERT can return early.
TEST_F(ResolveUnderTest, TakesARelativeFolderAgainstTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const Result<fs::path> result = ResolveUnder("target/./", "a");
  fs::current_path(previous);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), target_ / "a");
}

TEST_F(ResolveUnderTest, RefusesLinksThatLeadOutOfTheFolder) {
  fs::create_symlink(root_ / "outside", target_ / "out");
  fs::create_symlink("../outside/file", target_ / "file");
  fs::create_directories(target_ / "real");
  fs::create_symlink("real", target_ / "alias");
  fs::create_symlink("file", target_ / "chain");
  fs::create_symlink("real/../../outside", target_ / "up");
  fs::create_symlink("self", target_ / "self");
  // Refused: an absolute link out, a relative link out, a link to that link, a link climbing
  // through "real", and a self-loop. "out/new/deeper.wav" shows a part that does not exist yet is
  // still refused once a link leads out.
  for (const char* relative : {"out", "out/x.wav", "out/new/deeper.wav", "file", "chain", "up/x", "self"}) {
    EXPECT_FALSE(ResolveUnder(target_, relative).ok()) << relative;
  }
  const Result<fs::path> alias = ResolveUnder(target_, "alias/x.wav");
  ASSERT_TRUE(alias.ok());
  // A link that stays inside is accepted, and the result keeps the link's name rather than its
  // resolved form.
  EXPECT_EQ(alias.value(), target_ / "alias" / "x.wav");

  // A folder reached through a link is itself fine.
  fs::create_symlink(target_, root_ / "link-to-target");
  EXPECT_TRUE(ResolveUnder(root_ / "link-to-target", "a/b").ok());
}

}  // namespace
}  // namespace kelvara
