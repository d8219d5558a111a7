/*
 * Drives the client's upload path against the in-process fake service: telling a sound by its
 * content and how many of its bytes to send, the announce, storage PUT, complete and polling
 * sequence, the polling back-off with its time-out and cancel, refusals of unusable files and
 * unusable announcements, a file changed after its check, and memory use on a large file. Test
 * files go under a folder named by the PADLOOM_TEST_ROOT environment variable, one subfolder per
 * test. Each test builds its own FakeService and an AccountClient bound to its address, then
 * checks what the service recorded.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "client/sha256.h"
#include "client/tests/account_client.h"
#include "client/tests/fake_service.h"
#include "client/text.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using fake::FakeService;
using fake::SoundId;
using fake::Reply;
using fake::UploadScript;
using nlohmann::json;

fs::path Folder(const std::string& name) {
  const fs::path folder = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "uploads" / name;
  fs::create_directories(folder);
  return folder;
}

// One second of a stereo tone in the given libsndfile format.
void WriteTone(const fs::path& path, int format) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  // The container comes from the caller; the sample encoding is always 16-bit PCM.
  info.format = format | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // Samples are interleaved; i / 2 is the frame number, so both channels of a frame get the same
  // value, and 2 * 44100 floats hold the 44100 frames written.
  std::vector<float> frames(2 * 44100);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = 0.5f * std::sin(static_cast<float>(i / 2) * 0.0627f);
  EXPECT_EQ(sf_writef_float(file, frames.data(), 44100), 44100);
  sf_close(file);
}

// Lower-cases the names into a set, so the result is sorted and free of repeats and compares
// regardless of case or order.
std::vector<std::string> LowerNames(const HeaderList& headers) {
  std::set<std::string> names;
  for (const auto& header : headers) names.insert(AsciiLowered(header.first));
  return {names.begin(), names.end()};
}

size_t CountStartingWith(const std::vector<fake::RecordedRequest>& requests, std::string_view prefix) {
  size_t count = 0;
  // rfind from position 0 can only match at the start, so this counts the paths beginning with the
  // prefix.
  for (const auto& request : requests) count += request.path.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

TEST(ContentTypeTest, ByTheLastExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/KICK.WAV", "audio/wav"},  {"b.aiff", "audio/aiff"},     {"b.Aif", "audio/aiff"},
      {"c.flac", "audio/flac"},      {"d.mp3", "audio/mpeg"},      {"e.ogg", "audio/ogg"},
      {"f.m4a", "audio/mp4"},        {"g.tar.wav", "audio/wav"},   {"h.wav.txt", "application/octet-stream"},
      {"notes.txt", "application/octet-stream"}, {"loop", "application/octet-stream"},
      {".wav", "application/octet-stream"},      {"/sounds.wav/", "application/octet-stream"},
  };
  // Only the last extension counts and case is ignored: g.tar.wav is a WAV and h.wav.txt is not,
  // while a name that is just .wav, or a path ending in a slash, has no extension and falls back
  // to application/octet-stream.
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentTypeForPath(path), type) << path;
}

// What a file holds decides whether it is a sound and which, and how much of it is; the name says
// nothing.
TEST(ContentTypeTest, SoundsAreKnownByTheirContent) {
  const fs::path folder = Folder("heads");
  // Three frames span 3 * 417 = 1251 bytes; id3v1 is 128 bytes, id3 12 and the empty APE tag 2 *
  // 32 = 64, which gives the extents below, e.g. 1251 + 128 = 1379 for the ID3v1 case.
  const std::string frame = std::string("\xFF\xFB\x90\x44", 4) + std::string(413, '\0');  // 417 bytes
  const std::string mpeg2 = std::string("\xFF\xF3\x48\xC4", 4) + std::string(140, '\0');  // 144 bytes
  const std::string id3v1 = "TAG" + std::string(125, ' ');
  const std::string id3 = std::string("ID3\x04\0\0\0\0\0\x02xy", 12);
  const std::string text = "\nnotes: call the studio before Friday\n";
  // An APEv2 tag of no items: its header, then its footer.
  const std::string apeSizes = std::string("\xD0\x07\0\0\x20\0\0\0\0\0\0\0", 12);
  const std::string ape = "APETAGEX" + apeSizes + std::string("\0\0\0\xA0", 4) + std::string(8, '\0') + "APETAGEX" +
                          apeSizes + std::string("\0\0\0\x80", 4) + std::string(8, '\0');
  const std::string riffBody = "WAVEfmt " + std::string(20, '\0') + "data" + std::string("\x04\0\0\0", 4) + "abcd";
  // riffBody is 8 + 20 + 4 + 4 + 4 = 40 bytes, and that length goes into the low byte of the size
  // field, so riff is 48 bytes and the text behind it is not sent.
  const std::string riff = "RIFF" + std::string(1, static_cast<char>(riffBody.size())) + std::string(3, '\0') + riffBody;
  struct Case {
    std::string bytes;
    const char* type;
    size_t extent;  // 0: the whole file
  };
  // In the AIFF and Ogg cases the extent is every byte before the trailing text: 4 + 4 + 8 + 4 + 8
  // = 28 and 6 + 20 + 9 + 23 = 58.
  const Case cases[] = {
      {frame + frame.substr(0, 100), "audio/mpeg", 0},  // the second cut by the end
      {mpeg2 + mpeg2, "audio/mpeg", 0},
      {frame, "", 0},  // a lone frame plays nothing
      {frame + frame + frame + text, "audio/mpeg", 3 * frame.size()},
      {frame + frame + frame + id3v1 + text, "audio/mpeg", 3 * frame.size() + id3v1.size()},
      {frame + frame + frame + ape + id3v1 + text, "audio/mpeg", 3 * frame.size() + ape.size() + id3v1.size()},
      // Two files joined: the second one's tag and frames play on.
      {frame + frame + frame + id3 + frame + frame + text, "audio/mpeg", 5 * frame.size() + id3.size()},
      // Damage between frames is passed over as the decoder passes it.
      {frame + frame + frame + "junk" + frame + frame + text, "audio/mpeg", 5 * frame.size() + 4},
      {riff + text, "audio/wav", riff.size()},
      // A data chunk that runs past the stated form keeps all of its audio.
      {"RIFF" + std::string("\x10\0\0\0", 4) + riffBody + text, "audio/wav", riff.size()},
      {"RIFF" + std::string(4, '\0') + riffBody + text, "audio/wav", 0},  // a size left unknown
      {"FORM" + std::string("\0\0\0\x14", 4) + "AIFFSSND" + std::string("\0\0\0\x08", 4) + std::string(8, '\0') + text,
       "audio/aiff", 28},
      {frame + "trailing bytes", "", 0},                               // one frame, then no audio
      {frame + frame.substr(0, 1) + "\xF3" + frame.substr(2), "", 0},  // the stream changes on the way
      {std::string("ID3\x04\0\0\0\0\0\x02xy", 12) + frame + frame, "audio/mpeg", 0},
      {std::string("ID3\x04\0\0\0\0\x7F\x7F", 10) + frame, "", 0},  // a tag longer than the file
      {std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16) + std::string(48, '\0'), "", 0},
      {std::string("\xFF\xFEH\0i\0", 6), "", 0},  // UTF-16 text
      {std::string("RIFX\0\0\0\x24WAVEfmt ", 16), "audio/wav", 0},
      {std::string("RIFF\0\0\0\x24" "AVI LIST", 16), "", 0},
      {std::string("OggS\0\x02", 6) + std::string(20, '\0') + "\x01\x1E\x01vorbis" + std::string(23, '\0') + text,
       "audio/ogg", 58},
      {std::string("OggS\0\x02", 6) + std::string(20, '\0') + "\x01\x13OpusHead" + std::string(11, '\0'), "", 0},
      {std::string("\0\0\0\x20" "ftypisom", 12) + std::string(52, '\0'), "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const fs::path file = folder / ("sound" + std::to_string(n++));
    // Each case gets its own file named by its index, the same index SCOPED_TRACE reports, so a
    // failure points at its row.
    std::ofstream(file, std::ios::binary) << c.bytes;
    const Result<UploadableSound> found = OpenUploadableSound(file, nullptr);
    EXPECT_EQ(found.ok() ? found.value().contentType : std::string(), c.type);
    if (!found.ok()) continue;
    // The reported size and SHA-256 must match only the bytes the case expects to be sent, which
    // are fewer than the file whenever the extent is not 0.
    const std::string sent = c.bytes.substr(0, c.extent == 0 ? c.bytes.size() : c.extent);
    EXPECT_EQ(found.value().size, static_cast<int64_t>(sent.size()));
    Sha256 hash;
    hash.Update(sent.data(), sent.size());
    EXPECT_EQ(found.value().sha256, hash.Hex());
  }
}

TEST(UploadTest, GeneratedSoundsGoEndToEnd) {
  struct Case {
    const char* name;
    int format;
    const char* type;
  };
  // A ".wave" name is known by its content; a symbolic link is followed to its sound.
  for (const Case& c : {Case{"Kick 01.wav", SF_FORMAT_WAV, "audio/wav"}, Case{"Break.FLAC", SF_FORMAT_FLAC, "audio/flac"},
                        Case{"Tom.wave", SF_FORMAT_WAV, "audio/wav"}, Case{"Linked.wav", SF_FORMAT_WAV, "audio/wav"}}) {
    SCOPED_TRACE(c.name);
    fs::path file = Folder("end-to-end") / c.name;
    WriteTone(file, c.format);
    if (std::string_view(c.name) == "Linked.wav") {
      const fs::path link = Folder("end-to-end-link") / c.name;
      // Any link left by an earlier run is removed first, because create_symlink fails when the
      // link's name already exists.
      fs::remove(link);
      fs::create_symlink(file, link);
      file = link;
    }
    const auto size = static_cast<int64_t>(fs::file_size(file));
    FakeService service;
    service.AcceptToken("good");
    service.ScriptUploadProcessing({2, ""});
    service.ExpectStorageSha256(HashFile(file).value());
    AccountClient client(service.base());

    const Result<Upload> upload = client->UploadSound(file, true, nullptr, 120);
    ASSERT_TRUE(upload.ok()) << upload.error().ToString();
    EXPECT_EQ(upload.value().id, "up_1");
    EXPECT_EQ(upload.value().status, "ready");
    EXPECT_EQ(upload.value().assetId, "ast_00000000000000000000000UP1");
    EXPECT_EQ(upload.value().usedBytes, size);
    EXPECT_EQ(upload.value().quotaBytes, int64_t{1} << 30);

    const std::vector<fake::FakeUpload> stored = service.Uploads();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].storedBytes, size);
    EXPECT_EQ(stored[0].storedSha256, HashFile(file).value());
    // The announcement names the file as written in the case and carries the type found from its
    // content, with its size and hash.
    EXPECT_EQ(stored[0].announcement,
              (json{{"filename", c.name},
                    {"content_type", c.type},
                    {"size_bytes", size},
                    {"sha256", HashFile(file).value()},
                    {"rights", true}}));
    // Exactly the service's headers and the framing; no token, no API headers of the library.
    EXPECT_EQ(LowerNames(stored[0].storageHeaders),
              (std::vector<std::string>{"content-length", "content-type", "host", "user-agent", "x-kelvara-upload"}));
    // The set of names hides repeats, so each User-Agent value is checked on its own.
    for (const auto& [name, value] : stored[0].storageHeaders) {
      if (EqualsIgnoringAsciiCase(name, "user-agent")) {
        EXPECT_EQ(value, "kelvara-client");
      }
    }

    const auto requests = service.Requests();
    std::vector<std::string> sequence;
    for (const auto& request : requests) sequence.push_back(request.method + " " + request.path);
    // Announce, storage PUT and complete come first, then three polls with waits of 500 and 1000
    // ms between them.
    EXPECT_EQ(sequence, (std::vector<std::string>{"POST /v1/kits/uploads", "PUT /storage/up_1",
                                                  "POST /v1/kits/uploads/up_1/complete", "GET /v1/kits/uploads/up_1",
                                                  "GET /v1/kits/uploads/up_1", "GET /v1/kits/uploads/up_1"}));
    const std::string announceKey = requests[0].Header("Idempotency-Key");
    // Idempotency keys are 36 characters; the complete call gets a fresh one and an empty JSON
    // object as its body, and polls carry none.
    EXPECT_EQ(announceKey.size(), 36u);
    EXPECT_EQ(requests[2].Header("Idempotency-Key").size(), 36u);
    EXPECT_NE(requests[2].Header("Idempotency-Key"), announceKey);
    EXPECT_EQ(json::parse(requests[2].body), json::object());
    EXPECT_FALSE(requests[3].Has("Idempotency-Key"));
    EXPECT_EQ(client.Waits(), (std::vector<int32_t>{500, 1000}));
  }
}

TEST(UploadTest, PollingOutcomes) {
  const fs::path file = Folder("polling") / "hat.wav";
  WriteTone(file, SF_FORMAT_WAV);
  struct Case {
    const char* name;
    UploadScript script;
    int32_t timeoutSeconds;
    int cancelAtWait;  // 0: never
    ErrorKind kind;
    const char* code;
    const char* message;
    std::vector<int32_t> waits;
  };
  // An empty code marks a success. Waits run 500, 1000, 2000, then 3000 ms; a time-out of 3
  // seconds ends after 500 + 1000 + 2000 ms, and a time-out of 0 acts as one second, ending after
  // 500 + 1000.
  const Case cases[] = {
      {"long processing", {6, ""}, 120, 0, ErrorKind::Network, "", "", {500, 1000, 2000, 3000, 3000, 3000}},
      {"failed", {1, "the file is not audio"}, 120, 0, ErrorKind::Api, "upload_failed", "the file is not audio",
       {500}},
      {"time-out of 0 is one second", {100, ""}, 0, 0, ErrorKind::Api, "upload_pending",
       "the upload is still being processed", {500, 1000}},
      {"time-out", {100, ""}, 3, 0, ErrorKind::Api, "upload_pending", "the upload is still being processed",
       {500, 1000, 2000}},
      {"cancelled", {100, ""}, 120, 2, ErrorKind::Cancelled, "cancelled", "cancelled", {500, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.AcceptToken("good");
    service.ScriptUploadProcessing(c.script);
    AccountClient client(service.base());
    std::atomic<bool> cancel{false};
    // The flag is set when the recorded count of waits equals cancelAtWait, so 2 cancels after the
    // second wait; since 0 never cancels, the count already includes the current wait when this
    // runs.
    client.OnWait([&] {
      if (static_cast<int>(client.Waits().size()) == c.cancelAtWait) cancel = true;
    });

    const Result<Upload> upload = client->UploadSound(file, true, &cancel, c.timeoutSeconds);
    EXPECT_EQ(client.Waits(), c.waits);
    const size_t polls = service.RequestsTo("/v1/kits/uploads/up_1").size();
    // A success polls once more than it waits, e.g. 6 waits and 7 polls for long processing.
    if (c.code[0] == '\0') {
      ASSERT_TRUE(upload.ok()) << upload.error().ToString();
      EXPECT_EQ(polls, c.waits.size() + 1);
      continue;
    }
    ASSERT_FALSE(upload.ok());
    EXPECT_EQ(upload.error().kind, c.kind);
    EXPECT_EQ(upload.error().code, c.code);
    EXPECT_EQ(upload.error().message, c.message);
    // Nothing more is asked after the wait that was cancelled.
    EXPECT_EQ(polls, c.kind == ErrorKind::Cancelled ? c.waits.size() : c.waits.size() + 1);
    if (std::string(c.code) == "upload_pending") {
      EXPECT_EQ(upload.error().details, (json{{"upload_id", "up_1"}}));
    }
  }
}

TEST(UploadTest, PolledRecordsAreReadAsThePartSays) {
  const fs::path file = Folder("records") / "snare.wav";
  WriteTone(file, SF_FORMAT_WAV);
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());
  // "ready" without a sound is still processing; a sound without a status is ready; zero counts are
  // taken from the announcement's answer.
  service.Enqueue("GET", "/v1/kits/uploads/up_1",
                  Reply::Json(200, {{"id", "up_1"}, {"status", "ready"}, {"used_bytes", 5}, {"quota_bytes", 9}}));
  service.Enqueue("GET", "/v1/kits/uploads/up_1",
                  Reply::Json(200, {{"asset_id", SoundId("new")}, {"used_bytes", 0}, {"quota_bytes", 0}}));
  const Result<Upload> upload = client->UploadSound(file, true, nullptr, 120);
  ASSERT_TRUE(upload.ok()) << upload.error().ToString();
  EXPECT_EQ(upload.value().id, "up_1");
  EXPECT_EQ(upload.value().assetId, SoundId("new"));
  EXPECT_EQ(upload.value().quotaBytes, int64_t{1} << 30);
  EXPECT_EQ(client.Waits(), (std::vector<int32_t>{500}));

  // The id with a slash is refused before any request, so the poll count for up_1 stays at the two
  // the upload made.
  EXPECT_EQ(client->GetUpload("up/1").error().message, "not an upload id: up/1");
  EXPECT_EQ(service.RequestsTo("/v1/kits/uploads/up_1").size(), 2u);
}

TEST(UploadTest, RefusedFilesSendNothing) {
  const fs::path folder = Folder("refused");
  const fs::path tone = folder / "tone.wav";
  WriteTone(tone, SF_FORMAT_WAV);
  // Each path below gives one refusal: a pipe, a folder, an empty file, text with and without a
  // sound's name, a lone RIFF header, UTF-16 text, and links to the text file and to the pipe.
  ASSERT_EQ(mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
  fs::create_directories(folder / "folder.wav");
  fs::create_symlink(tone, folder / "link.wav");
  std::ofstream(folder / "empty.wav").close();
  std::ofstream(folder / "notes.txt") << "not a sound";
  // UTF-16 text: its byte order mark looks like the start of an MPEG frame.
  std::ofstream(folder / "utf16.mp3", std::ios::binary) << std::string("\xFF\xFEH\0i\0", 6);
  std::ofstream(folder / "fake.wav") << "a text file with a sound's name";
  std::ofstream(folder / "loop") << "RIFF";
  fs::create_symlink(folder / "fake.wav", folder / "fake link.wav");
  fs::create_symlink(folder / "pipe.wav", folder / "pipe link.wav");
  {
    // Sparse: one byte over the limit without the disk space.
    std::ofstream(folder / "huge.wav").close();
    // (512 << 20) + 1 is 536870913 bytes, one past 512 MiB; resize_file extends the file without
    // writing its data.
    fs::resize_file(folder / "huge.wav", (uint64_t{512} << 20) + 1);
  }
  struct Case {
    fs::path file;
    bool rights;
    ErrorKind kind;
    const char* code;
    std::string message;
  };
  // The missing rights come first with a valid sound, so that refusal does not depend on the file.
  // Paths that cannot be read as regular files are Io errors naming the full path; refusals of the
  // content are InvalidArgument naming only the file name.
  const Case cases[] = {
      {tone, false, ErrorKind::InvalidArgument, "rights_required",
       "the user has to confirm they made the sound or may share it"},
      {folder / "pipe.wav", true, ErrorKind::Io, "io", "cannot read " + (folder / "pipe.wav").string() + ": not a regular file"},
      {folder / "folder.wav", true, ErrorKind::Io, "io",
       "cannot read " + (folder / "folder.wav").string() + ": not a regular file"},
      {folder / "pipe link.wav", true, ErrorKind::Io, "io",
       "cannot read " + (folder / "pipe link.wav").string() + ": not a regular file"},
      {folder / "missing.wav", true, ErrorKind::Io, "io", "cannot read " + (folder / "missing.wav").string()},
      {folder / "huge.wav", true, ErrorKind::InvalidArgument, "file_too_large", "huge.wav is larger than 512 MiB"},
      {folder / "empty.wav", true, ErrorKind::InvalidArgument, "invalid_argument", "empty.wav is empty"},
      {folder / "notes.txt", true, ErrorKind::InvalidArgument, "unsupported_file", "notes.txt is not a sound file"},
      {folder / "fake.wav", true, ErrorKind::InvalidArgument, "unsupported_file", "fake.wav is not a sound file"},
      {folder / "fake link.wav", true, ErrorKind::InvalidArgument, "unsupported_file",
       "fake link.wav is not a sound file"},
      {folder / "loop", true, ErrorKind::InvalidArgument, "unsupported_file", "loop is not a sound file"},
      {folder / "utf16.mp3", true, ErrorKind::InvalidArgument, "unsupported_file", "utf16.mp3 is not a sound file"},
      // A real sound named from the current folder: the player would not open it, so it is not sent.
      {fs::relative(tone), true, ErrorKind::InvalidArgument, "unsupported_file",
       fs::path(tone).filename().string() + " is not named by a full path"},
      // A kit may name "key\0.wav": the system calls would open "key".
      {fs::path((folder / "notes.txt").string() + std::string(1, '\0') + ".wav"), true, ErrorKind::InvalidArgument,
       "unsupported_file", "notes.txt\\x00.wav holds a control character"},
  };
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const Result<Upload> upload = client->UploadSound(c.file, c.rights, nullptr, 120);
    ASSERT_FALSE(upload.ok());
    EXPECT_EQ(upload.error().kind, c.kind);
    EXPECT_EQ(upload.error().code, c.code);
    EXPECT_EQ(upload.error().message, c.message);
  }
  // One service served every case, so this single check covers them all: not even an announcement
  // went out.
  EXPECT_TRUE(service.Requests().empty());
}

TEST(UploadTest, UnusableAnnouncementsAndStorageRefusalsStopTheUpload) {
  const fs::path file = Folder("announcements") / "clap.wav";
  WriteTone(file, SF_FORMAT_WAV);
  const auto size = static_cast<int64_t>(fs::file_size(file));
  // merge_patch follows JSON merge patch: a null removes the key, so "no id" answers with no id at
  // all, and a headers object is merged into the empty default.
  const auto announcement = [](json patch) {
    json answer = {{"id", "up_9"}, {"status", "pending"}, {"put_url", "PUT_URL"}, {"headers", json::object()}};
    answer.merge_patch(patch);
    return answer;
  };
  struct Case {
    const char* name;
    json answer;
    const char* code;
    int status;
    // Cases that leave the message out get this one; for the 403 cases the HTTP message is checked
    // instead.
    const char* message = "the server asked for an unusable upload header";
  };
  constexpr const char* kNowhere = "the server did not say where to upload the file";
  const Case cases[] = {
      {"id not in id form", announcement({{"id", "up/../9"}}), "bad_response", 0, kNowhere},
      {"no id", announcement({{"id", nullptr}}), "bad_response", 0, kNowhere},
      {"no address", announcement({{"put_url", ""}}), "bad_response", 0, kNowhere},
      {"line break in a value", announcement({{"headers", {{"x-meta", "a\r\nAuthorization: Bearer x"}}}}),
       "bad_response", 0},
      {"token asked for", announcement({{"headers", {{"Authorization", "Bearer stolen"}}}}), "bad_response", 0},
      {"framing asked for", announcement({{"headers", {{"Transfer-Encoding", "chunked"}}}}), "bad_response", 0},
      {"connection asked for", announcement({{"headers", {{"Connection", "close"}}}}), "bad_response", 0},
      {"name with a blank", announcement({{"headers", {{"x meta", "1"}}}}), "bad_response", 0},
      {"wrong length", announcement({{"headers", {{"Content-Length", "1"}}}}), "bad_response", 0},
      // Not a string: skipped; what is left goes out, and the unsigned address is refused by storage.
      {"no headers", announcement({{"headers", {{"x-count", 3}}}}), "upload_failed", 403},
      {"right length", announcement({{"headers", {{"Content-Length", std::to_string(size)}}}}), "upload_failed",
       403},
  };
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer.dump();
    const size_t marker = answer.find("PUT_URL");
    // The seven-character placeholder is replaced in the dumped text by a storage address on the
    // fake service carrying sig=no.
    if (marker != std::string::npos) answer.replace(marker, 7, service.base() + "/storage/up_9?sig=no");
    Reply reply;
    reply.body = answer;
    service.Enqueue("POST", "/v1/kits/uploads", reply);
    // The count is taken before each case so only that case's requests are checked, since every
    // case shares the service.
    const size_t before = service.Requests().size();

    const Result<Upload> upload = client->UploadSound(file, true, nullptr, 120);
    ASSERT_FALSE(upload.ok());
    EXPECT_EQ(upload.error().code, c.code);
    EXPECT_EQ(upload.error().httpStatus, c.status);
    EXPECT_EQ(upload.error().message, c.status == 0 ? c.message : "HTTP 403 uploading the file");
    const auto sent = service.Requests();
    const std::vector<fake::RecordedRequest> after(sent.begin() + static_cast<long>(before), sent.end());
    // A refused announcement sends nothing to storage, a storage refusal sends exactly one PUT,
    // and neither goes on to complete or to poll.
    EXPECT_EQ(CountStartingWith(after, "/storage/"), c.status == 0 ? 0u : 1u);
    EXPECT_EQ(CountStartingWith(after, "/v1/kits/uploads/"), 0u);
    if (c.status == 0) {
      EXPECT_EQ(upload.error().kind, ErrorKind::Parse);

    } else {
      // The storage request carries neither the API token nor the header whose value was not a
      // string.
      EXPECT_FALSE(after.back().Has("Authorization"));
      EXPECT_FALSE(after.back().Has("x-count"));
    }
  }

  // Storage that finds other bytes than it expects refuses them, and nothing is confirmed.
  service.ExpectStorageSha256(std::string(64, '0'));
  const Result<Upload> refused = client->UploadSound(file, true, nullptr, 120);
  EXPECT_EQ(refused.error().code, "upload_failed");
  EXPECT_EQ(refused.error().message, "HTTP 400 uploading the file");
  EXPECT_TRUE(service.RequestsTo("/v1/kits/uploads/up_1/complete").empty());

  // A cancel flag that is set ends the announcement too: nothing goes out.
  service.ExpectStorageSha256("");
  std::atomic<bool> cancel{true};
  const size_t before = service.Requests().size();
  EXPECT_EQ(client->UploadSound(file, true, &cancel, 120).error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(service.Requests().size(), before);
}

// A file rewritten in place between its check and its upload: the bytes that go out no longer hash as
// announced, the transfer ends, and nothing is confirmed.
TEST(UploadTest, FileRewrittenAfterItsCheckIsNotConfirmed) {
  const fs::path file = Folder("rewritten") / "take.wav";
  WriteTone(file, SF_FORMAT_WAV);
  FakeService service;
  service.AcceptToken("good");
  AccountClient client(service.base());
  // The sound is opened and checked first, and that same opened value is uploaded later, so the
  // check and the upload see different bytes.
  const Result<UploadableSound> sound = OpenUploadableSound(file, nullptr);
  ASSERT_TRUE(sound.ok()) << sound.error().ToString();
  {
    // Only the last four bytes are overwritten in place, so the size is unchanged and only the
    // content hash can show the change; the stream closes at the end of the block, before the
    // upload reads the file.
    std::fstream rewrite(file, std::ios::in | std::ios::out | std::ios::binary);
    rewrite.seekp(-4, std::ios::end);
    rewrite << "edit";
  }
  const Result<Upload> upload = client->UploadSound(sound.value(), true, nullptr, 120);
  ASSERT_FALSE(upload.ok());
  EXPECT_EQ(upload.error().code, "changed");
  EXPECT_EQ(upload.error().message, "take.wav changed while it was uploaded");
  EXPECT_TRUE(service.RequestsTo("/v1/kits/uploads/up_1/complete").empty());
}

// Returns the kB figure of a /proc/self/status field such as VmRSS: by parsing the text after the
// field name with atoll, which skips the blanks and stops at the unit; -1 if no line starts with
// the field.
int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

TEST(UploadTest, LargeFileStreamsWithFlatMemory) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every buffer makes the resident size say nothing of ours";
#endif
  const fs::path file = Folder("large") / "long take.wav";
  // 160 MiB is 167772160 bytes; the file is sparse, holding only a RIFF header whose size is left
  // unknown, so the whole file is sent.
  constexpr int64_t kSize = int64_t{160} << 20;
  {
    std::ofstream out(file, std::ios::binary);
    out << "RIFF" << std::string(4, '\0') << "WAVE";
  }
  fs::resize_file(file, static_cast<uint64_t>(kSize));
  FakeService service;
  service.AcceptToken("good");
  service.ScriptUploadProcessing({0, ""});
  AccountClient client(service.base());

  // The high-water mark restarts from the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The resident size is read right before the upload and the peak right after it.
  const int64_t before = StatusKiB("VmRSS:");
  const Result<Upload> upload = client->UploadSound(file, true, nullptr, 120);
  const int64_t peak = StatusKiB("VmHWM:");
  ASSERT_TRUE(upload.ok()) << upload.error().ToString();
  ASSERT_EQ(service.Uploads().at(0).storedBytes, kSize);
  EXPECT_EQ(service.Uploads().at(0).storedSha256, HashFile(file).value());
  // (kSize >> 10) / 8 is 163840 / 8 = 20480 KiB, so the peak may rise less than 20 MiB, an eighth
  // of the file, above the resident size before the upload.
  EXPECT_LT(peak - before, (kSize >> 10) / 8) << "peak " << peak << " KiB, before " << before << " KiB";
}

}  // namespace
}  // namespace kelvara
