// The built "Kelvara Padloom.clap" loaded with dlopen and driven as a host drives it.

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/param_registry.h"
#include "tests/support/alloc_guard.h"
#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"

namespace padloom::test {
namespace {

using padloom::ParamAt;
using padloom::ParamInfo;
using padloom::ParamValueText;

constexpr char kId[] = "kelvara.padloom";

class ClapModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = ClapModule::Load(BuiltClapPath(), &error);
    ASSERT_NE(module_, nullptr) << error;
    factory_ = module_->factory();
    ASSERT_NE(factory_, nullptr);
  }

  std::unique_ptr<PluginInstance> Ready(FakeHost& host) {
    auto instance = PluginInstance::Create(*module_, host);
    EXPECT_NE(instance, nullptr);
    if (instance != nullptr) {
      EXPECT_TRUE(instance->Init());
    }
    return instance;
  }

  // Initialised, active at 48 kHz and processing.
  std::unique_ptr<PluginInstance> Processing(FakeHost& host, uint32_t max_frames) {
    auto instance = Ready(host);
    if (instance != nullptr) {
      EXPECT_TRUE(instance->Activate(48000.0, 1, max_frames));
      EXPECT_TRUE(instance->StartProcessing());
    }
    return instance;
  }

  std::unique_ptr<ClapModule> module_;
  const clap_plugin_factory* factory_ = nullptr;
};

// Runs nm on the built file and keeps one "type name" entry per dynamic symbol the file defines;
// exactly one may remain: clap_entry, as initialised data (D) or read-only data (R).
TEST(ClapModuleFile, ExportsOnlyClapEntry) {
  // The path is wrapped in single quotes because the module's file name contains a blank ("Kelvara
  // Padloom.clap"), which the shell would otherwise split.
  const std::string command = "nm -D --defined-only '" + BuiltClapPath() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  // Lines are parsed as "address type name": %*s skips the address, the name is capped at 399
  // characters to fit the buffer, and any line that yields fewer than two fields is dropped.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[400] = {};
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) symbols.push_back(std::string(1, type) + " " + name);
  }
  // pclose gives nm's exit status, so a failing nm stops the test here instead of passing on an
  // empty or partial symbol list.
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(symbols.size(), 1u) << ::testing::PrintToString(symbols);
  EXPECT_TRUE(symbols[0] == "D clap_entry" || symbols[0] == "R clap_entry") << symbols[0];
}

// The files a fresh process maps after a host's scan of the module (with `instance`, after one
// instance was created, initialised and activated too).
std::vector<std::string> FilesMappedBy(bool instance) {
  // CLAP_SCAN_PROBE is run in a process of its own with the module path, plus --instance for the
  // second pass; each line it prints is taken as one mapped file.
  const std::string command =
      std::string("'") + CLAP_SCAN_PROBE + "' '" + BuiltClapPath() + "'" + (instance ? " --instance" : "");
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::vector<std::string> files;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) files.emplace_back(line, std::strcspn(line, "\n"));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_EQ(pclose(pipe), 0);
  return files;
}

// Hosts scan every module at start, often each in a process of its own: the network and keyring
// stacks (libcurl with its TLS, Kerberos and LDAP libraries, libsecret with GIO) are loaded only when
// the service is first used.
TEST(ClapModuleFile, ScanAndAnIdleInstanceMapNeitherTheNetworkNorTheKeyringStack) {
  // Checks a bare scan first, then a scan after one instance was created, initialised and
  // activated.
  for (const bool instance : {false, true}) {
    const std::vector<std::string> files = FilesMappedBy(instance);
    const auto maps = [&](const char* name) {
      return std::any_of(files.begin(), files.end(),
                         [&](const std::string& file) { return file.find(name) != std::string::npos; });
    };
    // The module itself must show up, so probe output that is empty or wrong cannot make the three
    // negative checks below pass for nothing.
    ASSERT_TRUE(maps("Kelvara Padloom.clap")) << ::testing::PrintToString(files);
    // Matching is by substring, so any versioned file name such as libcurl.so.4 counts; streaming
    // `instance` prints 0 or 1 to tell which pass failed.
    EXPECT_FALSE(maps("libcurl")) << instance;
    EXPECT_FALSE(maps("libsecret")) << instance;
    EXPECT_FALSE(maps("libgio")) << instance;
  }
}

TEST_F(ClapModuleTest, EntryIsCompatibleAndMayBeInitialisedAgain) {
  const clap_plugin_entry& entry = module_->entry();
  EXPECT_EQ(entry.clap_version.major, 1u);
  EXPECT_EQ(entry.clap_version.minor, 2u);
  EXPECT_EQ(entry.clap_version.revision, 10u);
  // Wrappers and hosts may both initialise the same file.
  EXPECT_TRUE(entry.init(BuiltClapPath().c_str()));
  entry.deinit();
  EXPECT_NE(module_->factory(), nullptr);
}

TEST_F(ClapModuleTest, FactoryIdsAreMatchedExactly) {
  // The "/0" and "/1" ids must return the same record, and that record is a different object from
  // the plugin factory.
  const void* vst3 = module_->GetFactory("clap.plugin-factory-info-as-vst3/0");
  ASSERT_NE(vst3, nullptr);
  EXPECT_EQ(module_->GetFactory("clap.plugin-factory-info-as-vst3/1"), vst3);
  EXPECT_NE(static_cast<const void*>(factory_), vst3);
  // Each entry misses the valid ids only slightly (a suffix, a trailing blank, the case, a prefix)
  // or is empty or null; all must give null, so ids are compared exactly and a null id is handled.
  const char* unknown[] = {
      "clap.plugin-factory-info-as-vst3/2", "clap.plugin-factory-info-as-vst3", "clap.plugin-factory-info-as-vst3/0 ",
      "CLAP.PLUGIN-FACTORY", "clap.plugin-factory/1", "clap.plugin-invalidation-factory/1", "", nullptr,
  };
  for (const char* id : unknown) EXPECT_EQ(module_->GetFactory(id), nullptr) << (id == nullptr ? "(null)" : id);
}

TEST_F(ClapModuleTest, Vst3VendorRecordHoldsVendorFactsAndNullsAfterThem) {
  const auto* record = static_cast<const clap_plugin_factory_as_vst3*>(
      module_->GetFactory("clap.plugin-factory-info-as-vst3/1"));
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->vendor, "Kelvara");
  // The vendor URL must be the same text as the plugin descriptor's url.
  EXPECT_STREQ(record->vendor_url, factory_->get_plugin_descriptor(factory_, 0)->url);
  EXPECT_STREQ(record->email_contact, "");
  EXPECT_EQ(record->get_vst3_info, nullptr);
  // A newer layout reads further members: they must be there and null.
  const void* const* later = reinterpret_cast<const void* const*>(record + 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(later[i], nullptr) << "member " << i << " after get_vst3_info";
}

TEST_F(ClapModuleTest, OnePluginWithItsDescriptor) {
  EXPECT_EQ(factory_->get_plugin_count(factory_), 1u);
  // Index 1 is one past the only plugin, and UINT32_MAX checks that the bound is not crossed by
  // wrap-around; both must give null.
  EXPECT_EQ(factory_->get_plugin_descriptor(factory_, 1), nullptr);
  EXPECT_EQ(factory_->get_plugin_descriptor(factory_, UINT32_MAX), nullptr);
  const clap_plugin_descriptor* d = factory_->get_plugin_descriptor(factory_, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 10u);
  EXPECT_STREQ(d->id, kId);
  EXPECT_STREQ(d->name, "Kelvara Padloom");
  EXPECT_STREQ(d->vendor, "Kelvara");
  ASSERT_NE(d->url, nullptr);
  const std::string url = d->url;
  // rfind with position 0 is a prefix test, and substr of the last five characters is a suffix
  // test.
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 5), "/pads") << url;
  EXPECT_STREQ(d->manual_url, "");
  EXPECT_STREQ(d->support_url, "");
  EXPECT_STREQ(d->version, "0.2.0");
  EXPECT_STREQ(d->description, "64 pads playing sounds from Kelvara: kits, tempo-synced loops, effects.");
  std::vector<std::string> features;
  // Features are a null-terminated array walked to its terminator; comparing vectors checks the
  // order as well as the contents.
  for (const char* const* f = d->features; *f != nullptr; ++f) features.emplace_back(*f);
  EXPECT_EQ(features, (std::vector<std::string>{"instrument", "sampler", "drum-machine", "stereo"}));
}

TEST_F(ClapModuleTest, CreatePluginOnlyForItsIdAndACompatibleHost) {
  struct Case {
    const char* id;
    clap_version_t host_version;
    bool created;
  };
  // Hosts 1.0.0 and 2.0.0 are accepted and 0.9.9 is refused; every id that differs from kId by a
  // character, a trailing blank or case is refused, as are the empty id and a null id.
  const Case cases[] = {
      {kId, {1, 2, 10}, true},
      {kId, {1, 0, 0}, true},
      {kId, {2, 0, 0}, true},
      {kId, {0, 9, 9}, false},
      {"kelvara.padloo", {1, 2, 10}, false},
      {"kelvara.padloomx", {1, 2, 10}, false},
      {"Kelvara.padloom", {1, 2, 10}, false},
      {"kelvara.padloom ", {1, 2, 10}, false},
      {"", {1, 2, 10}, false},
      {nullptr, {1, 2, 10}, false},
  };
  for (const Case& c : cases) {
    // A new host per case, so Calls() records only what this one creation did.
    FakeHost host(c.host_version);
    const clap_plugin* plugin = factory_->create_plugin(factory_, host.clap(), c.id);
    EXPECT_EQ(plugin != nullptr, c.created) << (c.id == nullptr ? "(null)" : c.id) << " on host "
                                            << c.host_version.major;
    // Creating calls nothing of the host, not even get_extension.
    EXPECT_TRUE(host.Calls().empty());
    if (plugin != nullptr) {
      // The descriptor pointer must be the factory's own descriptor object, not another one with
      // the same fields.
      EXPECT_EQ(plugin->desc, factory_->get_plugin_descriptor(factory_, 0));
      EXPECT_NE(plugin->plugin_data, nullptr);
      plugin->destroy(plugin);
    }
  }
  // A null host record is refused rather than dereferenced.
  EXPECT_EQ(factory_->create_plugin(factory_, nullptr, kId), nullptr);
}

TEST_F(ClapModuleTest, InitAsksForParamsAndStateOnly) {
  FakeHost host;
  auto instance = Ready(host);
  // Vector equality requires exactly these two requests in this order: first params, then state,
  // and nothing else.
  EXPECT_EQ(host.ExtensionRequests(), (std::vector<std::string>{"clap.params", "clap.state"}));
  for (const HostCall& call : host.Calls()) EXPECT_TRUE(call.on_main_thread) << call.name;
}

TEST_F(ClapModuleTest, WorksWithAHostThatOffersNothing) {
  FakeHost bare;
  // With every extension withheld, init and activate must still succeed.
  bare.WithholdAll();
  auto instance = Ready(bare);
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(instance->Activate());

  // A host record without get_extension at all.
  clap_host no_extensions = *FakeHost().clap();
  // A copy of a fresh host record with get_extension cleared; init must succeed without calling
  // the null pointer.
  no_extensions.get_extension = nullptr;
  const clap_plugin* plugin = factory_->create_plugin(factory_, &no_extensions, kId);
  ASSERT_NE(plugin, nullptr);
  EXPECT_TRUE(plugin->init(plugin));
  plugin->destroy(plugin);
}

TEST_F(ClapModuleTest, OffersItsExtensionsAndNothingUnknown) {
  FakeHost host;
  auto instance = Ready(host);
  EXPECT_NE(instance->Extension<void>("clap.audio-ports"), nullptr);
  EXPECT_NE(instance->Extension<void>("clap.note-ports"), nullptr);
  EXPECT_NE(instance->Extension<void>("clap.params"), nullptr);
  EXPECT_NE(instance->Extension<void>("clap.state"), nullptr);
  // Without an X display no editor is offered.
  EXPECT_EQ(instance->Extension<void>("clap.gui"), nullptr);
  // Near misses (a trailing blank, a case change, a version suffix), extensions that are not
  // offered, and the empty id must all give null, as must a null id below.
  for (const char* id : {"clap.audio-ports ", "CLAP.AUDIO-PORTS", "clap.latency", "clap.tail", "", "clap.note-ports/2"}) {
    EXPECT_EQ(instance->Extension<void>(id), nullptr) << id;
  }
  EXPECT_EQ(instance->Extension<void>(nullptr), nullptr);
}

TEST_F(ClapModuleTest, PortQueries) {
  FakeHost host;
  auto instance = Ready(host);
  const clap_plugin* p = instance->plugin();
  const auto* audio = instance->Extension<clap_plugin_audio_ports>("clap.audio-ports");
  const auto* notes = instance->Extension<clap_plugin_note_ports>("clap.note-ports");
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(notes, nullptr);

  // The audio port is one output and no input; the note port is one input and no output. The query
  // table below probes both directions at index 0 and index 1.
  EXPECT_EQ(audio->count(p, true), 0u);
  EXPECT_EQ(audio->count(p, false), 1u);
  EXPECT_EQ(notes->count(p, true), 1u);
  EXPECT_EQ(notes->count(p, false), 0u);

  struct Query {
    uint32_t index;
    bool is_input;
    bool audio_found;
    bool note_found;
  };
  const Query queries[] = {
      {0, false, true, false},
      {0, true, false, true},
      {1, false, false, false},
      {1, true, false, false},
  };
  for (const Query& q : queries) {
    // Zero-initialised so that only get's return value decides each row.
    clap_audio_port_info a{};
    clap_note_port_info n{};
    EXPECT_EQ(audio->get(p, q.index, q.is_input, &a), q.audio_found) << q.index << (q.is_input ? " in" : " out");
    EXPECT_EQ(notes->get(p, q.index, q.is_input, &n), q.note_found) << q.index << (q.is_input ? " in" : " out");
  }

  clap_audio_port_info a;
  // Filled with a non-zero byte pattern, so any field that get leaves unwritten fails the checks
  // instead of passing by a lucky zero.
  std::memset(&a, 0x5A, sizeof a);
  ASSERT_TRUE(audio->get(p, 0, false, &a));
  EXPECT_EQ(a.id, 0u);
  EXPECT_STREQ(a.name, "Main Out");
  EXPECT_EQ(a.flags, CLAP_AUDIO_PORT_IS_MAIN);
  EXPECT_EQ(a.channel_count, 2u);
  EXPECT_STREQ(a.port_type, "stereo");
  // With no audio input there is nothing to pair with for in-place processing.
  EXPECT_EQ(a.in_place_pair, CLAP_INVALID_ID);

  clap_note_port_info n;
  std::memset(&n, 0x5A, sizeof n);
  ASSERT_TRUE(notes->get(p, 0, true, &n));
  EXPECT_EQ(n.id, 0u);
  EXPECT_EQ(n.supported_dialects, CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI);
  EXPECT_EQ(n.preferred_dialect, CLAP_NOTE_DIALECT_CLAP);
  EXPECT_STREQ(n.name, "Notes In");
}

TEST_F(ClapModuleTest, FullLifecycleStaysSilentAndAudioCallsNeverAllocate) {
  FakeHost host;
  auto instance = Ready(host);
  constexpr uint32_t kMax = 512;
  ASSERT_TRUE(instance->Activate(44100.0, 1, kMax));
  AudioBlock block(kMax);
  {
    // The guard covers start_processing, three process calls (512, 1 and 64 frames), reset and
    // stop; the module may not allocate anywhere in this span.
    AllocationGuard guard("start_processing, process, reset and stop_processing");
    ASSERT_TRUE(instance->StartProcessing());
    for (uint32_t frames : {kMax, 1u, 64u}) {
      const clap_process process = block.Process(frames);
      EXPECT_EQ(instance->Process(process), CLAP_PROCESS_CONTINUE);
    }
    instance->plugin()->reset(instance->plugin());
    instance->StopProcessing();
  }
  // The 512-frame call wrote every frame checked here; with no notes sent, every sample must be
  // exactly zero.
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < kMax; ++i) ASSERT_EQ(block.Channel(c)[i], 0.0f) << "channel " << c << " frame " << i;
  }
  instance->Deactivate();
  // Activating again after a deactivate works as the first time.
  EXPECT_TRUE(instance->Activate(96000.0, 32, 2048));
}

// Whatever a host passes to activate, the instance either refuses it or runs; afterwards sane values work.
TEST_F(ClapModuleTest, ActivateRefusesAbsurdArgumentsAndRunsWithTheRest) {
  // The rows show the accepted rate range: 999 is refused, while 1000 and 1536000 are accepted and
  // 1536001 is refused, as are NaN, infinities, zero and negatives. A max block of 0 is refused,
  // but 1 up to UINT32_MAX is accepted.
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double rate;
    uint32_t max_frames;
    bool activates;
  } cases[] = {
      {kNan, 512, false},      {kInf, 512, false},        {-kInf, 512, false},     {0.0, 512, false},
      {-48000.0, 512, false},  {1e-300, 512, false},      {999.0, 512, false},     {1000.0, 512, true},
      {1536000.0, 512, true},  {1536001.0, 512, false},   {1e9, 512, false},
      {std::numeric_limits<double>::max(), 512, false},   {48000.0, 0, false},     {48000.0, 1, true},
      {48000.0, 1u << 20, true}, {48000.0, std::numeric_limits<uint32_t>::max(), true},
  };
  FakeHost host;
  auto instance = Ready(host);
  ASSERT_NE(instance, nullptr);
  // Longer than any block the engine prepares for, so the long-block cases run in pieces.
  constexpr uint32_t kLongBlock = 20000;
  AudioBlock block(kLongBlock);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", max block " << c.max_frames);
    ASSERT_EQ(instance->Activate(c.rate, 1, c.max_frames), c.activates);
    if (!c.activates) continue;
    ASSERT_TRUE(instance->StartProcessing());
    const uint32_t frames = std::min(c.max_frames, kLongBlock);
    block.events.Clear();
    // A note at frame 0 makes each accepted case render something, and every output sample must
    // then be finite, even at the extreme rates.
    block.events.NoteOn(0, 36, 1.0);
    EXPECT_EQ(instance->Process(block.Process(frames)), CLAP_PROCESS_CONTINUE);
    for (uint32_t i = 0; i < frames; ++i) ASSERT_TRUE(std::isfinite(block.Channel(0)[i])) << i;
    instance->StopProcessing();
    // Stopping and deactivating returns the instance to inactive, so the next row's Activate
    // starts from the same state.
    instance->Deactivate();
  }
  // After every refused and accepted row, a normal activation still works, so refusals leave no
  // broken state behind.
  ASSERT_TRUE(instance->Activate(44100.0, 32, 512));
  ASSERT_TRUE(instance->StartProcessing());
  block.events.Clear();
  EXPECT_EQ(instance->Process(block.Process(512)), CLAP_PROCESS_CONTINUE);
}

TEST_F(ClapModuleTest, ProcessRefusesBlocksWithoutAStereoOutput) {
  FakeHost host;
  auto instance = Processing(host, 256);
  ASSERT_NE(instance, nullptr);
  AudioBlock stereo(256);
  AudioBlock mono(256, 1);

  // Three malformed blocks follow: no output port, a one-channel port, and a port without 32-bit
  // buffers. Each must give CLAP_PROCESS_ERROR.
  clap_process no_ports = stereo.Process(64);
  no_ports.audio_outputs_count = 0;
  no_ports.audio_outputs = nullptr;
  EXPECT_EQ(instance->Process(no_ports), CLAP_PROCESS_ERROR);

  EXPECT_EQ(instance->Process(mono.Process(64)), CLAP_PROCESS_ERROR);

  clap_process only_64bit = stereo.Process(64);
  // The port descriptor is copied so the stereo block's own descriptor stays intact for the final
  // call.
  clap_audio_buffer out = only_64bit.audio_outputs[0];
  out.data32 = nullptr;
  only_64bit.audio_outputs = &out;
  EXPECT_EQ(instance->Process(only_64bit), CLAP_PROCESS_ERROR);

  // A proper stereo block still processes after the three refusals.
  EXPECT_EQ(instance->Process(stereo.Process(64)), CLAP_PROCESS_CONTINUE);
}

TEST_F(ClapModuleTest, HundredInstancesComeAndGo) {
  FakeHost host;
  std::vector<std::unique_ptr<PluginInstance>> instances;
  for (int i = 0; i < 100; ++i) {
    auto instance = Ready(host);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->Activate(48000.0, 1, 256));
    instances.push_back(std::move(instance));
  }
  // Instances are independent: each has its own object.
  std::set<const void*> objects;
  for (const auto& instance : instances) objects.insert(instance->plugin()->plugin_data);
  EXPECT_EQ(objects.size(), 100u);
  instances.clear();  // the sanitizer build reports anything left behind
}

TEST_F(ClapModuleTest, AllocationGuardSeesTheModulesAllocations) {
  FakeHost host;
  const clap_plugin* plugin = nullptr;
  // Shows that the guard catches allocations made inside the module's code, since create_plugin
  // allocates; the no-allocation tests above would prove nothing without this. The reported
  // failure must contain "<label> allocated".
  EXPECT_NONFATAL_FAILURE(
      {
        AllocationGuard guard("create_plugin");
        plugin = factory_->create_plugin(factory_, host.clap(), kId);
      },
      "create_plugin allocated");
  ASSERT_NE(plugin, nullptr);
  // Destroyed outside the guard, once the expected failure has been consumed.
  plugin->destroy(plugin);
}

class ClapParamsTest : public ClapModuleTest {
 protected:
  void SetUp() override {
    ClapModuleTest::SetUp();
    instance_ = Ready(host_);
    ASSERT_NE(instance_, nullptr);
    params_ = instance_->Extension<clap_plugin_params>("clap.params");
    ASSERT_NE(params_, nullptr);
    plugin_ = instance_->plugin();
  }

  // Returns the -1.0 sentinel when get_value refuses, after recording the failure with the id.
  double Value(clap_id id) {
    double v = -1.0;
    EXPECT_TRUE(params_->get_value(plugin_, id, &v)) << id;
    return v;
  }

  // The buffer is always 64 bytes; `capacity` is only what the plugin is told, so smaller values
  // test truncation. The string "(refused)" stands for a false return.
  std::string Text(clap_id id, double value, uint32_t capacity = 64) {
    char text[64];
    if (!params_->value_to_text(plugin_, id, value, text, capacity)) return "(refused)";
    return text;
  }

  FakeHost host_;
  std::unique_ptr<PluginInstance> instance_;
  const clap_plugin_params* params_ = nullptr;
  const clap_plugin* plugin_ = nullptr;
};

TEST_F(ClapParamsTest, InfoOfEveryParameter) {
  // The 38 entries must match the registry's ParamAt order field by field, and the ids must be
  // unique.
  ASSERT_EQ(params_->count(plugin_), 38u);
  std::set<clap_id> ids;
  for (uint32_t i = 0; i < 38; ++i) {
    clap_param_info info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_TRUE(params_->get_info(plugin_, i, &info)) << i;
    ids.insert(info.id);
    const ParamInfo& expected = ParamAt(static_cast<int>(i));
    EXPECT_EQ(info.id, expected.id);
    EXPECT_EQ(std::string(info.name), expected.name);
    EXPECT_EQ(std::string(info.module), expected.module);
    EXPECT_EQ(info.min_value, expected.min);
    EXPECT_EQ(info.max_value, expected.max);
    EXPECT_EQ(info.default_value, expected.default_value);
    EXPECT_EQ(info.cookie, nullptr);
    uint32_t flags = CLAP_PARAM_IS_AUTOMATABLE;
    // Ids 10, 15, 20, 25 and 30 (the slot type ids) are stepped enums. For example, id 25 gives
    // (25-10)%5 == 0, while id 26 gives 1 and stays plainly automatable. Id 40 is stepped but not
    // an enum.
    if (info.id >= 10 && info.id <= 30 && (info.id - 10) % 5 == 0) flags |= CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM;
    if (info.id == 40) flags |= CLAP_PARAM_IS_STEPPED;
    EXPECT_EQ(info.flags, flags) << "id " << info.id;
  }
  EXPECT_EQ(ids.size(), 38u);
  clap_param_info info{};
  // Index 38 is one past the last parameter.
  EXPECT_FALSE(params_->get_info(plugin_, 38, &info));
  ASSERT_TRUE(params_->get_info(plugin_, 0, &info));
  EXPECT_STREQ(info.name, "Master Volume");
  EXPECT_STREQ(info.module, "Master");
  EXPECT_EQ(info.default_value, 0.8);
}

TEST_F(ClapParamsTest, FreshValuesDifferFromReportedKnobDefaults) {
  EXPECT_EQ(Value(0), 0.8);
  const double distort[] = {0.4, 0.8, 1.0, 0.8};
  // Slot s has its type at id 10+5s and its knobs at ids 11+5s to 14+5s. For slot 4 that is 30 and
  // 31..34, so 35 below lies past the last knob, and 1, 9 and 39 fall in gaps.
  for (clap_id slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(Value(10 + 5 * slot), 0.0);
    for (clap_id knob = 0; knob < 4; ++knob) EXPECT_NEAR(Value(11 + 5 * slot + knob), distort[knob], 1e-6);
  }
  double v = 0;
  for (clap_id id : {1u, 9u, 35u, 39u, 52u, 1000u}) EXPECT_FALSE(params_->get_value(plugin_, id, &v)) << id;
}

TEST_F(ClapParamsTest, ValueTexts) {
  // 0.5 reads as -6.0 dB because 20·log10(0.5) ≈ -6.02.
  EXPECT_EQ(Text(0, 0.0), "-inf dB");
  EXPECT_EQ(Text(0, 0.5), "-6.0 dB");
  EXPECT_EQ(Text(40, 6.0), "1/8.");
  EXPECT_EQ(Text(11, 0.5), "50%") << "a knob of a slot that is off";
  // Capacity 4 leaves room for three characters and the terminator.
  EXPECT_EQ(Text(0, 0.0, 4), "-in") << "cut to the host's buffer";
  EXPECT_EQ(Text(0, 0.5, 0), "(refused)");
  EXPECT_EQ(Text(7, 0.5), "(refused)");

  // The slot's type as the host sets it decides how its knobs read.
  InputEvents in;
  // The event at frame 0 sets slot 0's type to 0.6, which reads back as 1.0, so stepped values are
  // rounded. Knob 11 then formats as type 1 does, while slot 1's knob 16 is unaffected.
  in.ParamValue(0, 10, 0.6);
  params_->flush(plugin_, in.clap(), nullptr);
  EXPECT_EQ(Value(10), 1.0);
  EXPECT_EQ(Text(11, 0.5), ParamValueText(11, 0.5, 1));
  EXPECT_NE(Text(11, 0.5), "50%");
  EXPECT_EQ(Text(16, 0.5), "50%") << "another slot";
}

TEST_F(ClapParamsTest, TextToValueUnderAnyLocale) {
  struct Case {
    clap_id id;
    const char* text;
    bool ok;
    double value;
  };
  // Values are clamped and rounded: "2" on id 0 gives the max 1.0, "1.6" on type id 10 gives 2.0,
  // and "-3" on id 40 gives 0.0. "nan" gives 0.8, which is id 0's default, and leading blanks are
  // skipped. Non-numbers, empty text, an unknown id and null text are refused.
  const Case cases[] = {
      {49, "0.5", true, 0.5},    {49, "abc", false, 0},     {0, "2", true, 1.0},      {10, "1.6", true, 2.0},
      {0, "nan", true, 0.8},     {0, "  -inf dB", true, 0.0}, {40, "-3", true, 0.0}, {0, "", false, 0},
      {7, "0.5", false, 0},      {0, nullptr, false, 0},
  };
  // setlocale's result may be overwritten by later calls, so the text is copied before the locale
  // is changed.
  const std::string old_locale = std::setlocale(LC_ALL, nullptr);
  // de_DE uses a comma as the decimal mark, so parsing or formatting that followed the global
  // locale would give different results. A missing locale is reported as a failure, not skipped.
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) {
      ADD_FAILURE() << "locale " << locale << " is missing";
      continue;
    }
    for (const Case& c : cases) {
      double v = -1.0;
      EXPECT_EQ(params_->text_to_value(plugin_, c.id, c.text, &v), c.ok) << locale << " " << (c.text ? c.text : "null");
      if (c.ok) {
        EXPECT_EQ(v, c.value) << locale << " " << c.text;
      }
    }
    // Formatting keeps a dot under de_DE as well.
    EXPECT_EQ(Text(0, 0.5), "-6.0 dB") << locale;
  }
  std::setlocale(LC_ALL, old_locale.c_str());
}

// Every text the host shows reads back to a value that shows the same text: all 38 parameters over a
// sweep of values, knobs under every effect type, typed as shown, in lower case and without the blank.
TEST_F(ClapParamsTest, ShownTextsReadBackToThemselves) {
  // Knob texts depend on their slot's type, so this sets the type through flush before each sweep.
  const auto set_type = [&](clap_id type_id, double type) {
    InputEvents in;
    in.ParamValue(0, type_id, type);
    params_->flush(plugin_, in.clap(), nullptr);
  };
  // Three spellings are tried: as shown, lower-cased, and with the last blank removed when a
  // non-digit follows it. For example, "-6.0 dB" becomes "-6.0dB", while a blank before a digit is
  // kept so two numbers do not merge.
  const auto variants = [](const std::string& shown) {
    std::string lower;
    for (const char c : shown) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string joined = shown;
    const size_t blank = joined.rfind(' ');
    if (blank != std::string::npos && blank + 1 < joined.size() && !std::isdigit(static_cast<unsigned char>(joined[blank + 1]))) {
      joined.erase(blank, 1);
    }
    return std::vector<std::string>{shown, lower, joined};
  };
  const std::string old_locale = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    int checked = 0;
    for (uint32_t index = 0; index < params_->count(plugin_); ++index) {
      const ParamInfo& param = ParamAt(static_cast<int>(index));
      const bool knob = padloom::FxKnobOfParam(param.id) >= 0;
      // Knobs are swept under types 0 to 3; every other parameter gets a single pass marked with
      // type -1.
      for (int type = knob ? 0 : -1; type <= (knob ? 3 : -1); ++type) {
        if (knob) set_type(padloom::FxTypeParamId(padloom::FxSlotOfParam(param.id)), type);
        // Stepped parameters are tried at every integer from min to max; others at 401 even
        // points, so with min 0 and max 1 the values are i/400.
        const int steps = param.stepped ? static_cast<int>(param.max - param.min) : 400;
        for (int i = 0; i <= steps; ++i) {
          const double value = param.min + (param.max - param.min) * i / steps;
          const std::string shown = Text(param.id, value);
          for (const std::string& typed : variants(shown)) {
            double read = -1.0;
            ASSERT_TRUE(params_->text_to_value(plugin_, param.id, typed.c_str(), &read))
                << locale << " " << param.key << " '" << typed << "'";
            // The value read back must show the same text, and a stepped value must come back
            // exactly.
            EXPECT_EQ(Text(param.id, read), shown) << locale << " " << param.key << " type " << type << " value "
                                                   << value << " typed '" << typed << "'";
            if (param.stepped) {
              EXPECT_EQ(read, value) << param.key << " '" << typed << "'";
            }
            ++checked;
          }
        }
      }
    }
    // The lower bound keeps an empty parameter list or a skipped loop from passing.
    EXPECT_GT(checked, 38 * 3);
  }
  std::setlocale(LC_ALL, old_locale.c_str());
}

TEST_F(ClapParamsTest, HostChangesThroughProcessAndFlush) {
  ASSERT_TRUE(instance_->Activate(48000.0, 1, 256));
  ASSERT_TRUE(instance_->StartProcessing());
  AudioBlock block(256);
  // The changes arrive at frames 10 and 20; slot 3's type (id 25) given 7.0 is stored as 3.0.
  block.events.ParamValue(10, 44, 0.9);
  block.events.ParamValue(20, 25, 7.0);
  ASSERT_EQ(instance_->Process(block.Process(256)), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(Value(44), 0.9);
  EXPECT_EQ(Value(25), 3.0);
  // Changes made by the host are not echoed back as output events.
  EXPECT_EQ(block.out.size(), 0u);
  instance_->StopProcessing();
  instance_->Deactivate();

  InputEvents in;
  in.ParamValue(0, 41, 0.1);
  // flush also applies changes while the instance is inactive.
  params_->flush(plugin_, in.clap(), block.out.clap());
  EXPECT_EQ(Value(41), 0.1);
}

TEST_F(ClapModuleTest, TransportTempoWakesTheMainThreadAboveTheThreshold) {
  FakeHost host;
  auto instance = Processing(host, 128);
  ASSERT_NE(instance, nullptr);
  AudioBlock block(128);
  // Trace: 120 wakes once; 120.004 does not; 120.006 wakes, being 0.006 from the last tempo that
  // woke (120) though only 0.002 from 120.004; the return to 120 wakes again. Tempo 0 makes no
  // wake although it differs by 120.
  const double tempos[] = {120.0, 120.004, 120.006, 120.0, 0.0};
  const size_t wakes[] = {1, 1, 2, 3, 3};
  for (size_t i = 0; i < std::size(tempos); ++i) {
    block.SetTempo(tempos[i]);
    ASSERT_EQ(instance->Process(block.Process(128)), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(host.Count("request_callback"), wakes[i]) << tempos[i];
  }
}

TEST_F(ClapModuleTest, LongBlocksAndDenseEventsAreProcessedWithoutAllocating) {
  FakeHost host;
  auto instance = Ready(host);
  constexpr uint32_t kMax = 256;
  ASSERT_TRUE(instance->Activate(48000.0, 1, kMax));
  // 1024 frames against the 256 prepared at activation; one group of four events every four frames
  // gives 1024 events.
  AudioBlock block(4 * kMax);
  for (uint32_t i = 0; i < 4 * kMax; i += 4) {
    block.events.NoteOn(i, static_cast<int16_t>(36 + i % 64), 0.7);
    block.events.Midi(i + 1, 0x90, static_cast<uint8_t>(i % 128), 90);
    // i steps by 4, so i % 4 is always 0 and the id is 11 each time; note keys run 36, 40 … 96.
    block.events.ParamValue(i + 2, 11 + (i % 4), 0.3);
    block.events.Transport(i + 3, 100.0 + i);
  }
  block.SetTempo(140.0);
  // The guard is declared before StartProcessing and lasts to the end of the test, so
  // StopProcessing is covered too.
  AllocationGuard guard("process through the module");
  ASSERT_TRUE(instance->StartProcessing());
  EXPECT_EQ(instance->Process(block.Process(4 * kMax)), CLAP_PROCESS_CONTINUE) << "longer than prepared";
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < 4 * kMax; ++i) ASSERT_EQ(block.Channel(c)[i], 0.0f) << "channel " << c << " frame " << i;
  }
  // A zero-frame block is accepted.
  EXPECT_EQ(instance->Process(block.Process(0)), CLAP_PROCESS_CONTINUE);
  instance->StopProcessing();
}

}  // namespace
}  // namespace padloom::test
