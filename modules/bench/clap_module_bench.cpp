// What hosts pay for this module: a scan (dlopen, entry init, factory, descriptor, deinit,
// dlclose), one instance's create, init, activate and destroy, and the memory an activated instance
// with the default (empty) kit holds at rest.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/clap_test_host.h"

namespace padloom::test {
namespace {

void BM_Scan(benchmark::State& state) {
  const std::string path = BuiltClapPath();
  for (auto _ : state) {
    std::string error;
    auto module = ClapModule::Load(path, &error);
    if (module == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    const clap_plugin_factory* factory = module->factory();
    benchmark::DoNotOptimize(factory->get_plugin_descriptor(factory, 0));
  }
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMicrosecond);

void BM_CreateInitActivateDestroy(benchmark::State& state) {
  std::string error;
  auto module = ClapModule::Load(BuiltClapPath(), &error);
  if (module == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  FakeHost host;
  for (auto _ : state) {
    auto instance = PluginInstance::Create(*module, host);
    instance->Init();
    instance->Activate(48000.0, 1, 1024);
    host.ClearCalls();
  }
}
BENCHMARK(BM_CreateInitActivateDestroy)->Unit(benchmark::kMicrosecond);

// Resident memory of the process in bytes.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  double total_pages = 0.0;
  double resident_pages = 0.0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Sixteen instances activated side by side, as in a project, reported per instance.
void BM_MemoryAtRest(benchmark::State& state) {
  constexpr int kInstances = 16;
  std::string error;
  auto module = ClapModule::Load(BuiltClapPath(), &error);
  if (module == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  FakeHost host;
  double per_instance = 0.0;
  for (auto _ : state) {
    // A first instance pays the module's one-time costs, which are not an instance's own.
    auto first = PluginInstance::Create(*module, host);
    first->Init();
    first->Activate(48000.0, 1, 1024);
    const double before = ResidentBytes();
    std::vector<std::unique_ptr<PluginInstance>> instances;
    for (int i = 0; i < kInstances; ++i) {
      instances.push_back(PluginInstance::Create(*module, host));
      instances.back()->Init();
      instances.back()->Activate(48000.0, 1, 1024);
    }
    per_instance = (ResidentBytes() - before) / kInstances;
    host.ClearCalls();
  }
  state.counters["bytes_per_instance"] = per_instance;
}
BENCHMARK(BM_MemoryAtRest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace padloom::test
