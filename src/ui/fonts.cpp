#include "ui/fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <span>

#include "core/log.h"

#include "ui/resources.h"
#include "ui/ui_state.h"

namespace varneth::ui {

namespace {

// Vertical glyph offset as a fraction of the font size. Our text fonts sit well in ImGui's line
// box as they are, so no shift is applied.
constexpr float FONT_Y_OFFSET_FACTOR = 0.0f;

constexpr std::string_view LOG_TARGET = "varneth::ui::fonts";

// Every block the two text faces cover (a code point a face lacks is skipped when the atlas is
// built): Latin with its extensions and IPA, combining marks, Greek, Cyrillic, Hebrew, Vietnamese,
// punctuation, super- and subscripts, currency, letterlike symbols, number forms, arrows, maths,
// technical symbols, box drawing, blocks, shapes, Hebrew presentation forms, the replacement
// character.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x036F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x0590, 0x05FF, 0x1E00, 0x1EFF, 0x1F00, 0x1FFF, 0x2000,
    0x206F, 0x2070, 0x209F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2150, 0x218F, 0x2190, 0x21FF, 0x2200, 0x22FF,
    0x2300, 0x23FF, 0x2500, 0x257F, 0x2580, 0x259F, 0x25A0, 0x25FF, 0xFB1D, 0xFB4F, 0xFFFD, 0xFFFD, 0};

// The symbol font's subset: the em dash, drawn at the text's size, and the icons the program
// draws with a few spare symbols for saved-search markers.
constexpr ImWchar DASH_RANGES[] = {0x2014, 0x2014, 0};
constexpr ImWchar ICON_RANGES[] = {
    0x2139,  0x2139,  0x2190,  0x2193,  0x23F8,  0x23FA,  0x25A0,  0x25A0,  0x25B2,  0x25B2,  0x25B6,
    0x25B6,  0x25BC,  0x25BC,  0x25CF,  0x25CF,  0x2605,  0x2606,  0x2620,  0x2620,  0x2691,  0x2691,
    0x2699,  0x2699,  0x26A0,  0x26A0,  0x2714,  0x2716,  0x274C,  0x274C,  0x2753,  0x2753,  0x2757,
    0x2757,  0x2764,  0x2764,  0x2795,  0x2795,  0x2934,  0x2934,  0x2B06,  0x2B07,  0x2B1B,  0x2B1B,
    0x2B24,  0x2B24,  0x1F41B, 0x1F41B, 0x1F4A1, 0x1F4A1, 0x1F4BE, 0x1F4BE, 0x1F4C1, 0x1F4C1, 0x1F4C4,
    0x1F4C4, 0x1F4CA, 0x1F4CB, 0x1F503, 0x1F503, 0x1F50E, 0x1F50E, 0x1F512, 0x1F513, 0x1F525, 0x1F525,
    0x1F5C4, 0x1F5C4, 0x1F5D1, 0x1F5D1, 0};
// The symbol font draws its icons small in the em box and with hairlines: at the text's size a
// cabinet is 5 by 8 pixels and an arrow a smudge. Icons are rasterised larger and emboldened,
// shifted down so they stay centred on the line.
constexpr float ICON_SIZE_FACTOR = 1.3f;
constexpr float ICON_Y_SHIFT = 0.12f;  // of the text's size

ImFont* add_font(ImFontAtlas* atlas, std::span<const unsigned char> ttf, float size_px, const char* name,
                 std::span<FallbackFace> fallbacks) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes live in the binary
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    cfg.GlyphOffset = ImVec2(0.0f, FONT_Y_OFFSET_FACTOR * size_px);
    cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    ImStrncpy(cfg.Name, name, sizeof(cfg.Name));
    ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()),
                                               static_cast<int>(ttf.size()), size_px, &cfg, TEXT_RANGES);

    // Symbola: no hinting, which would squash the em dash to nothing.
    ImFontConfig sym;
    sym.FontDataOwnedByAtlas = false;
    sym.MergeMode = true;
    sym.OversampleH = 1;
    sym.OversampleV = 1;
    sym.GlyphOffset = cfg.GlyphOffset;
    sym.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting;
    const auto symbols = symbol_font_ttf();
    auto* symbol_data = const_cast<unsigned char*>(symbols.data());
    atlas->AddFontFromMemoryTTF(symbol_data, static_cast<int>(symbols.size()), size_px, &sym, DASH_RANGES);
    ImFontConfig icons = sym;
    icons.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting | ImGuiFreeTypeBuilderFlags_Bold;
    icons.GlyphOffset.y += ICON_Y_SHIFT * size_px;
    atlas->AddFontFromMemoryTTF(symbol_data, static_cast<int>(symbols.size()), size_px * ICON_SIZE_FACTOR,
                                &icons, ICON_RANGES);

    // The system faces found for characters seen on screen, behind everything else.
    for (FallbackFace& face : fallbacks) {
        ImFontConfig fb;
        fb.FontDataOwnedByAtlas = false;
        fb.MergeMode = true;
        fb.OversampleH = 1;
        fb.OversampleV = 1;
        fb.FontNo = static_cast<unsigned>(face.index);
        fb.GlyphOffset = cfg.GlyphOffset;
        fb.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
        atlas->AddFontFromMemoryTTF(face.data.data(), static_cast<int>(face.data.size()), size_px, &fb,
                                    face.ranges.data());
    }
    return font;
}

// An installed scalable face that has the character (the first fontconfig lists; colour bitmap
// faces do not scale to the text's size), with the characters it covers.
struct FoundFace {
    std::string path;
    int index = 0;
    std::unique_ptr<FcCharSet, decltype(&FcCharSetDestroy)> charset{nullptr, &FcCharSetDestroy};
};

std::optional<FoundFace> face_for(FcConfig* config, ImWchar c) {
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, static_cast<FcChar32>(c));
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_COLOR, FC_CHARSET, nullptr);
    FcFontSet* set = FcFontList(config, pattern, objects);
    std::optional<FoundFace> found;
    for (int i = 0; set && i < set->nfont && !found; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        FcBool color = FcFalse;
        FcCharSet* covered = nullptr;
        if (FcPatternGetBool(set->fonts[i], FC_COLOR, 0, &color) == FcResultMatch && color) continue;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        (void)FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        found.emplace();
        found->path = reinterpret_cast<const char*>(file);
        found->index = index;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &covered) == FcResultMatch)
            found->charset.reset(FcCharSetCopy(covered));
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return found;
}

std::optional<std::vector<unsigned char>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size <= 0) return std::nullopt;
    std::vector<unsigned char> data(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), size)) return std::nullopt;
    return data;
}

bool lacks(const Fonts& fonts, ImWchar c) {
    return !fonts.regular->FindGlyphNoFallback(c) || (fonts.mono && !fonts.mono->FindGlyphNoFallback(c));
}

}  // namespace

namespace {

// Fills the atlas with the program's fonts at the given pixel sizes and builds it. Needs no
// ImGui context, so the shell can run it on another thread before the context exists (with no
// system faces then: none has been looked up yet).
Fonts fill_atlas(ImFontAtlas* atlas, float body_px, float mono_px, std::span<FallbackFace> fallbacks) {
    atlas->Clear();
    Fonts fonts;
    fonts.regular = add_font(atlas, regular_font_ttf(), body_px, "RegularFont", fallbacks);
    fonts.mono = add_font(atlas, mono_font_ttf(), mono_px, "MonoFont", fallbacks);
    atlas->Build();
    return fonts;
}

ImFont* font_named(ImFontAtlas* atlas, std::string_view name) {
    for (ImFont* font : atlas->Fonts)
        if (font->ConfigData && name == font->ConfigData->Name) return font;
    return nullptr;
}

}  // namespace

void build_font_atlas(ImGuiContext* ctx, float pixels_per_point) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    if (ctx) ImGui::SetCurrentContext(ctx);
    UiState& state = ui_state();
    state.fonts = fill_atlas(ImGui::GetIO().Fonts, state.body_font_size * pixels_per_point,
                             state.mono_font_size * pixels_per_point, state.fallback_faces);
    ImGui::GetIO().FontDefault = state.fonts.regular;
    if (state.on_fonts_rebuilt) state.on_fonts_rebuilt();
    if (ctx) ImGui::SetCurrentContext(previous);
}

std::unique_ptr<ImFontAtlas> build_initial_font_atlas(float pixels_per_point) {
    auto atlas = std::make_unique<ImFontAtlas>();
    fill_atlas(atlas.get(), BODY_FONT_SIZE * pixels_per_point, MONO_FONT_SIZE * pixels_per_point, {});
    // The GL backend uploads the atlas as RGBA; made here, that copy costs the first frame nothing.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    return atlas;
}

void install_fonts(ImGuiContext* ctx) {
    UiState& state = ui_state(ctx);
    state.fonts_installed = true;
    state.body_font_size = BODY_FONT_SIZE;
    state.mono_font_size = MONO_FONT_SIZE;
    ImGuiIO& io = ctx ? ctx->IO : ImGui::GetIO();
    Fonts prebuilt;
    if (state.prebuilt_fonts_pixels_per_point == state.pixels_per_point && io.Fonts->IsBuilt()) {
        // The shell built the atlas while it created the window.
        prebuilt.regular = font_named(io.Fonts, "RegularFont");
        prebuilt.mono = font_named(io.Fonts, "MonoFont");
    }
    if (prebuilt.regular && prebuilt.mono) {
        state.fonts = prebuilt;
        io.FontDefault = prebuilt.regular;
        if (state.on_fonts_rebuilt) state.on_fonts_rebuilt();
    } else {
        build_font_atlas(ctx, state.pixels_per_point);
    }
    state.applied_pixels_per_point = state.pixels_per_point;
}

void want_glyphs(std::string_view text) {
    if (!ImGui::GetCurrentContext()) return;  // text prepared outside a frame (tests)
    UiState& state = ui_state();
    if (!state.fonts_installed || !state.fonts.regular) return;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        p += n > 0 ? n : 1;
        if (c == IM_UNICODE_CODEPOINT_INVALID || c > IM_UNICODE_CODEPOINT_MAX || c < 0x80) continue;
        const auto w = static_cast<ImWchar>(c);
        if (!lacks(state.fonts, w) || state.unavailable_glyphs.contains(w)) continue;
        state.wanted_glyphs.insert(w);
    }
}

bool apply_pending_glyphs(ImGuiContext* ctx) {
    UiState& state = ui_state(ctx);
    if (state.wanted_glyphs.empty() || !state.fonts_installed) return false;
    const std::set<ImWchar> wanted = std::exchange(state.wanted_glyphs, {});
    // Loaded on the first character that needs it: start-up never pays for it. Destroyed at exit:
    // a configuration left alive holds memory fontconfig no longer points to.
    static const std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> owned(FcInitLoadConfigAndFonts(),
                                                                             &FcConfigDestroy);
    FcConfig* config = owned.get();
    bool added = false;
    // A face found for one character usually has its neighbours too (a line of one script): its
    // character set answers for them without another listing of every installed font.
    std::vector<std::pair<size_t, FoundFace>> found_now;
    for (const ImWchar c : wanted) {
        size_t at = state.fallback_faces.size();
        for (const auto& [face_at, face] : found_now)
            if (face.charset && FcCharSetHasChar(face.charset.get(), static_cast<FcChar32>(c))) at = face_at;
        if (at == state.fallback_faces.size()) {
            auto face = config ? face_for(config, c) : std::nullopt;
            if (!face) {
                state.unavailable_glyphs.insert(c);
                continue;
            }
            auto it = std::find_if(
                state.fallback_faces.begin(), state.fallback_faces.end(),
                [&](const FallbackFace& f) { return f.path == face->path && f.index == face->index; });
            if (it == state.fallback_faces.end()) {
                auto data = read_file(face->path);
                if (!data) {
                    LOG_WARN("Cannot read the font {}", face->path);
                    state.unavailable_glyphs.insert(c);
                    continue;
                }
                LOG_DEBUG("Using the font {} for characters the program's fonts lack", face->path);
                it = state.fallback_faces.insert(
                    state.fallback_faces.end(),
                    FallbackFace{face->path, face->index, std::move(*data), {}, {}});
            }
            at = static_cast<size_t>(it - state.fallback_faces.begin());
            found_now.emplace_back(at, std::move(*face));
        }
        FallbackFace& face = state.fallback_faces[at];
        face.chars.push_back(c);
        face.ranges.clear();
        std::sort(face.chars.begin(), face.chars.end());
        for (const ImWchar k : face.chars) {
            face.ranges.push_back(k);
            face.ranges.push_back(k);
        }
        face.ranges.push_back(0);
        added = true;
    }
    if (!added) return false;
    const float scale =
        state.applied_pixels_per_point > 0 ? state.applied_pixels_per_point : state.pixels_per_point;
    build_font_atlas(ctx, scale);
    // What a face was said to have but did not give is not asked for again.
    for (const ImWchar c : wanted)
        if (lacks(state.fonts, c)) state.unavailable_glyphs.insert(c);
    return true;
}

ImFont* mono_font() {
    return ui_state().fonts.mono;
}

}  // namespace varneth::ui
