// What hosts pay for this module: a scan (dlopen, entry init, factory, descriptor, deinit,
// dlclose), the same scan in a fresh process as hosts often run it (CPU time, beside the start of a
// process that scans nothing, and the shared libraries the scan maps), one instance's create, init,
// activate and destroy, and the memory an activated instance with the default (empty) kit holds at rest.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// Runs the scan probe in a child process (with the module, or with nothing to scan) and gives the
// child's CPU time in seconds (user and system); `libraries` counts the shared objects it mapped.
double ProbeCpuSeconds(bool scan, int& libraries) {
  const std::string module = BuiltClapPath();
  int out[2];
  if (pipe(out) != 0) return -1.0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    if (scan) {
      execl(CLAP_SCAN_PROBE, CLAP_SCAN_PROBE, module.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(CLAP_SCAN_PROBE, CLAP_SCAN_PROBE, static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1.0;
  libraries = 0;
  std::istringstream files(text);
  for (std::string file; std::getline(files, file);) libraries += file.find(".so") != std::string::npos ? 1 : 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void FreshProcess(benchmark::State& state, bool scan) {
  int libraries = 0;
  for (auto _ : state) {
    const double seconds = ProbeCpuSeconds(scan, libraries);
    if (seconds < 0.0) {
      state.SkipWithError("the scan probe did not run");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["shared_libraries"] = libraries;
}

// A host's scan in a process of its own, in CPU time; less BM_FreshProcessStart, the scan's own cost.
void BM_FreshProcessScan(benchmark::State& state) { FreshProcess(state, true); }
BENCHMARK(BM_FreshProcessScan)->UseManualTime()->Iterations(40)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_FreshProcessStart(benchmark::State& state) { FreshProcess(state, false); }
BENCHMARK(BM_FreshProcessStart)->UseManualTime()->Iterations(40)->Repetitions(3)->Unit(benchmark::kMillisecond);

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
