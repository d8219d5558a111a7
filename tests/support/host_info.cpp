// Loads a .clap as a host does and prints what a host sees: descriptors, extensions, ports and
// parameter count, then runs one silent block.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/clap_process.h"
#include "tests/support/clap_test_host.h"

namespace {

using padloom::test::AudioBlock;
using padloom::test::ClapModule;
using padloom::test::FakeHost;
using padloom::test::PluginInstance;

// printf with a null %s is undefined, so every optional string goes through here before it is
// printed.
const char* Text(const char* s) { return s == nullptr ? "(null)" : s; }

void PrintDescriptor(const clap_plugin_descriptor& d) {
  std::printf("  id:          %s\n", Text(d.id));
  std::printf("  name:        %s\n", Text(d.name));
  std::printf("  vendor:      %s\n", Text(d.vendor));
  std::printf("  version:     %s\n", Text(d.version));
  std::printf("  url:         %s\n", Text(d.url));
  std::printf("  description: %s\n", Text(d.description));
  std::printf("  features:   ");
  // features is a null-terminated array, and a null array prints an empty list.
  for (const char* const* f = d.features; f != nullptr && *f != nullptr; ++f) std::printf(" %s", *f);
  std::printf("\n");
}

void PrintPorts(const PluginInstance& instance) {
  if (const auto* audio = instance.Extension<clap_plugin_audio_ports>(CLAP_EXT_AUDIO_PORTS)) {
    // Ports are listed for inputs, then outputs. A get that fails skips that index, leaving a gap
    // in the printed numbers.
    for (bool input : {true, false}) {
      const uint32_t n = audio->count(instance.plugin(), input);
      std::printf("  audio %s ports: %u\n", input ? "input" : "output", n);
      for (uint32_t i = 0; i < n; ++i) {
        clap_audio_port_info info{};
        if (!audio->get(instance.plugin(), i, input, &info)) continue;
        std::printf("    [%u] id %u \"%s\", %u channels, %s%s\n", i, info.id, info.name, info.channel_count,
                    Text(info.port_type), (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0 ? ", main" : "");
      }
    }
  }
  if (const auto* notes = instance.Extension<clap_plugin_note_ports>(CLAP_EXT_NOTE_PORTS)) {
    for (bool input : {true, false}) {
      const uint32_t n = notes->count(instance.plugin(), input);
      std::printf("  note %s ports: %u\n", input ? "input" : "output", n);
      for (uint32_t i = 0; i < n; ++i) {
        clap_note_port_info info{};
        if (!notes->get(instance.plugin(), i, input, &info)) continue;
        // Each supported dialect bit prints as a word, and any preferred dialect other than CLAP
        // is shown as midi.
        std::printf("    [%u] id %u \"%s\", dialects%s%s, prefers %s\n", i, info.id, info.name,
                    (info.supported_dialects & CLAP_NOTE_DIALECT_CLAP) != 0 ? " clap" : "",
                    (info.supported_dialects & CLAP_NOTE_DIALECT_MIDI) != 0 ? " midi" : "",
                    info.preferred_dialect == CLAP_NOTE_DIALECT_CLAP ? "clap" : "midi");
      }
    }
  }
}

void PrintInstance(const ClapModule& module, const char* id) {
  // A fresh host for each plug-in, so the extension requests printed below come only from this
  // instance.
  FakeHost host;
  auto instance = PluginInstance::Create(module, host, id);
  // A failed create or init ends this plug-in's listing. An instance that was created is still
  // destroyed by its unique_ptr.
  if (instance == nullptr || !instance->Init()) {
    std::printf("  create and init: FAILED\n");
    return;
  }
  std::printf("  extensions:");
  for (const char* ext : {CLAP_EXT_AUDIO_PORTS, CLAP_EXT_NOTE_PORTS, CLAP_EXT_PARAMS, CLAP_EXT_STATE, CLAP_EXT_GUI,
                          CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_POSIX_FD_SUPPORT}) {
    // Only whether each extension is offered is printed; the table itself is not used here.
    if (instance->Extension<void>(ext) != nullptr) std::printf(" %s", ext);
  }
  std::printf("\n");
  PrintPorts(*instance);
  if (const auto* params = instance->Extension<clap_plugin_params>(CLAP_EXT_PARAMS)) {
    std::printf("  parameters: %u\n", params->count(instance->plugin()));
  } else {
    std::printf("  parameters: none (no clap.params)\n");
  }
  // Printed before activation, so the list covers what the plug-in asked for during create, init
  // and the queries above.
  std::printf("  host extensions asked for:");
  for (const std::string& ext : host.ExtensionRequests()) std::printf(" %s", ext.c_str());
  std::printf("\n");

  constexpr uint32_t kFrames = 256;
  AudioBlock block(kFrames);
  // && short-circuits, so processing starts only after a successful activate. kFrames is both the
  // maximum block size and the size of the one block run.
  const bool active = instance->Activate(48000.0, 1, kFrames) && instance->StartProcessing();
  const clap_process process = block.Process(kFrames);
  // A failed activation prints FAILED without process ever being called.
  const bool processed = active && instance->Process(process) == CLAP_PROCESS_CONTINUE;
  float peak = 0.0f;
  // Channels 0 and 1 of the block are scanned for the largest absolute sample, so a nonzero peak
  // shows the plug-in made sound with no input events.
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < kFrames; ++i) peak = std::max(peak, std::abs(block.Channel(c)[i]));
  }
  std::printf("  one block at 48000 Hz: %s, peak %.3f\n", processed ? "processed" : "FAILED", static_cast<double>(peak));
}

}  // namespace

int main(int argc, char** argv) {
  // The first command-line argument, if given, names the .clap to load; otherwise the built
  // module's path is used.
  const std::string path = argc > 1 ? argv[1] : padloom::test::BuiltClapPath();
  std::string error;
  auto module = ClapModule::Load(path, &error);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  const clap_version_t v = module->entry().clap_version;
  std::printf("%s\nCLAP %u.%u.%u\n", path.c_str(), v.major, v.minor, v.revision);
  const clap_plugin_factory* factory = module->factory();
  if (factory == nullptr) {
    std::fprintf(stderr, "no plug-in factory\n");
    return 1;
  }
  const uint32_t count = factory->get_plugin_count(factory);
  std::printf("plug-ins: %u\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, i);
    // A null descriptor is skipped, and its index is not printed.
    if (d == nullptr) continue;
    std::printf("[%u]\n", i);
    PrintDescriptor(*d);
    PrintInstance(*module, d->id);
  }
  // The VST3 info factory is optional; its vendor fields print only when the entry returns one.
  const auto* vst3 = static_cast<const clap_plugin_factory_as_vst3*>(module->GetFactory(CLAP_PLUGIN_FACTORY_INFO_VST3_0));
  if (vst3 != nullptr) std::printf("VST3 vendor: %s, %s\n", Text(vst3->vendor), Text(vst3->vendor_url));
  return 0;
}
