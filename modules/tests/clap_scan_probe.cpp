// A host's scan of a module in a process of its own: dlopen, clap_entry init, the factory and the
// descriptor; with --instance also one instance created, initialised and activated. Then prints the
// files the process maps, one a line, while the module is still loaded.
//   clap_scan_probe MODULE [--instance]

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "tests/support/clap_test_host.h"

int main(int argc, char** argv) {
  using namespace padloom::test;
  if (argc < 2) return 2;
  std::string error;
  const std::unique_ptr<ClapModule> module = ClapModule::Load(argv[1], &error);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const clap_plugin_factory* factory = module->factory();
  if (factory == nullptr || factory->get_plugin_descriptor(factory, 0) == nullptr) return 1;
  FakeHost host;
  std::unique_ptr<PluginInstance> instance;
  if (argc > 2 && std::strcmp(argv[2], "--instance") == 0) {
    instance = PluginInstance::Create(*module, host);
    if (instance == nullptr || !instance->Init() || !instance->Activate()) return 1;
  }
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path != std::string::npos) files.insert(line.substr(path));
  }
  for (const std::string& file : files) std::printf("%s\n", file.c_str());
  return 0;
}
