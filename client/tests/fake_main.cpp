// kelvara-fake: the fake Kelvara service as a program, for trying the plug-in by hand.
//   kelvara-fake [--port N] [--catalogue FILE] [--hold MODE [--hold-path "METHOD /path"]] [--outage AFTER_MS FOR_MS]
// Prints the KELVARA_API value to use and serves until interrupted. The token "dev-token" is accepted,
// and a device sign-in is approved at its first poll. The catalogue is the tests'
// client/tests/fake_catalogue.json unless another file is named. With --hold the answers (to the
// requests that begin with the --hold-path text, else all) are held as the tests hold them: "silent"
// sends nothing, "trickle" the body a byte at a time but its last; SIGUSR1 lets them go.
// With --outage the service refuses connections AFTER_MS milliseconds after it started, for FOR_MS, and
// then serves again on the same port. At its end it prints what came in per second: the requests by
// "METHOD /path" and the connections refused while down.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <unistd.h>

#include "client/tests/fake_catalogue.h"
#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"

int main(int argc, char** argv) {
  kelvara::fake::Options options;
  std::optional<kelvara::fake::Hold> hold;
  std::string hold_path;
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--catalogue") == 0 && i + 1 < argc) {
      options.cataloguePath = argv[++i];
    } else if (std::strcmp(argv[i], "--outage") == 0 && i + 2 < argc) {
      const int after = std::atoi(argv[i + 1]);
      const int length = std::atoi(argv[i + 2]);
      i += 2;
      options.outage = kelvara::fake::Outage{after, length};
    } else if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      hold = kelvara::fake::HoldModeByName(argv[++i]);
      usage = !hold.has_value();
    } else if (std::strcmp(argv[i], "--hold-path") == 0 && i + 1 < argc) {
      hold_path = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::string modes;
    for (const kelvara::fake::HoldModeName& entry : kelvara::fake::kHoldModes) {
      modes += (modes.empty() ? "" : "|") + std::string(entry.name);
    }
    std::fprintf(stderr,
                 "usage: %s [--port N] [--catalogue FILE] [--hold %s [--hold-path \"METHOD /path\"]]"
                 " [--outage AFTER_MS FOR_MS]\n",
                 argv[0], modes.c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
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
  if (hold) service.HoldAnswers(*hold, hold_path);
  std::printf("KELVARA_API=%s\n", service.base().c_str());
  std::fflush(stdout);
  int received = 0;
  while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
    service.ReleaseHeld();
    if (hold) service.HoldAnswers(*hold, hold_path);
  }
  std::fprintf(stderr, "second  count  what\n");
  for (const kelvara::fake::SecondCount& entry : service.CountsPerSecond()) {
    std::fprintf(stderr, "%6lld  %5d  %s\n", static_cast<long long>(entry.second), entry.count, entry.what.c_str());
  }
  return 0;
}
