#include "cmd/vltd/banner.h"

#include "common/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vlt::node {
namespace {

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(BannerTest, FrameGeometry) {
  std::string text = BannerText();
  // An empty line first, one extra line break last.
  ASSERT_EQ(text.substr(0, 1), "\n");
  ASSERT_EQ(text.substr(text.size() - 2), "\n\n");
  std::vector<std::string> lines = testutil::SplitLines(text.substr(1, text.size() - 2));
  ASSERT_EQ(lines.size(), 16u);

  std::string bar;
  for (int i = 0; i < 62; ++i) bar += "═";
  EXPECT_EQ(lines.front(), "╔" + bar + "╗");
  EXPECT_EQ(lines.back(), "╚" + bar + "╝");
  for (size_t i = 1; i <= 14; ++i) {
    SCOPED_TRACE(i);
    const std::string& l = lines[i];
    // Columns are code points: "•" counts once although it takes 3 bytes.
    EXPECT_EQ(CodePoints(l), 64u) << l;
    EXPECT_EQ(l.substr(0, 3), "║");
    EXPECT_EQ(l.substr(l.size() - 3), "║");
  }
}

TEST(BannerTest, InnerLines) {
  std::vector<std::string> lines = testutil::SplitLines(BannerText().substr(1));
  auto inner = [&](size_t i) {
    std::string l = lines[i].substr(3, lines[i].size() - 6);
    return l.substr(0, l.find_last_not_of(' ') + 1);  // without the padding
  };
  EXPECT_EQ(inner(1), "");
  // The drawing as a block is indented by two or three blanks; it uses only
  // the drawing characters.
  size_t indent = std::string::npos;
  for (size_t i = 2; i <= 7; ++i) {
    std::string art = inner(i);
    SCOPED_TRACE(art);
    ASSERT_FALSE(art.empty());
    indent = std::min(indent, art.find_first_not_of(' '));
    EXPECT_EQ(art.find_first_not_of(" _|/\\()'"), std::string::npos);
  }
  EXPECT_TRUE(indent == 2 || indent == 3) << indent;
  EXPECT_EQ(inner(8), "");
  EXPECT_EQ(inner(9), "  The Veltrune Ledger Technology (VLT)");
  EXPECT_EQ(inner(10), "  Post-Quantum Secure • UTXO Model • SHA3-256 PoW");
  EXPECT_EQ(inner(11), "");
  EXPECT_EQ(inner(12), "  Version: 1.0.0-alpha");
  EXPECT_EQ(inner(13), "  Genesis: December 5, 2025 (\"3 Vuzar Ovad\")");
  EXPECT_EQ(inner(14), "");
}

}  // namespace
}  // namespace vlt::node
