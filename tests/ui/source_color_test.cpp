// Colours of pods and containers: stable, spread over the hues, readable in every theme.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "ui/source_color.h"
#include "ui/theme.h"
#include "views/components/log_data_table.h"

namespace varneth::ui_test {
namespace {

// Names as Kubernetes makes them: deployment pods with their two random parts, stateful set
// members, jobs; each with a container.
std::vector<std::string> source_names(size_t n) {
    static constexpr const char* APPS[] = {"web", "api",   "checkout",     "payments-worker",
                                           "db",  "redis", "nginx-ingress"};
    static constexpr const char* CONTAINERS[] = {"app",      "sidecar", "istio-proxy",
                                                 "postgres", "init-db", "main"};
    static constexpr char ALNUM[] = "bcdfghjklmnpqrstvwxz2456789";
    std::mt19937 rng(7);
    auto random_part = [&](size_t len) {
        std::string s;
        for (size_t i = 0; i < len; ++i)
            s += ALNUM[rng() % (sizeof(ALNUM) - 1)];
        return s;
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        std::string pod = APPS[rng() % std::size(APPS)];
        switch (i % 3) {
            case 0:
                pod += "-" + random_part(10) + "-" + random_part(5);
                break;
            case 1:
                pod += "-" + std::to_string(i % 5);
                break;
            default:
                pod += "-job-" + std::to_string(28000000 + i);
                break;
        }
        names.push_back(pod + "/" + CONTAINERS[rng() % std::size(CONTAINERS)]);
    }
    return names;
}

float hue_of(ImVec4 c) {
    float h = 0, s = 0, v = 0;
    ImGui::ColorConvertRGBtoHSV(c.x, c.y, c.z, h, s, v);
    return h * 360.0f;
}

float hue_distance(float a, float b) {
    const float d = std::fabs(a - b);
    return std::min(d, 360.0f - d);
}

class SourceColors : public ::testing::TestWithParam<VarnethTheme> {
  protected:
    Harness h;
};

TEST_P(SourceColors, ReadableOnEveryRowBackground) {
    ui::apply_theme(h.ctx(), GetParam());
    const ui::Visuals& v = ui::current_visuals(h.ctx());
    const ui::RowBackgrounds bg = ui::row_backgrounds(v);
    float worst_text = 21, worst_mark = 21;
    std::string worst_name;
    for (const std::string& name : source_names(2000)) {
        const ImVec4 c = ui::source_color(name, v);
        EXPECT_EQ(c.w, 1.0f);
        const float text = std::min(ui::contrast_ratio(c, bg.plain), ui::contrast_ratio(c, bg.striped));
        const float mark = std::min(ui::contrast_ratio(c, bg.hovered), ui::contrast_ratio(c, bg.selected));
        if (text < worst_text) worst_name = name;
        worst_text = std::min(worst_text, text);
        worst_mark = std::min(worst_mark, mark);
        // The colour keeps the name's hue in every theme, so a source is recognised after a switch.
        EXPECT_LT(hue_distance(hue_of(c), ui::name_hue(name)), 1.0f) << name;
    }
    EXPECT_GE(worst_text, ui::ROW_TEXT_CONTRAST) << worst_name;
    EXPECT_GE(worst_mark, ui::ROW_MARK_CONTRAST);
}

// The Context column's names (kubeconfig contexts) read like the sources do.
TEST_P(SourceColors, ContextNamesReadOnEveryRowBackground) {
    ui::apply_theme(h.ctx(), GetParam());
    const ui::RowBackgrounds bg = ui::row_backgrounds(ui::current_visuals(h.ctx()));
    for (const char* name :
         {"west", "east", "prod", "staging", "kind-kind", "minikube", "docker-desktop",
          "gke_shop_europe-west1_main", "arn:aws:eks:eu-west-1:123456789012:cluster/shop"}) {
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(context_color(name));
        EXPECT_GE(std::min(ui::contrast_ratio(c, bg.plain), ui::contrast_ratio(c, bg.striped)),
                  ui::ROW_TEXT_CONTRAST)
            << name;
    }
}

INSTANTIATE_TEST_SUITE_P(AllThemes, SourceColors, ::testing::ValuesIn(ALL_THEMES),
                         [](const auto& info) { return std::string(theme_name(info.param)); });

TEST(SourceHue, SpreadsNamesThatDifferInOneCharacter) {
    // Replicas differ in one character, at the end of the pod name or before the container; they
    // must not share a colour.
    for (const char* suffix : {"", "/app"}) {
        std::vector<float> hues;
        for (int i = 0; i < 240; ++i)
            hues.push_back(ui::name_hue("web-" + std::to_string(i) + suffix));
        int close_neighbours = 0;
        std::array<int, 12> buckets{};
        for (size_t i = 0; i < hues.size(); ++i) {
            ASSERT_GE(hues[i], 0.0f);
            ASSERT_LT(hues[i], 360.0f);
            ++buckets[static_cast<size_t>(hues[i] / 30.0f)];
            if (i > 0 && hue_distance(hues[i], hues[i - 1]) < 10.0f) ++close_neighbours;
        }
        // Random hues put about 1 in 18 neighbours within 10 degrees, and 20 names in each bucket.
        EXPECT_LT(close_neighbours, 30) << "suffix " << suffix;
        for (int b : buckets) {
            EXPECT_GT(b, 5) << "suffix " << suffix;
            EXPECT_LT(b, 50) << "suffix " << suffix;
        }
    }
    EXPECT_NE(ui::name_hue("web-1/app"), ui::name_hue("web-1/sidecar"));
}

TEST(ContrastRatio, MatchesTheWcagEnds) {
    EXPECT_NEAR(ui::contrast_ratio(ImVec4(0, 0, 0, 1), ImVec4(1, 1, 1, 1)), 21.0f, 0.01f);
    EXPECT_NEAR(ui::contrast_ratio(ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 1)), 21.0f, 0.01f);
    EXPECT_NEAR(ui::contrast_ratio(ImVec4(0.5f, 0.5f, 0.5f, 1), ImVec4(0.5f, 0.5f, 0.5f, 1)), 1.0f, 1e-6f);
    // #767676 on white is the lightest grey that passes 4.5:1.
    const float g = 0x76 / 255.0f;
    EXPECT_NEAR(ui::contrast_ratio(ImVec4(g, g, g, 1), ImVec4(1, 1, 1, 1)), 4.54f, 0.01f);
}

}  // namespace
}  // namespace varneth::ui_test
