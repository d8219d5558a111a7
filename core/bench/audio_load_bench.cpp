// LoadAudioFile against the plain decoder loop over the same file, per format: libsndfile's
// sf_readf_float (WAV, RF64, AIFF, FLAC), mpg123's float decode (MP3) and libvorbisfile's
// ov_read_float (Ogg Vorbis), each into a buffer allocated before the clock starts: new memory for
// every run ("fresh", as a load writes its sound into new memory), and one buffer written by every
// run ("reused": the decoder's work alone, with no page of it new).
// Times are CPU seconds of the calling thread, the lowest of the repetitions, taken in turns so that
// a busy machine slows both alike. Peak memory is how far resident memory rises during the first
// load, against the decoded size plus the file's size.
//
//   audio_load_bench [seconds=60] [repetitions=7]

#include <mpg123.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>
#include <time.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/audio_file.h"

namespace {

namespace fs = std::filesystem;
using padloom::AudioBufferPtr;

constexpr int kRate = 48000;

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

uint64_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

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

bool WriteFile(const fs::path& path, int format, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  // In pieces: some encoders fail on one very long write.
  const auto frames = static_cast<sf_count_t>(samples.size() / 2);
  bool ok = true;
  for (sf_count_t done = 0; ok && done < frames; done += 4096) {
    const sf_count_t n = std::min<sf_count_t>(4096, frames - done);
    ok = sf_writef_float(file, samples.data() + 2 * done, n) == n;
  }
  sf_close(file);
  return ok;
}

// The plain loops; each returns the frames it decoded into `out` (interleaved, big enough).
size_t SndfileLoop(const fs::path& path, float* out, size_t size) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return 0;
  size_t done = 0;
  const size_t capacity = size / static_cast<size_t>(info.channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file, out + done * static_cast<size_t>(info.channels),
                                          static_cast<sf_count_t>(std::min<size_t>(4096, capacity - done)));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  sf_close(file);
  return done;
}

size_t Mpg123Loop(const fs::path& path, float* out, size_t size) {
  int status = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &status);
  if (mh == nullptr) return 0;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(mh);
  mpg123_format(mh, kRate, MPG123_STEREO, MPG123_ENC_FLOAT_32);
  size_t bytes_done = 0;
  if (mpg123_open(mh, path.c_str()) == MPG123_OK) {
    for (;;) {
      size_t bytes = 0;
      status = mpg123_read(mh, out + bytes_done / sizeof(float), size * sizeof(float) - bytes_done, &bytes);
      bytes_done += bytes;
      if (status != MPG123_OK && status != MPG123_NEW_FORMAT) break;
    }
  }
  mpg123_delete(mh);
  return bytes_done / (2 * sizeof(float));
}

size_t VorbisLoop(const fs::path& path, float* out, size_t size) {
  OggVorbis_File vf;
  if (ov_fopen(path.c_str(), &vf) != 0) return 0;
  size_t done = 0;
  const size_t capacity = size / 2;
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
  const char* file;
  int format;
  size_t (*plain)(const fs::path&, float* out, size_t size);
};

const Format kFormats[] = {
    {"wav 16-bit", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, SndfileLoop},
    {"wav 24-bit", "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SndfileLoop},
    {"wav float", "c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SndfileLoop},
    {"rf64 24-bit", "d.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, SndfileLoop},
    {"aiff 16-bit", "e.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SndfileLoop},
    {"flac 16-bit", "f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SndfileLoop},
    {"mp3", "g.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, Mpg123Loop},
    {"ogg vorbis", "h.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, VorbisLoop},
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const fs::path folder = fs::temp_directory_path() / ("padloom_audio_load_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  const auto frames = static_cast<size_t>(seconds * kRate);
  const std::vector<float> music = Music(frames);

  std::printf("%.0f s of stereo at 48 kHz; CPU ms, lowest of %d\n", seconds, repetitions);
  std::printf("%-12s %8s %8s %7s %8s %7s %9s %13s\n", "format", "load", "fresh", "ratio", "reused", "ratio",
              "peak MB", "decoded+file");
  for (const Format& f : kFormats) {
    const fs::path path = folder / f.file;
    if (!WriteFile(path, f.format, music)) {
      std::printf("%-12s could not be written by this libsndfile\n", f.name);
      continue;
    }
    double ours = std::numeric_limits<double>::infinity();
    double plain = std::numeric_limits<double>::infinity();
    double reused = std::numeric_limits<double>::infinity();
    const size_t size = 2 * frames + 2 * kRate;
    std::vector<float> kept_out(size, 1.0f);
    uint64_t peak = 0;
    uint64_t decoded = 0;
    {
      // One load first, as a running host has loaded sounds before: the allocator may then have
      // memory of that size at hand. Its memory is measured: all of it is new.
      const uint64_t before = StatusBytes("VmRSS");
      std::ofstream("/proc/self/clear_refs") << "5";
      std::string error;
      padloom::LoadAudioFile(path.string(), error);
      peak = StatusBytes("VmHWM") - before;
    }
    for (int r = 0; r < repetitions; ++r) {
      std::string error;
      double start = ThreadSeconds();
      AudioBufferPtr buffer = padloom::LoadAudioFile(path.string(), error);
      ours = std::min(ours, ThreadSeconds() - start);
      if (buffer == nullptr) {
        std::printf("%-12s refused: %s\n", f.name, error.c_str());
        break;
      }
      decoded = buffer->Frames() * buffer->channels.size() * sizeof(float);
      const size_t buffer_frames = buffer->Frames();
      buffer.reset();
      void* out = mmap(nullptr, size * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      start = ThreadSeconds();
      const size_t got = f.plain(path, static_cast<float*>(out), size);
      plain = std::min(plain, ThreadSeconds() - start);
      munmap(out, size * sizeof(float));
      start = ThreadSeconds();
      f.plain(path, kept_out.data(), size);
      reused = std::min(reused, ThreadSeconds() - start);
      if (got + 4096 < buffer_frames || got > buffer_frames + 4096) {
        std::printf("%-12s the plain loop decoded %zu frames, the load %zu\n", f.name, got, buffer_frames);
      }
    }
    const uint64_t file_size = fs::file_size(path);
    std::printf("%-12s %8.1f %8.1f %7.2f %8.1f %7.2f %9.1f %13.1f\n", f.name, 1e3 * ours, 1e3 * plain, ours / plain,
                1e3 * reused, ours / reused, static_cast<double>(peak) / 1e6,
                static_cast<double>(decoded + file_size) / 1e6);
    fs::remove(path);
  }
  fs::remove_all(folder);
  return 0;
}
