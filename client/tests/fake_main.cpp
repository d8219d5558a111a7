// kelvara-fake: the fake Kelvara service as a program, for trying the plug-in by hand.
//   kelvara-fake [--port N]
// Prints the KELVARA_API value to use and serves until interrupted. The token "dev-token" is accepted,
// and a device sign-in is approved at its first poll.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"

int main(int argc, char** argv) {
  kelvara::fake::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
