/*
 * Checks the plug-in from construction to Init. The constructor only fills in data and never calls
 * the host. A fresh instance holds the registry defaults, except the effect knob parameters, which
 * start from a fixed set of four values. Init keeps a pointer to each host extension the host
 * offers and null for the rest. NotifyHost asks for a main-thread callback only when the host
 * supplies request_callback.
 */
#include "plugin/plugin.h"

#include <gtest/gtest.h>

#include "core/param_registry.h"
#include "plugin/tests/plugin_probe.h"
#include "tests/support/clap_test_host.h"

namespace padloom {
namespace {

TEST(PadloomPlugin, ConstructionBuildsDataOnly) {
  test::FakeHost host;
  PadloomPlugin plugin(host.clap());
  EXPECT_TRUE(host.Calls().empty()) << "the constructor must not call the host";
  EXPECT_EQ(plugin.clap.plugin_data, &plugin);
  EXPECT_EQ(Inside(plugin).host, host.clap());
  EXPECT_EQ(Inside(plugin).host_params, nullptr);
  EXPECT_EQ(Inside(plugin).host_state, nullptr);
  EXPECT_EQ(Inside(plugin).kit, DefaultKit());
  EXPECT_EQ(Inside(plugin).meta, KitMeta{});
  EXPECT_EQ(Inside(plugin).gui_scale, 1.0);
  EXPECT_EQ(Inside(plugin).gui_width, 0u);
  EXPECT_EQ(Inside(plugin).gui_height, 0u);
  EXPECT_TRUE(Inside(plugin).follow_host_tempo.load());
  // The working tempo starts at the default kit's bpm, and 0.0 stands for no host tempo seen yet.
  EXPECT_EQ(Inside(plugin).tempo.load(), Inside(plugin).kit.bpm);
  EXPECT_EQ(Inside(plugin).host_tempo.load(), 0.0);
}

TEST(PadloomPlugin, FreshInstanceHoldsRegistryDefaultsAndDistortKnobs) {
  test::FakeHost host;
  PadloomPlugin plugin(host.clap());
  const double distort_knobs[] = {0.4, 0.8, 1.0, 0.8};
  for (uint32_t id = 0; id < kParamIdCount; ++id) {
    const ParamInfo* info = FindParam(id);
    const int knob = FxKnobOfParam(id);
    double expected = info == nullptr ? 0.0 : info->default_value;
    // FxKnobOfParam gives the knob index 0 to 3 for an effect knob and a negative number for any
    // other id; a knob's stored value comes from the table instead of the registry default.
    if (knob >= 0) expected = distort_knobs[knob];
    EXPECT_NEAR(Inside(plugin).params[id].load(), expected, 1e-6) << "id " << id;
    if (knob >= 0) {
      // Only the stored value differs; the registry still reports 0.5 to the host as the default.
      EXPECT_EQ(info->default_value, 0.5) << "the host still sees the plain default of id " << id;
    }
  }
  // All five effect slots start with type 0.
  for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(Inside(plugin).params[FxTypeParamId(slot)].load(), 0.0);
}

TEST(PadloomPlugin, InitKeepsWhatTheHostOffers) {
  struct Case {
    bool params;
    bool state;
  };
  // All four combinations of offering the params and state extensions; Init must succeed in each
  // and keep a host pointer only for what was offered.
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    test::FakeHost host;
    if (!c.params) host.Withhold(CLAP_EXT_PARAMS);
    if (!c.state) host.Withhold(CLAP_EXT_STATE);
    PadloomPlugin plugin(host.clap());
    EXPECT_TRUE(plugin.Init());
    EXPECT_EQ(Inside(plugin).host_params != nullptr, c.params);
    EXPECT_EQ(Inside(plugin).host_state != nullptr, c.state);
  }
}

TEST(PadloomPlugin, NotifyHostCallsRequestCallbackWhenThereIsOne) {
  test::FakeHost host;
  PadloomPlugin plugin(host.clap());
  plugin.NotifyHost();
  EXPECT_EQ(host.Count("request_callback"), 1u);

  // A copy of the host record with request_callback cleared; the count stays at 1, so NotifyHost
  // checks the pointer before calling it.
  clap_host without = *host.clap();
  without.request_callback = nullptr;
  PadloomPlugin quiet(&without);
  quiet.NotifyHost();
  EXPECT_EQ(host.Count("request_callback"), 1u);
}

}  // namespace
}  // namespace padloom
