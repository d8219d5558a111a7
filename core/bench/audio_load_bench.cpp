// LoadAudioFile against the plain decoder loop and against sox, per format, each run as a process of
// its own so that every load writes into memory the process has never touched, as a host's load does.
//   load   LoadAudioFile on the file
//   plain  the plain decoder loop over the same file into new memory (with the large-page hint the load
//          also gives): libsndfile's sf_readf_float (WAV, RF64, AIFF, FLAC), mpg123's float decode (MP3),
//          libvorbisfile's ov_read_float (Ogg Vorbis)
//   sox    `sox FILE -t f32 /dev/null`
// Times are the CPU time (user + system) of the process, the lowest of the rounds, taken in turns so
// that a busy machine slows all alike; each has the same run on a 0.1 s file of the format taken off,
// which leaves the start-up out. The chained Ogg holds 10 s more than the others. Peak memory is the load's peak resident memory less that of the tiny
// load, beside the size of the decoded sound.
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/audio_file.h"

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

// The child's side: one load or one plain loop, then the frames it decoded on stdout.
int RunChild(const std::string& mode, const char* path, size_t format, size_t capacity) {
  size_t frames = 0;
  if (mode == "load") {
    std::string error;
    const padloom::AudioBufferPtr buffer = padloom::LoadAudioFile(path, error);
    if (buffer == nullptr) {
      std::fprintf(stderr, "%s: %s\n", path, error.c_str());
      return 1;
    }
    frames = buffer->Frames() * buffer->channels.size();
  } else {
    frames = 2 * kFormats[format].plain(path, capacity);
  }
  std::printf("%zu\n", frames);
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

// The lowest CPU time of each of the three, over the rounds; the load's peak memory of the first round.
struct Measure {
  double cpu = std::numeric_limits<double>::infinity();
  double peak = 0;
  size_t samples = 0;
  bool ok = true;

  void Add(const Run& run) {
    ok = ok && run.ok;
    cpu = std::min(cpu, run.cpu);
    if (peak == 0) peak = run.peak;
    samples = run.samples;
  }
};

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

  std::printf("%.0f s of stereo at 48 kHz; CPU ms of the process less its run on %.1f s, lowest of %d rounds%s\n",
              seconds, kTinySeconds, rounds, have_sox ? "" : "; sox is not installed");
  std::printf("%-12s %8s %8s %8s %9s %10s %8s %10s\n", "format", "load", "plain", "sox", "load/sox", "load/plain",
              "peak MB", "decoded MB");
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
    Measure load, load_tiny, plain, plain_tiny, by_sox, sox_tiny;
    for (int r = 0; r < rounds; ++r) {
      load.Add(Spawn({self, "--child", "load", big, capacity}, false));
      load_tiny.Add(Spawn({self, "--child", "load", tiny, capacity}, false));
      plain.Add(Spawn({self, "--child", plain_mode, big, capacity}, false));
      plain_tiny.Add(Spawn({self, "--child", plain_mode, tiny, capacity}, false));
      if (have_sox) {
        by_sox.Add(Spawn(sox(big), true));
        sox_tiny.Add(Spawn(sox(tiny), true));
      }
    }
    if (!load.ok || !plain.ok) {
      std::printf("%-12s failed\n", f.name);
      continue;
    }
    if (load.samples != plain.samples && (load.samples + 8192 < plain.samples || load.samples > plain.samples + 8192)) {
      std::printf("%-12s the plain loop decoded %zu samples, the load %zu\n", f.name, plain.samples, load.samples);
    }
    const double ours = load.cpu - load_tiny.cpu;
    const double loop = plain.cpu - plain_tiny.cpu;
    const double theirs = have_sox && by_sox.ok ? by_sox.cpu - sox_tiny.cpu : std::nan("");
    std::printf("%-12s %8.1f %8.1f %8.1f %9.2f %10.2f %8.1f %10.1f\n", f.name, 1e3 * ours, 1e3 * loop, 1e3 * theirs,
                ours / theirs, ours / loop, (load.peak - load_tiny.peak) / 1e6,
                static_cast<double>(load.samples) * sizeof(float) / 1e6);
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return 0;
}
