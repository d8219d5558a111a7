// kelvara-fake: the fake Kelvara service as a program, for trying the plug-in by hand.
//   kelvara-fake [--port N] [--catalogue FILE]
// Prints the KELVARA_API value to use and serves until interrupted. The token "dev-token" is accepted,
// and a device sign-in is approved at its first poll. The catalogue is the tests'
// client/tests/fake_catalogue.json unless another file is named.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "client/tests/fake_catalogue.h"
#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"

int main(int argc, char** argv) {
  kelvara::fake::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--catalogue") == 0 && i + 1 < argc) {
      options.cataloguePath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--catalogue FILE]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string catalogue =
      options.cataloguePath.empty() ? kelvara::fake::DefaultCataloguePath() : options.cataloguePath;
  if (!kelvara::fake::LoadCatalogue(catalogue)) {
    std::fprintf(stderr, "kelvara-fake: %s is no readable catalogue\n", catalogue.c_str());
    return 1;
  }
  kelvara::fake::FakeService service(options);
  if (!service.running()) {
    std::fprintf(stderr, "kelvara-fake: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  service.AcceptToken("dev-token");
  service.oauth().SetDefaultPollAnswer(kelvara::fake::PollAnswer::Approve);
  std::printf("KELVARA_API=%s\n", service.base().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
