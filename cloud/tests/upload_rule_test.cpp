// A sound is uploaded exactly when it would play here: the upload rule and the loader agree on the
// same files, also on files that only begin like a sound, and the announced type is the content's,
// whatever the name says.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

#include "client/client.h"
#include "cloud/cloud_session.h"
#include "core/audio_file.h"
#include "core/tests/audio_fixtures.h"

namespace padloom {
namespace {

using test::Encode;
using test::Sine;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Joined(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// One Ogg page of one packet: an identification header of a codec other than Vorbis.
std::vector<uint8_t> OpusHead() {
  const std::string packet = std::string("OpusHead\x01\x02\x38\x01\x80\xBB\0\0\0\0\0", 19);
  std::vector<uint8_t> page = Bytes(std::string("OggS\0\x02", 6) + std::string(20, '\0') + "\x01" +
                                    std::string(1, static_cast<char>(packet.size())) + packet);
  test::OggPage whole{0, 28, packet.size()};
  test::FixOggChecksum(page, whole);
  return page;
}

// What a file that only begins like a sound carries on: a private key.
std::vector<uint8_t> PrivateKey() {
  std::string key = "\n-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int line = 0; line < 24; ++line) key += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n";
  return Bytes(key + "-----END OPENSSH PRIVATE KEY-----\n");
}

// An Ogg page whose one packet begins like a Vorbis identification header.
std::vector<uint8_t> VorbisPageHead() {
  const std::string packet = "\x01vorbis";
  return Bytes(std::string("OggS\0\x02", 6) + std::string(20, '\0') + "\x01" +
               std::string(1, static_cast<char>(packet.size())) + packet);
}

// One MPEG 1 Layer III frame of 417 bytes whose body is the text.
std::vector<uint8_t> FrameOf(const std::vector<uint8_t>& text) {
  std::vector<uint8_t> frame = Joined(Bytes(std::string("\xFF\xFB\x90\x44", 4)), text);
  frame.resize(417, ' ');
  return frame;
}

// The bytes an upload of the sound sends.
std::vector<uint8_t> SentBytes(const kelvara::UploadableSound& sound) {
  std::vector<uint8_t> bytes(static_cast<size_t>(sound.size));
  EXPECT_EQ(sound.ReadAt(0, bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

TEST(UploadRule, UploadsExactlyWhatPlaysAndNamesItsContent) {
  const std::vector<float> tone = Sine(1, 4800, 48000);
  const std::vector<uint8_t> mp3 = Encode(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 48000, tone);
  ASSERT_FALSE(mp3.empty());
  // An ID3v2 tag of 20 bytes of body in front of the frames.
  const std::vector<uint8_t> id3 = Joined(Bytes(std::string("ID3\x04\0\0\0\0\0\x14", 10)), std::vector<uint8_t>(20, 0));
  // One MPEG 1 Layer III frame of 417 bytes, 128 kbit/s at 44.1 kHz, that ends with the file.
  std::vector<uint8_t> oneFrame = Bytes(std::string("\xFF\xFB\x90\x44", 4));
  oneFrame.resize(417, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* type;  // empty: neither played nor uploaded
  };
  const Case cases[] = {
      {"a.wav", Encode(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, tone), "audio/wav"},
      {"big-endian.wav", Encode(SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, 1, 48000, tone), "audio/wav"},
      {"b.aiff", Encode(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 48000, tone), "audio/aiff"},
      {"c.flac", Encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000, tone), "audio/flac"},
      {"d.ogg", Encode(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 48000, tone), "audio/ogg"},
      {"e.mp3", mp3, "audio/mpeg"},
      {"tagged.mp3", Joined(id3, mp3), "audio/mpeg"},
      {"single-frame.mp3", oneFrame, ""},
      {"two-frames.mp3", Joined(oneFrame, oneFrame), "audio/mpeg"},
      {"frame-and-cut-one.mp3", Joined(oneFrame, std::vector<uint8_t>(oneFrame.begin(), oneFrame.begin() + 100)), "audio/mpeg"},
      {"frame-and-tag.mp3", Joined(oneFrame, Bytes("TAG" + std::string(125, ' '))), ""},
      {"three-frames.mp3", Joined(Joined(oneFrame, oneFrame), oneFrame), "audio/mpeg"},
      {"two-and-tag.mp3", Joined(Joined(oneFrame, oneFrame), Bytes("TAG" + std::string(125, ' '))), "audio/mpeg"},
      {"wave-named.mp3", Encode(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, tone), "audio/wav"},
      {"opus.ogg", OpusHead(), ""},
      {"f.m4a", Joined(Bytes(std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16)), std::vector<uint8_t>(64, 0)), ""},
      {"notes.wav", Bytes("These are not the drums you are looking for.\n"), ""},
      {"tag-only.mp3", Joined(id3, std::vector<uint8_t>(8, 0)), ""},
      // Only the first bytes of a sound, then text.
      {"riff-then-key.wav", Joined(Bytes(std::string("RIFF\0\0\0\0WAVE", 12)), PrivateKey()), ""},
      {"rf64-then-key.wav", Joined(Bytes(std::string("RF64\xFF\xFF\xFF\xFFWAVE", 12)), PrivateKey()), ""},
      {"wave64-then-key.w64", Joined(Bytes(std::string("riff.\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\0\0", 16)), PrivateKey()), ""},
      {"aiff-then-key.aiff", Joined(Bytes(std::string("FORM\0\0\0\0AIFF", 12)), PrivateKey()), ""},
      {"aifc-then-key.aif", Joined(Bytes(std::string("FORM\0\0\0\0AIFC", 12)), PrivateKey()), ""},
      {"flac-then-key.flac", Joined(Bytes("fLaC"), PrivateKey()), ""},
      {"vorbis-then-key.ogg", Joined(VorbisPageHead(), PrivateKey()), ""},
      {"tag-then-key.mp3", Joined(id3, PrivateKey()), ""},
      {"frame-then-key.mp3", Joined(Bytes(std::string("\xFF\xFB\x90\x44", 4)), PrivateKey()), ""},
      // Whole frames decode to a sound whatever their bodies hold: the decoder, not the content, decides.
      {"frames-of-key.mp3", Joined(Joined(FrameOf(PrivateKey()), FrameOf(PrivateKey())), FrameOf(PrivateKey())),
       "audio/mpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const std::filesystem::path file = test::WriteScratchFile(std::string("upload-rule-") + c.name, c.bytes);
    std::string error;
    const bool plays = LoadAudioFile(file.string(), error) != nullptr;
    const kelvara::Result<kelvara::UploadableSound> upload = OpenPlayableSound(file.string(), nullptr);
    EXPECT_EQ(plays, upload.ok()) << error;
    EXPECT_EQ(upload.ok() ? upload.value().contentType : std::string(), c.type);
    if (upload.ok()) {
      EXPECT_EQ(SentBytes(upload.value()), c.bytes);
    } else {
      // A refusal names the file and says why.
      EXPECT_NE(upload.error().message.find(c.name), std::string::npos) << upload.error().message;
    }
  }
}

// What follows a sound's container in its file (notes, a key, another file's bytes) is never sent: the
// container's own extent goes, and it still plays.
TEST(UploadRule, SendsTheContainerAndNothingPastIt) {
  const std::vector<float> tone = Sine(2, 4800, 44100);
  const std::vector<uint8_t> mp3 = Encode(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, tone);
  const std::pair<const char*, std::vector<uint8_t>> sounds[] = {
      {"wav", Encode(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, tone)},
      {"rf64", Encode(SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, 44100, tone)},
      {"w64", Encode(SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2, 44100, tone)},
      {"aiff", Encode(SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 44100, tone)},
      {"flac", Encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, tone)},
      {"ogg", Encode(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, tone)},
      {"mp3", mp3},
      {"mp3 with ID3v1", Joined(mp3, Bytes("TAG" + std::string(125, 'x')))},
  };
  std::vector<uint8_t> trailer = Bytes("\n\nSession notes. ");
  trailer.resize(620, 'n');
  for (const auto& [name, sound] : sounds) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(sound.empty());
    for (const std::vector<uint8_t>& after : {trailer, PrivateKey()}) {
      const std::filesystem::path file = test::WriteScratchFile(std::string("trailing-") + name, Joined(sound, after));
      const kelvara::Result<kelvara::UploadableSound> upload = OpenPlayableSound(file.string(), nullptr);
      ASSERT_TRUE(upload.ok()) << upload.error().message;
      EXPECT_EQ(SentBytes(upload.value()), sound);
    }
  }
}
}  // namespace
}  // namespace padloom
