/*
 * Embeds the icon and fonts in the read-only data of the program through assembler directives and
 * hands them out as spans. Each resource is a pair of labels around its bytes, and the span is the
 * distance between them. The data lives as long as the program, so the spans never expire and no
 * caller frees them.
 */
#include "ui/resources.h"

// The files are pulled in by the assembler; cmake/resources.cmake names the directory and makes
// this object depend on them.
#ifndef VARNETH_RESOURCE_DIR
#error "VARNETH_RESOURCE_DIR must name the resources directory"
#endif

#define VARNETH_EMBED(sym, file)                   \
    __asm__(                                       \
        ".section .rodata\n"                       \
        ".balign 16\n"                             \
        ".global " #sym "\n" #sym                  \
        ":\n"                                      \
        ".incbin \"" VARNETH_RESOURCE_DIR "/" file \
        "\"\n"                                     \
        ".global " #sym "_end\n" #sym              \
        "_end:\n"                                  \
        ".byte 0\n"                                \
        ".previous\n")

VARNETH_EMBED(varneth_res_icon, "icon.png");
VARNETH_EMBED(varneth_res_regular, "fonts/Arimo-Regular.ttf");
VARNETH_EMBED(varneth_res_mono, "fonts/RobotoMono-Regular.ttf");
VARNETH_EMBED(varneth_res_symbol, "fonts/Symbola-Subset.ttf");

extern "C" {
// The names must match those given to VARNETH_EMBED, and C linkage keeps them unmangled so the
// linker can join the two.
extern const unsigned char varneth_res_icon[], varneth_res_icon_end[];
extern const unsigned char varneth_res_regular[], varneth_res_regular_end[];
extern const unsigned char varneth_res_mono[], varneth_res_mono_end[];
extern const unsigned char varneth_res_symbol[], varneth_res_symbol_end[];
}

namespace varneth::ui {

namespace {
std::span<const unsigned char> span_of(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<size_t>(end - begin)};
}
}  // namespace

std::span<const unsigned char> icon_png() {
    return span_of(varneth_res_icon, varneth_res_icon_end);
}
std::span<const unsigned char> regular_font_ttf() {
    return span_of(varneth_res_regular, varneth_res_regular_end);
}
std::span<const unsigned char> mono_font_ttf() {
    return span_of(varneth_res_mono, varneth_res_mono_end);
}
std::span<const unsigned char> symbol_font_ttf() {
    return span_of(varneth_res_symbol, varneth_res_symbol_end);
}

}  // namespace varneth::ui
