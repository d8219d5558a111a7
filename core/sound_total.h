#pragma once
// The decoded sound one instance may hold: what its pads keep and what is being decoded for them.

#include <cstdint>
#include <mutex>

namespace padloom {

// The decoded samples, over all channels, that the sounds of one instance's pads may hold together by
// default: 4 GiB of float data. A sound that would pass it is refused, and its pad says so.
inline constexpr uint64_t kMaxKeptSoundSamples = uint64_t{1} << 30;
inline constexpr char kTooMuchSoundText[] = "Not loaded: the kit's sounds would pass 4 GiB";

// Counts the samples the pads keep and those that decodes running for the instance have reserved, so
// that memory stays within the limit while sounds decode, not only once they are kept. Any thread.
class SoundTotal {
 public:
  explicit SoundTotal(uint64_t limit = kMaxKeptSoundSamples) : limit_(limit) {}
  SoundTotal(const SoundTotal&) = delete;
  SoundTotal& operator=(const SoundTotal&) = delete;

  uint64_t limit() const;
  // Tests make a smaller total to stay small.
  void SetLimit(uint64_t samples);
  // Main thread: what the pads keep now.
  void SetKept(uint64_t samples);

 private:
  friend class SoundReservation;
  bool Take(uint64_t samples);
  void Give(uint64_t samples);

  mutable std::mutex mutex_;
  uint64_t limit_;
  uint64_t kept_ = 0;
  uint64_t reserved_ = 0;
};

// The samples one decode has reserved of a total, from before its first sample until the sound is
// kept or dropped; given back with the object. Without a total it reserves without limit.
class SoundReservation {
 public:
  explicit SoundReservation(SoundTotal* total) : total_(total) {}
  ~SoundReservation();
  SoundReservation(const SoundReservation&) = delete;
  SoundReservation& operator=(const SoundReservation&) = delete;

  uint64_t samples() const { return samples_; }
  // Reserves up to `samples` in all; false, reserving nothing more, when the total would be passed.
  bool GrowTo(uint64_t samples);
  // Gives back what is reserved beyond `samples`.
  void ShrinkTo(uint64_t samples);

 private:
  SoundTotal* total_;
  uint64_t samples_ = 0;
};

}  // namespace padloom
