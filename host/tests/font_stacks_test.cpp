#include "font_stacks.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using tarnvale::FontFamily;

TEST(FontFamilies, ReadsACssFamilyList) {
    struct Case {
        const char* stack;
        std::vector<FontFamily> families;
    } cases[] = {
        {"ui-sans-serif, system-ui, -apple-system, \"Segoe UI\", Roboto",
         {{"ui-sans-serif"}, {"system-ui"}, {"-apple-system"}, {"Segoe UI"}, {"Roboto"}}},
        {"\n    Helvetica   Neue ,Arial,\tmonospace",
         {{"Helvetica Neue"}, {"Arial"}, {"monospace", true}}},
        {"'Sans, with a comma', \"Say \\\"hi\\\"\"", {{"Sans, with a comma"}, {"Say \"hi\""}}},
        {"\"serif\", Serif, sans-serif, cursive, fantasy",
         {{"serif"}, {"Serif", true}, {"sans-serif", true}, {"cursive", true}, {"fantasy", true}}},
        {" , ,", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tarnvale::font_families(c.stack), c.families) << c.stack;
}

// A configuration of its own: the DejaVu faces that every Debian system has, one family bound to
// them strongly (as the metric-compatible substitutes are), one weakly after itself and one put
// before itself.
class ResolveFontStack : public testing::Test {
  protected:
    void SetUp() override {
        config_ = FcConfigCreate();
        std::string text = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <cachedir>)" + testing::TempDir() +
                           R"(fontconfig</cachedir>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <alias binding="same"><family>Fictional Sans</family><accept><family>DejaVu Sans</family></accept></alias>
  <alias><family>Weak Sans</family><accept><family>DejaVu Serif</family></accept></alias>
  <alias><family>Preferred Sans</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
</fontconfig>)";
        ASSERT_TRUE(FcConfigParseAndLoadFromMemory(
            config_, reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue));
        ASSERT_TRUE(FcConfigBuildFonts(config_));
        ASSERT_TRUE(FcConfigSetCurrent(config_));
    }
    // The current configuration keeps its own reference.
    void TearDown() override { FcConfigDestroy(config_); }

    FcConfig* config_ = nullptr;
};

TEST_F(ResolveFontStack, KeepsTheFamiliesTheEngineWouldDrawWith) {
    struct Case {
        const char* stack;
        const char* resolved;
    } cases[] = {
        // Missing families go; a strongly bound one becomes the family it is drawn with.
        {"ui-sans-serif, system-ui, \"Segoe UI\", Fictional Sans, \"Apple Color Emoji\"",
         "\"DejaVu Sans\""},
        // A weak alias is a guess the engine refuses, and passes on; a family that the user's
        // configuration puts first is what the engine asks for.
        {"Weak Sans, \"DejaVu Serif\"", "\"DejaVu Serif\""},
        {"Weak Sans, Preferred Sans", "\"DejaVu Serif\""},
        {"dejavu sans mono, SFMono-Regular, monospace", "\"DejaVu Sans Mono\", monospace"},
        {"ui-monospace, Menlo, monospace", "monospace"},
        {"Fictional Sans, \"DejaVu Sans\", serif", "\"DejaVu Sans\", serif"},
        {"No Such Family, Weak Sans", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarnvale::resolve_font_stack(c.stack), c.resolved) << c.stack;
}

TEST_F(ResolveFontStack, StyleSheetOverridesEachStackThatResolves) {
    EXPECT_EQ(tarnvale::resolved_font_style_sheet(
                  "--font-sans:\n    ui-sans-serif, Fictional Sans;\n"
                  "--font-none: No Such Family;\n--font-mono: Menlo, monospace;"),
              ":root {\n  --font-sans: \"DejaVu Sans\" !important;\n"
              "  --font-mono: monospace !important;\n}\n");
    EXPECT_EQ(tarnvale::resolved_font_style_sheet("--font-none: No Such Family;"), "");
}

}  // namespace
