// What hosts pay for this module: a scan (dlopen, entry init, factory, descriptor, deinit,
// dlclose) and one instance's create, init, activate and destroy.

#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace
}  // namespace padloom::test
