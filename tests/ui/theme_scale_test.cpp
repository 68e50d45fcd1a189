// Themes, the UI scale shortcuts, the embedded fonts and the layout helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "harness.h"
#include "support/test_env.h"
#include "ui/fonts.h"
#include "ui/scale.h"
#include "ui/theme.h"
#include "ui/ui_state.h"
#include "ui/util.h"
#include "ui/widgets.h"

namespace varneth::ui_test {
namespace {

// The tests step a UI without a display and read the outcome back from ImGui's style, the font
// atlas and the state kept for each context. Theme tests apply a theme, then compare colours
// exactly, as packed 32-bit values, or by contrast ratio. Scale tests send key presses and run
// frames, because a changed scale takes effect before the next frame. Font tests look at glyph
// tables and atlas pixels, and the helper tests check sizes and rectangles worked out by hand.
ImU32 u32(ImGuiCol c) {
    return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[c]);
}

// Compares the whole struct byte by byte, so a field that a theme changes and the next one does
// not set back is caught without being named here. Floats have to match bit for bit.
bool same_style(const ImGuiStyle& a, const ImGuiStyle& b) {
    return std::memcmp(&a, &b, sizeof(ImGuiStyle)) == 0;
}

class Themes : public ::testing::TestWithParam<VarnethTheme> {
  protected:
    Harness h;
};

TEST_P(Themes, SwitchingAwayAndBackRestoresTheStyleExactly) {
    for (VarnethTheme base : {VarnethTheme::Light, VarnethTheme::Dark}) {
        ui::apply_theme(h.ctx(), base);
        // A copy, since the next apply_theme changes the live style in place.
        const ImGuiStyle before = ImGui::GetStyle();
        ui::apply_theme(h.ctx(), GetParam());
        // When the parameter is the base theme itself nothing is switched, and the style rightly
        // stays the same.
        if (GetParam() != base) {
            EXPECT_FALSE(same_style(before, ImGui::GetStyle()));
        }
        ui::apply_theme(h.ctx(), base);
        EXPECT_TRUE(same_style(before, ImGui::GetStyle()))
            << theme_name(GetParam()) << " then " << theme_name(base);
    }
}

// WCAG relative luminance and contrast ratio of two opaque colours; a colour with alpha is laid
// over `under` first.
double luminance(ImVec4 c) {
    // Turns an sRGB channel into linear light: a straight segment for dark values, a power curve
    // above it. The weights below add up to 1, so white gives 1 and black gives 0.
    auto lin = [](float v) { return v <= 0.03928f ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.x) + 0.7152 * lin(c.y) + 0.0722 * lin(c.z);
}
// Ordinary alpha blending with an opaque result. The alpha of `under` is ignored, so it has to be
// opaque already. White at alpha 0.5 over black gives 0.5 in each channel.
ImVec4 over(ImVec4 c, ImVec4 under) {
    return ImVec4(c.x * c.w + under.x * (1 - c.w), c.y * c.w + under.y * (1 - c.w),
                  c.z * c.w + under.z * (1 - c.w), 1);
}
double contrast(ImVec4 a, ImVec4 b) {
    const double la = luminance(over(a, b)), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_P(Themes, StripesFlashAndWindowEdgesAreVisible) {
    ui::apply_theme(h.ctx(), GetParam());
    const ImVec4* c = ImGui::GetStyle().Colors;
    const ImVec4 bg = c[ImGuiCol_WindowBg];
    // Flattened from the back to the front, window first, because the row colours may be
    // translucent and the stripe later serves as the opaque second argument of contrast().
    const ImVec4 stripe = over(c[ImGuiCol_TableRowBgAlt], over(c[ImGuiCol_TableRowBg], bg));
    EXPECT_GE(contrast(stripe, bg), 1.1) << "striped rows";
    EXPECT_GE(contrast(ui::current_visuals(h.ctx()).flash_fg, bg), 3.0) << "flashed row";
    EXPECT_GE(contrast(ui::current_visuals(h.ctx()).flash_fg, stripe), 3.0) << "flashed striped row";
    EXPECT_GE(contrast(c[ImGuiCol_Border], bg), 1.3) << "window edge";
    // A border colour with enough contrast still shows nothing if the border has no width.
    EXPECT_GT(ImGui::GetStyle().WindowBorderSize, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(All, Themes, ::testing::ValuesIn(ALL_THEMES),
                         [](const auto& info) { return std::string(theme_name(info.param)); });

// Takes the harness and the theme parameter from Themes, but is a suite of its own so that it can
// be instantiated with just the themes that have a palette.
class Flavours : public Themes {};

TEST_P(Flavours, MapTheirPaletteOntoTheStyle) {
    const auto* p = ui::catppuccin_palette(GetParam());
    ASSERT_TRUE(p);
    // Light goes first to record its rounding. The flavour is applied on top and must change
    // colours while leaving the shapes alone, which the last two checks confirm.
    ui::apply_theme(h.ctx(), VarnethTheme::Light);
    const float rounding = ImGui::GetStyle().FrameRounding;
    ui::apply_theme(h.ctx(), GetParam());
    EXPECT_EQ(u32(ImGuiCol_WindowBg), p->base);
    EXPECT_EQ(u32(ImGuiCol_Text), p->text);
    EXPECT_EQ(u32(ImGuiCol_Border), p->overlay1);
    EXPECT_EQ(u32(ImGuiCol_Button), p->surface0);
    EXPECT_EQ(u32(ImGuiCol_ButtonHovered), p->surface2);
    EXPECT_EQ(u32(ImGuiCol_ButtonActive), p->surface1);
    EXPECT_EQ(u32(ImGuiCol_FrameBg), p->crust);
    // The selection is the palette's blue made translucent, so its alpha is checked separately and
    // then replaced by 1 before the colour is compared with the opaque palette entry.
    const ImVec4 selection = ImGui::GetStyle().Colors[ImGuiCol_Header];
    EXPECT_FLOAT_EQ(selection.w, GetParam() == VarnethTheme::Latte ? 0.4f : 0.2f);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImVec4(selection.x, selection.y, selection.z, 1.0f)), p->blue);
    const ui::Visuals& v = ui::current_visuals(h.ctx());
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(v.hyperlink), p->rosewater);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(v.warn_fg), p->peach);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(v.error_fg), p->maroon);
    EXPECT_FALSE(v.dark_mode) << "shapes and flags of the light look are kept";
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, rounding);
}

INSTANTIATE_TEST_SUITE_P(Catppuccin, Flavours,
                         ::testing::Values(VarnethTheme::Latte, VarnethTheme::Frappe, VarnethTheme::Macchiato,
                                           VarnethTheme::Mocha),
                         [](const auto& info) { return std::string(theme_name(info.param)); });

TEST(ThemeColours, DarkAndLightUseTheirTables) {
    Harness h;
    ui::apply_theme(h.ctx(), VarnethTheme::Dark);
    EXPECT_EQ(u32(ImGuiCol_WindowBg), IM_COL32(27, 27, 27, 255));
    EXPECT_EQ(u32(ImGuiCol_Button), IM_COL32(60, 60, 60, 255));
    EXPECT_EQ(u32(ImGuiCol_ButtonHovered), IM_COL32(70, 70, 70, 255));
    EXPECT_EQ(u32(ImGuiCol_Header), IM_COL32(0, 92, 128, 255));
    EXPECT_EQ(u32(ImGuiCol_FrameBg), IM_COL32(10, 10, 10, 255));
    ui::apply_theme(h.ctx(), VarnethTheme::Light);
    EXPECT_EQ(u32(ImGuiCol_WindowBg), IM_COL32(248, 248, 248, 255));
    EXPECT_EQ(u32(ImGuiCol_Button), IM_COL32(230, 230, 230, 255));
    EXPECT_EQ(u32(ImGuiCol_ButtonActive), IM_COL32(165, 165, 165, 255));
    EXPECT_EQ(u32(ImGuiCol_Header), IM_COL32(144, 209, 255, 255));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ui::current_visuals().error_fg), IM_COL32(255, 0, 0, 255));
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, 6.0f);
}

// ---- scale ----

class Scale : public ::testing::Test {
  protected:
    // The body runs in every frame, shortcuts first and the key checks after them. The flags are
    // gathered with |=, so a key that slips through in a single frame is still known at the end of
    // the test.
    void SetUp() override {
        h.set_body([this] {
            ui::scale_ui_with_keyboard_shortcuts(h.ctx());
            // Whatever runs after the shortcuts must not see them.
            seen_up |= ImGui::IsKeyPressed(ImGuiKey_UpArrow);
            seen_zero |= ImGui::IsKeyPressed(ImGuiKey_0);
        });
        h.step();
    }
    float scale() { return ui::ui_state(h.ctx()).pixels_per_point; }
    // Writes the state directly, which lets a test start at a limit without pressing its way
    // there; the step then runs a frame with the new value.
    void set_scale(float s) {
        ui::ui_state(h.ctx()).pixels_per_point = s;
        h.step();
    }

    Harness h;
    bool seen_up = false;
    bool seen_zero = false;
};

// Each press is worth 0.1. Adding 0.1f ten times to 1 drifts slightly past 2 in float arithmetic,
// so the exact comparison also requires each step to land on a clean tenth.
TEST_F(Scale, TenStepsUpFromOneGiveExactlyTwo) {
    for (int i = 0; i < 10; ++i)
        h.press(ImGuiMod_Ctrl | ImGuiKey_UpArrow);
    EXPECT_EQ(scale(), 2.0f);
    EXPECT_FALSE(seen_up);
    // Applied before the next frame: fonts rasterised at the new size, style scaled.
    EXPECT_EQ(ui::ui_state(h.ctx()).applied_pixels_per_point, 2.0f);
    EXPECT_NEAR(ImGui::GetIO().FontDefault->FontSize, ui::BODY_FONT_SIZE * 2.0f, 1.0f);
    // Style sizes grow with the scale: 6 * 2 = 12.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, 12.0f);
    for (int i = 0; i < 10; ++i)
        h.press(ImGuiMod_Ctrl | ImGuiKey_DownArrow);
    EXPECT_EQ(scale(), 1.0f);
}

TEST_F(Scale, LimitsHoldAndNothingIsLoggedAtThem) {
    test::TempDir dir("varneth-scale-log");
    // Scale changes are logged at debug level. The filter has to admit that level, or the check
    // that nothing was logged would prove nothing.
    auto logger = log::Logger::open(
        log::LoggerOptions{.dir = dir.path(), .filter = log::Filter::parse("varneth=debug"), .ansi = false});
    ASSERT_TRUE(logger);
    auto guard = log::install(*logger);

    // Starting on the upper limit, one more step would give 5.1; the value has to stay at 5. The
    // lower limit of 0.2 is tried the same way below.
    set_scale(5.0f);
    h.press(ImGuiMod_Ctrl | ImGuiKey_UpArrow);
    EXPECT_EQ(scale(), 5.0f);
    set_scale(0.2f);
    h.press(ImGuiMod_Ctrl | ImGuiKey_DownArrow);
    EXPECT_EQ(scale(), 0.2f);
    (*logger)->flush();
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        text += test::read_file(f.path());
    EXPECT_EQ(text.find("Changed GUI scale"), std::string::npos) << text;

    // A step away from the limit, from 0.2 to 0.3, does change the scale and must be logged. This
    // shows that the empty result above was not due to a log that records nothing.
    h.press(ImGuiMod_Ctrl | ImGuiKey_UpArrow);
    (*logger)->flush();
    // The files are read again from their beginning, so the earlier text must go first.
    text.clear();
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        text += test::read_file(f.path());
    EXPECT_NE(text.find("DEBUG"), std::string::npos);
    EXPECT_NE(text.find("Changed GUI scale to 0.3"), std::string::npos) << text;
}

TEST_F(Scale, UpAndDownInOneFrameCancelAndCtrlZeroIsOnlyTaken) {
    h.key(ImGuiMod_Ctrl, true);
    h.key(ImGuiKey_LeftCtrl, true);
    // Both arrows go down before a single step, so one frame sees the two presses together: 0.1 up
    // and 0.1 down leave the scale at 1.
    h.key(ImGuiKey_UpArrow, true);
    h.key(ImGuiKey_DownArrow, true);
    h.step();
    h.key(ImGuiKey_UpArrow, false);
    h.key(ImGuiKey_DownArrow, false);
    h.step();
    EXPECT_EQ(scale(), 1.0f);
    // Ctrl is still held here, so this is Ctrl+0. The body's own key check runs after the
    // shortcuts and must not see the press.
    h.key(ImGuiKey_0, true);
    h.step();
    h.key(ImGuiKey_0, false);
    h.key(ImGuiKey_LeftCtrl, false);
    h.key(ImGuiMod_Ctrl, false);
    h.step();
    EXPECT_EQ(scale(), 1.0f);
    EXPECT_FALSE(seen_zero);
    EXPECT_FALSE(seen_up);
}

// Scales are rounded to the nearest tenth, with halves going up (1.25 to 1.3, 1.75 to 1.8), and
// then held between 0.2 and 5, so 0.1 becomes 0.2 and 7 becomes 5.
TEST(ScaleSnap, NativeScaleIsSnappedOnTheFirstFrame) {
    const std::pair<float, float> cases[] = {
        {1.25f, 1.3f}, {1.75f, 1.8f}, {1.0f, 1.0f}, {0.1f, 0.2f}, {7.0f, 5.0f}};
    for (auto [native, snapped] : cases) {
        Harness h(Harness::Options{.pixels_per_point = native});
        h.set_body([&] { ui::scale_ui_with_keyboard_shortcuts(h.ctx()); });
        h.step();
        EXPECT_EQ(ui::ui_state(h.ctx()).pixels_per_point, snapped) << native;
        // The scale is snapped during the first frame; the fonts follow before the second, so
        // their size is checked after it.
        h.step();
        EXPECT_NEAR(ImGui::GetIO().FontDefault->FontSize, ui::BODY_FONT_SIZE * snapped, 1.0f) << native;
    }
}

// ---- fonts ----

TEST(Fonts, EveryIconGlyphHasInkInBothFonts) {
    Harness h;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int w = 0, hgt = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &w, &hgt);
    ASSERT_TRUE(pixels);
    // Adds up the coverage inside the glyph's rectangle in the atlas. U and V are fractions of the
    // texture, so they are multiplied by its size: U0 = 0.25 in a 512 pixel wide atlas is column
    // 128. A sum of zero means the glyph exists but is blank.
    auto ink = [&](const ImFontGlyph* g) {
        long sum = 0;
        const int x0 = static_cast<int>(g->U0 * w), x1 = static_cast<int>(g->U1 * w);
        const int y0 = static_cast<int>(g->V0 * hgt), y1 = static_cast<int>(g->V1 * hgt);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sum += pixels[y * w + x];
        return sum;
    };
    const ui::Fonts& fonts = ui::ui_state(h.ctx()).fonts;
    for (ImFont* font : {fonts.regular, fonts.mono}) {
        ASSERT_TRUE(font);
        for (char32_t c : ui::ICON_GLYPHS) {
            // The plain lookup would return the fallback glyph for a missing icon and hide the
            // gap; this one returns null.
            const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
            ASSERT_TRUE(g) << std::hex << static_cast<uint32_t>(c);
            // Half a pixel is a low bar on purpose, since the list includes the em dash, which is
            // a thin line.
            EXPECT_GT(g->Y1 - g->Y0, 0.5f) << std::hex << static_cast<uint32_t>(c);
            EXPECT_GT(ink(g), 0) << std::hex << static_cast<uint32_t>(c);
        }
        // Shows that the lookup really reports a missing glyph, without which the checks in the
        // loop would mean little.
        EXPECT_FALSE(font->FindGlyphNoFallback(0xE000)) << "a code point no font has";
    }
    EXPECT_STREQ(fonts.regular->ConfigData->Name, "RegularFont");
    EXPECT_STREQ(fonts.mono->ConfigData->Name, "MonoFont");
}

// Icons are read at a glance: each is drawn about as large as a capital letter (its longer side
// at least 0.65 of the font's size, the shorter 0.45), with ink enough to be seen (a hairline
// arrow at 14 pixels is a smudge). The em dash is a line.
TEST(Fonts, IconsAreLegibleAtEveryScale) {
    for (float scale : {1.0f, 1.5f}) {
        Harness h(Harness::Options{.pixels_per_point = scale});
        h.step();
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        unsigned char* pixels = nullptr;
        int w = 0, hgt = 0;
        atlas->GetTexDataAsAlpha8(&pixels, &w, &hgt);
        ASSERT_TRUE(pixels);
        // Dividing by 255 makes a fully covered pixel count as 1, so the sum is an area in pixels
        // that can be measured against the square of the font size.
        auto ink = [&](const ImFontGlyph* g) {
            double sum = 0;
            const int x0 = static_cast<int>(g->U0 * w), x1 = static_cast<int>(g->U1 * w);
            const int y0 = static_cast<int>(g->V0 * hgt), y1 = static_cast<int>(g->V1 * hgt);
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    sum += pixels[y * w + x] / 255.0;
            return sum;
        };
        const ui::Fonts& fonts = ui::ui_state(h.ctx()).fonts;
        for (ImFont* font : {fonts.regular, fonts.mono}) {
            const float px = font->FontSize;
            for (char32_t c : ui::ICON_GLYPHS) {
                if (c == U'\u2014') continue;
                const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
                ASSERT_TRUE(g);
                const std::string what =
                    fmt::format("U+{:X} at {} px: {:.1f} x {:.1f}, ink {:.1f}", static_cast<uint32_t>(c), px,
                                g->X1 - g->X0, g->Y1 - g->Y0, ink(g));
                const float wide = g->X1 - g->X0, high = g->Y1 - g->Y0;
                // The limits follow the font size, and taking the longer and shorter side lets an
                // icon be either wide or tall. At 20 pixels the sides must reach 13 and 9, and the
                // ink 0.12 * 400 = 48 full pixels.
                EXPECT_GE(std::max(wide, high), 0.65f * px) << what;
                EXPECT_GE(std::min(wide, high), 0.45f * px) << what;
                EXPECT_GE(ink(g), 0.12f * px * px) << what;
            }
        }
    }
}

// A line of each script shows its own glyphs, not the missing-glyph box: the embedded faces cover
// what they have; the rest comes from the system's faces once the text reaches the screen, and
// only then.
TEST(Fonts, EveryScriptOfALineGetsItsGlyphs) {
    struct Sample {
        const char* script;
        const char* text;
        bool embedded;  // both embedded faces have it: no system face is loaded for it
    };
    const Sample samples[] = {
        {"Vietnamese", "Ti\u1EBFng Vi\u1EC7t", true},
        {"Cyrillic", "\u041F\u0440\u0438\u0432\u0435\u0442", true},
        {"Greek", "\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1", true},
        {"Hebrew", "\u05E9\u05DC\u05D5\u05DD", false},
        {"box drawing", "\u250C\u2500\u252C\u2510\u2502\u2514\u2518", false},
        {"CJK", "\u65E5\u672C\u8A9E\u4E2D\u6587", false},
        {"Arabic", "\u0645\u0631\u062D\u0628\u0627", false},
        {"emoji", "\U0001F600\U0001F680", false},
    };
    // Decodes UTF-8 one character at a time; the call returns the number of bytes it used, which
    // moves p on. The emoji need an ImWchar of 32 bits, as U+1F600 does not fit into 16.
    auto code_points = [](std::string_view text) {
        std::vector<ImWchar> out;
        for (const char* p = text.data(); p < text.data() + text.size();) {
            unsigned int c = 0;
            p += ImTextCharFromUtf8(&c, p, text.data() + text.size());
            out.push_back(static_cast<ImWchar>(c));
        }
        return out;
    };
    // Each pass has a harness of its own, so system faces loaded for one set of lines cannot
    // affect the other. The first pass draws just the embedded scripts and expects no such face.
    for (bool embedded_only : {true, false}) {
        SCOPED_TRACE(embedded_only ? "scripts of the embedded faces" : "every script");
        Harness h;
        std::vector<std::string> lines;
        for (const Sample& s : samples)
            if (s.embedded || !embedded_only) lines.push_back(s.text);
        h.set_body([&] {
            ImGui::Begin("text");
            for (const std::string& l : lines)
                ui::label(l);
            ImGui::End();
        });
        // More than one frame, because a missing glyph is noticed when its text is drawn and can
        // be there in a later frame at the earliest.
        h.step(3);
        const ui::UiState& state = ui::ui_state(h.ctx());
        if (embedded_only) {
            EXPECT_TRUE(state.fallback_faces.empty()) << "a system face was loaded unasked";
        }
        for (const Sample& s : samples) {
            // Scripts that were not drawn in this pass have had no reason to get their glyphs.
            if (embedded_only && !s.embedded) continue;
            for (const ImWchar c : code_points(s.text)) {
                EXPECT_TRUE(state.fonts.regular->FindGlyphNoFallback(c))
                    << s.script << " U+" << std::hex << c;
                EXPECT_TRUE(state.fonts.mono->FindGlyphNoFallback(c))
                    << s.script << " U+" << std::hex << c << " (mono)";
            }
        }
    }
}

// ---- helpers ----

TEST(UiUtil, RowHeightFollowsTheBodyFont) {
    Harness plain(Harness::Options{.real_fonts = false});
    EXPECT_FLOAT_EQ(ui::get_row_height(plain.ctx()), 19.6f);

    Harness h;
    ui::UiState& state = ui::ui_state(h.ctx());
    state.body_font_size = 12.5f;
    // No frame is run in this test, so the atlas is built by hand after the size was changed.
    ui::build_font_atlas(h.ctx(), 1.0f);
    EXPECT_FLOAT_EQ(ui::get_body_font_size(h.ctx()), 12.5f);
    // The row height is 1.4 times the body size: 12.5 * 1.4 = 17.5. The 19.6 above is the same
    // factor applied to 14.
    EXPECT_FLOAT_EQ(ui::get_row_height(h.ctx()), 17.5f);
}

TEST(UiUtil, CentresAndPointer) {
    Harness h;
    h.step();
    const ImRect wnd = ui::get_wnd_center_pos(h.ctx(), 400, 200);
    // The positions follow from a display of 1600 by 800: (1600 - 400) / 2 = 600 and (800 - 200) /
    // 2 = 300.
    EXPECT_EQ(wnd.Min.x, 600.0f);
    EXPECT_EQ(wnd.Min.y, 300.0f);
    EXPECT_EQ(wnd.GetWidth(), 400.0f);
    const ImRect box = ui::get_rect_center_pos(ImRect(100, 50, 1100, 850), 300);
    // The rectangle's centre is (600, 450). The width is the 300 passed in, so the left edge is
    // 600 - 150; the height is 400, so the top is 450 - 200.
    EXPECT_EQ(box.Min.x, 450.0f);
    EXPECT_EQ(box.Min.y, 250.0f);
    EXPECT_EQ(box.GetHeight(), 400.0f);
    {
        // 400 points at the UI scale.
        Harness zoomed(Harness::Options{.pixels_per_point = 1.5f});
        zoomed.step();
        const ImRect big = ui::get_rect_center_pos(ImRect(100, 50, 1100, 850), 300);
        EXPECT_EQ(big.GetHeight(), 600.0f);
        // The height is now 400 * 1.5 = 600 around the same centre, so the top is 450 - 300.
        EXPECT_EQ(big.Min.y, 150.0f);
        // The second harness works on a context of its own. The first one has to be made current
        // again before more of its frames are run.
        ImGui::SetCurrentContext(h.ctx());
    }

    bool inside = true;
    h.set_body([&] { inside = ui::ui_contains_pointer(ImRect(100, 100, 200, 200)); });
    h.move_mouse(ImVec2(150, 150));
    EXPECT_TRUE(inside);
    h.move_mouse(ImVec2(250, 150));
    EXPECT_FALSE(inside);
}

}  // namespace
}  // namespace varneth::ui_test
