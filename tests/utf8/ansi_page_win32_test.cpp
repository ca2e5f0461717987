// Under Windows the suite runs with the activeCodePage setting of its
// manifest: the process's ANSI code page is UTF-8, and the backend hands
// that page to the same character logic that the Linux run tests.
#include <windows.h>

#include "utf8_support.h"

namespace {

TEST(AnsiCodePage, IsUtf8FromTheManifest) {
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(rimla::platform::CodePage(), static_cast<int>(GetACP()));
}

TEST(AnsiCodePage, TextOfTheAnsiFunctionsIsUtf8) {
  // What an "A" function of the host passes is UTF-8 now: the system turns
  // a kanji into the same three bytes that the library counts as one
  // character.
  char bytes[8] = {};
  const wchar_t kanji[] = {0x6771, 0};
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, kanji, -1, bytes, sizeof bytes, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(bytes), utf8_test::kThree);
  EXPECT_EQ(rimla::platform::CharacterLength(bytes, bytes + 3), 3u);
}

}  // namespace
