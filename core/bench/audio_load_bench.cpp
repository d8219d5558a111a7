// A pad's load against the plain decoder loop and against sox, per format, each run as a process of
// its own so that every load writes into memory the process has never touched, as a host's load does.
//   pad    the built module in the test host: a state with the file on the first pad is loaded, and
//          the host's main thread is pumped until the pad sounds (the whole path a host's load takes)
//   plain  the plain decoder loop over the same file into new memory (with the large-page hint):
//          libsndfile's sf_readf_float (WAV, RF64, AIFF, FLAC), mpg123's float decode (MP3),
//          libvorbisfile's ov_read_float (Ogg Vorbis)
//   sox    `sox FILE -t f32 /dev/null`
// Times are the CPU time (user + system) of the process, taken in turns so that a busy machine slows
// all alike; each has the same run on a 0.1 s file of the format taken off, which leaves the start-up
// (for the pad: the module's load and the instance) out. The chained Ogg holds 10 s more than the
// others. Peak memory is the pad's peak resident memory less that of the tiny one, beside the size of
// the decoded sound.
//
//   audio_load_bench [seconds=300] [rounds=5]
// Pin it to one CPU (taskset -c N); sox is Debian's `sox` with `libsox-fmt-mp3` for the MP3 row.

#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/clap_process.h"
#include "tests/support/clap_streams.h"
#include "tests/support/clap_test_host.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr double kTinySeconds = 0.1;

// A stereo mix of tones and noise, different in each channel.
std::vector<float> Music(size_t frames) {
  std::vector<float> samples(2 * frames);
  uint32_t state = 1;
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / kRate;
    for (size_t c = 0; c < 2; ++c) {
      state = state * 1664525u + 1013904223u;
      const double noise = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 0.5;
      const double tone = std::sin(2.0 * std::numbers::pi * (220.0 + 110.0 * static_cast<double>(c)) * t);
      samples[2 * f + c] = static_cast<float>(0.3 * tone + 0.1 * noise);
    }
  }
  return samples;
}

bool WriteFile(const fs::path& path, int format, const std::vector<float>& samples, size_t frames) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  // In pieces: some encoders fail on one very long write.
  const auto total = static_cast<sf_count_t>(frames);
  bool ok = true;
  for (sf_count_t done = 0; ok && done < total; done += 4096) {
    const sf_count_t n = std::min<sf_count_t>(4096, total - done);
    ok = sf_writef_float(file, samples.data() + 2 * done, n) == n;
  }
  sf_close(file);
  return ok;
}

// New memory for `floats` samples, with the hint a load gives its channels.
float* NewMemory(size_t floats) {
  void* memory = mmap(nullptr, floats * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::exit(3);
  madvise(memory, floats * sizeof(float), MADV_HUGEPAGE);
  return static_cast<float*>(memory);
}

// The plain loops; each returns the frames it decoded.
size_t SndfileLoop(const char* path, size_t capacity) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) return 0;
  float* out = NewMemory(capacity * 2);
  size_t done = 0;
  for (;;) {
    const sf_count_t got =
        sf_readf_float(file, out + done * 2, static_cast<sf_count_t>(std::min<size_t>(4096, capacity - done)));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  sf_close(file);
  return done;
}

size_t Mpg123Loop(const char* path, size_t capacity) {
  int status = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &status);
  if (mh == nullptr) return 0;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(mh);
  mpg123_format(mh, kRate, MPG123_STEREO, MPG123_ENC_FLOAT_32);
  float* out = NewMemory(capacity * 2);
  size_t bytes_done = 0;
  if (mpg123_open(mh, path) == MPG123_OK) {
    for (;;) {
      size_t bytes = 0;
      status = mpg123_read(mh, out + bytes_done / sizeof(float),
                           std::min<size_t>(16384, capacity * 2 * sizeof(float) - bytes_done), &bytes);
      bytes_done += bytes;
      if (status != MPG123_OK && status != MPG123_NEW_FORMAT) break;
    }
  }
  mpg123_delete(mh);
  return bytes_done / (2 * sizeof(float));
}

size_t VorbisLoop(const char* path, size_t capacity) {
  OggVorbis_File vf;
  if (ov_fopen(path, &vf) != 0) return 0;
  float* out = NewMemory(capacity * 2);
  size_t done = 0;
  for (;;) {
    float** pcm = nullptr;
    int link = 0;
    const long got = ov_read_float(&vf, &pcm, 4096, &link);
    if (got == OV_HOLE) continue;
    if (got <= 0) break;
    const size_t n = std::min(static_cast<size_t>(got), capacity - done);
    for (size_t f = 0; f < n; ++f) {
      out[2 * (done + f)] = pcm[0][f];
      out[2 * (done + f) + 1] = pcm[1][f];
    }
    done += n;
  }
  ov_clear(&vf);
  return done;
}

struct Format {
  const char* name;
  const char* extension;
  int format;
  size_t (*plain)(const char* path, size_t capacity);
};

const Format kFormats[] = {
    {"WAV 16-bit", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, SndfileLoop},
    {"WAV 24-bit", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SndfileLoop},
    {"WAV float", "wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SndfileLoop},
    {"RF64 24-bit", "rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, SndfileLoop},
    {"AIFF 16-bit", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SndfileLoop},
    {"FLAC 16-bit", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SndfileLoop},
    {"MP3", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, Mpg123Loop},
    {"Ogg Vorbis", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, VorbisLoop},
    // A short link before the long one: the length estimate (the last page's) falls short by the
    // short link, so the decode ends in a join.
    {"Ogg chained", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, VorbisLoop},
};
constexpr size_t kChained = std::size(kFormats) - 1;
constexpr double kLinkSeconds = 10.0;

void Append(const fs::path& to, const fs::path& from) {
  std::ofstream out(to, std::ios::binary | std::ios::app);
  std::ifstream in(from, std::ios::binary);
  out << in.rdbuf();
}

// A host's load of the file on a pad: the module, an instance, a state naming the file on the first
// pad, then the main thread pumped (as after request_callback) and the pad's key played until it sounds.
bool LoadOnPad(const char* path) {
  using namespace padloom::test;
  std::string error;
  const std::unique_ptr<ClapModule> module = ClapModule::Load(BuiltClapPath(), &error);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  FakeHost host;
  const std::unique_ptr<PluginInstance> instance = PluginInstance::Create(*module, host);
  if (instance == nullptr || !instance->Init()) return false;
  const nlohmann::json state = {{"format", "Kelvara Padloom"},
                                {"kit", {{"banks", {{{"pads", {{{"asset_id", std::string("file:") + path}}}}}}}}}};
  MemoryIStream stream(state.dump());
  const auto* state_extension = instance->Extension<clap_plugin_state>(CLAP_EXT_STATE);
  if (state_extension == nullptr || !state_extension->load(instance->plugin(), stream.clap())) return false;
  if (!instance->Activate(48000.0, 1, 256) || !instance->StartProcessing()) return false;
  AudioBlock block(256);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    instance->plugin()->on_main_thread(instance->plugin());
    block.events.Clear();
    block.events.NoteOn(0, 36, 1.0);
    instance->Process(block.Process(256));
    for (uint32_t i = 0; i < 256; ++i) {
      if (std::fabs(block.Channel(0)[i]) > 1e-4f) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "%s: the pad never sounded\n", path);
  return false;
}

// The child's side: one pad load or one plain loop; a plain loop prints the samples it decoded.
int RunChild(const std::string& mode, const char* path, size_t format, size_t capacity) {
  if (mode == "pad") return LoadOnPad(path) ? 0 : 1;
  std::printf("%zu\n", 2 * kFormats[format].plain(path, capacity));
  return 0;
}

struct Run {
  double cpu = 0;        // seconds, user and system
  double peak = 0;       // bytes of resident memory at the most
  size_t samples = 0;    // what the child reported
  bool ok = false;
};

// Runs `argv` as a child with its output in a pipe; `quiet` sends its output nowhere.
Run Spawn(const std::vector<std::string>& args, bool quiet) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const int sink = quiet ? open("/dev/null", O_WRONLY) : out[1];
    dup2(sink, STDOUT_FILENO);
    if (quiet) dup2(sink, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
  Run run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  run.peak = 1024.0 * static_cast<double>(usage.ru_maxrss);
  run.samples = std::strtoull(text.c_str(), nullptr, 10);
  return run;
}

// CPU times over the rounds: the lowest, and each round's less its tiny run for the per-round ratios.
struct Measure {
  double cpu = std::numeric_limits<double>::infinity();
  double peak = 0;
  size_t samples = 0;
  bool ok = true;
  std::vector<double> rounds;

  void Add(const Run& run) {
    ok = ok && run.ok;
    cpu = std::min(cpu, run.cpu);
    if (peak == 0) peak = run.peak;
    samples = run.samples;
    rounds.push_back(run.cpu);
  }
};

// The median, lowest and highest of one measure's time over another's, round by round, each less its
// tiny run of the same round.
struct Ratios {
  double median = std::nan("");
  double low = std::nan("");
  double high = std::nan("");
};

Ratios RoundRatios(const Measure& big, const Measure& tiny, const Measure& other_big, const Measure& other_tiny) {
  std::vector<double> ratios;
  for (size_t r = 0; r < big.rounds.size() && r < other_big.rounds.size(); ++r) {
    ratios.push_back((big.rounds[r] - tiny.rounds[r]) / (other_big.rounds[r] - other_tiny.rounds[r]));
  }
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  return {n % 2 == 1 ? ratios[n / 2] : 0.5 * (ratios[n / 2 - 1] + ratios[n / 2]), ratios.front(), ratios.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    const std::string mode = argv[2];
    return RunChild(mode.substr(0, mode.find(':')), argv[3], std::strtoul(mode.c_str() + mode.find(':') + 1, nullptr, 10),
                    std::strtoull(argv[4], nullptr, 10));
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path folder = fs::temp_directory_path() / ("padloom_audio_load_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  // The instances keep their folders, library and keyring away from the user's.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    setenv(name, folder.c_str(), 1);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
  unsetenv("DISPLAY");
  const auto frames = static_cast<size_t>(seconds * kRate);
  const auto tiny_frames = static_cast<size_t>(kTinySeconds * kRate);
  const std::string capacity = std::to_string(frames + static_cast<size_t>((kLinkSeconds + 2) * kRate));
  const bool have_sox = Spawn({"sox", "--version"}, true).ok;
  {
    const std::vector<float> music = Music(frames);
    for (size_t i = 0; i < std::size(kFormats); ++i) {
      const Format& f = kFormats[i];
      const fs::path big = folder / (std::to_string(i) + "." + f.extension);
      const fs::path tiny = folder / (std::to_string(i) + "_tiny." + f.extension);
      const size_t first_frames = i == kChained ? static_cast<size_t>(kLinkSeconds * kRate) : frames;
      if (!WriteFile(big, f.format, music, first_frames) || !WriteFile(tiny, f.format, music, tiny_frames)) {
        std::printf("%s could not be written by this libsndfile\n", f.name);
      }
      if (i == kChained) {
        Append(big, folder / (std::to_string(i - 1) + "." + f.extension));
        Append(tiny, folder / (std::to_string(i - 1) + "_tiny." + f.extension));
      }
    }
  }

  std::printf("%.0f s of stereo at 48 kHz; CPU ms of the process less its run on %.1f s, lowest of %d rounds%s;\n"
              "pad/sox per round: median [lowest..highest]\n",
              seconds, kTinySeconds, rounds, have_sox ? "" : "; sox is not installed");
  std::printf("%-12s %8s %8s %8s %9s %20s %9s %8s %10s\n", "format", "pad", "plain", "sox", "pad/sox", "pad/sox per round",
              "pad/plain", "peak MB", "decoded MB");
  for (size_t i = 0; i < std::size(kFormats); ++i) {
    const Format& f = kFormats[i];
    const std::string big = (folder / (std::to_string(i) + "." + f.extension)).string();
    const std::string tiny = (folder / (std::to_string(i) + "_tiny." + f.extension)).string();
    if (!fs::exists(big) || !fs::exists(tiny)) continue;
    const std::string plain_mode = "plain:" + std::to_string(i);
    // libsox's own WAV reader does not know RF64; libsndfile's does.
    const std::vector<std::string> sox_type = f.format == (SF_FORMAT_RF64 | SF_FORMAT_PCM_24)
                                                  ? std::vector<std::string>{"-t", "sndfile"}
                                                  : std::vector<std::string>{};
    const auto sox = [&](const std::string& file) {
      std::vector<std::string> args{"sox"};
      args.insert(args.end(), sox_type.begin(), sox_type.end());
      args.insert(args.end(), {file, "-t", "f32", "/dev/null"});
      return args;
    };
    Measure pad, pad_tiny, plain, plain_tiny, by_sox, sox_tiny;
    for (int r = 0; r < rounds; ++r) {
      pad.Add(Spawn({self, "--child", "pad", big, capacity}, false));
      pad_tiny.Add(Spawn({self, "--child", "pad", tiny, capacity}, false));
      plain.Add(Spawn({self, "--child", plain_mode, big, capacity}, false));
      plain_tiny.Add(Spawn({self, "--child", plain_mode, tiny, capacity}, false));
      if (have_sox) {
        by_sox.Add(Spawn(sox(big), true));
        sox_tiny.Add(Spawn(sox(tiny), true));
      }
    }
    if (!pad.ok || !pad_tiny.ok || !plain.ok) {
      std::printf("%-12s failed\n", f.name);
      continue;
    }
    const double ours = pad.cpu - pad_tiny.cpu;
    const double loop = plain.cpu - plain_tiny.cpu;
    const bool sox_ok = have_sox && by_sox.ok && sox_tiny.ok;
    const double theirs = sox_ok ? by_sox.cpu - sox_tiny.cpu : std::nan("");
    const Ratios per_round = sox_ok ? RoundRatios(pad, pad_tiny, by_sox, sox_tiny) : Ratios{};
    char spread[64];
    std::snprintf(spread, sizeof spread, "%.2f [%.2f..%.2f]", per_round.median, per_round.low, per_round.high);
    std::printf("%-12s %8.1f %8.1f %8.1f %9.2f %20s %9.2f %8.1f %10.1f\n", f.name, 1e3 * ours, 1e3 * loop, 1e3 * theirs,
                ours / theirs, spread, ours / loop, (pad.peak - pad_tiny.peak) / 1e6,
                static_cast<double>(plain.samples) * sizeof(float) / 1e6);
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return 0;
}
