/*
 * Acts as an in-process fake of the catalogue's HTTP service for tests. ReadCatalogue parses a
 * JSON file, generates deterministic WAV bodies for the audio files each record lists, and writes
 * sizes, durations and media addresses back into the records. LoadCatalogue shares one parsed copy
 * per path. FakeCatalogue copies assets and acquisitions so AddAsset and Acquire can change them
 * under mutex_, while packs, terms and files stay in the shared data. Route dispatches each
 * request to search, lookup, acquisition, download or media handlers, and every record passes
 * through Served on its way out. A download needs Acquire, which requires authorisation and
 * accepted terms, then RequestDownload, which signs per-file addresses with an expiry that
 * ServeSignedFile checks.
 */
#include "client/tests/fake_catalogue.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "client/json_access.h"
#include "client/sha256.h"
#include "client/text.h"

#ifndef KELVARA_FAKE_CATALOGUE
#error "KELVARA_FAKE_CATALOGUE names the catalogue file"
#endif

namespace kelvara::fake {
namespace {

using nlohmann::json;

// Every generated sound is mono 16-bit at this rate, and durations and WAV header fields are
// derived from it.
constexpr int kSampleRate = 44100;
constexpr double kPi = 3.14159265358979323846;
// This page size applies when a search gives no numeric limit. Any limit, including this one, is
// clamped to 1..100.
constexpr int32_t kDefaultLimit = 30;
// Mixed into each download signature. RequestDownload and ServeSignedFile must hash the same key,
// file id and expiry text for a link to verify.
constexpr char kSigningKey[] = "kelvara-fake-signing-key";
// Stored records carry this placeholder in their addresses. Served replaces it with the live base
// address on every request, so one catalogue works on any port.
constexpr char kBasePlaceholder[] = "{base}";

// Builds the error body shared by all refusals. Any status other than 404, 401 or 400 gets the
// title Forbidden, and the request id is derived from the code; for example, not_found gives
// req_not_found.
json ProblemBody(int status, const std::string& code, const std::string& detail) {
  return {{"type", "https://kelvara.example/problems#" + code},
          {"title", status == 404 ? "Not Found" : status == 401 ? "Unauthorized" : status == 400 ? "Bad Request" : "Forbidden"},
          {"detail", detail},
          {"request_id", "req_" + code}};
}

Reply Refusal(int status, const std::string& code, const std::string& detail) {
  return Reply::Json(status, ProblemBody(status, code, detail));
}

Reply Unauthorised() { return Refusal(401, "unauthorized", "a valid access token is required"); }

// Returns wall-clock Unix seconds, used for grant times, link expiry and the expiry check.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lowered(std::string text) { return AsciiLowered(text); }

// Every "{base}" in the record's texts becomes the fake's address; the fake's own members go.
json Served(json record, const std::string& base) {
  // Only the top-level fake member is removed; nested members with that name are kept.
  if (record.is_object()) record.erase("fake");
  // Recurses through arrays and objects. Only string values are rewritten, never object keys.
  const std::function<void(json&)> substitute = [&](json& value) {
    if (value.is_string()) {
      std::string& text = value.get_ref<std::string&>();
      // After each replacement the search resumes past the inserted base, so a base that itself
      // contains the placeholder is not expanded again. For example, "{base}/a{base}" with base
      // "B" becomes "B/aB".
      for (size_t at = text.find(kBasePlaceholder); at != std::string::npos; at = text.find(kBasePlaceholder, at)) {
        text.replace(at, sizeof kBasePlaceholder - 1, base);
        at += base.size();
      }
    } else if (value.is_structured()) {
      for (json& element : value) substitute(element);
    }
  };
  substitute(record);
  return record;
}

const json& FakeMembers(const json& record) { return ObjectOrEmpty(record, "fake"); }

// Reads a boolean from the record's fake member. A missing or non-boolean value yields fallback.
bool FakeFlag(const json& record, const char* name, bool fallback) {
  const json* flag = FindMember(FakeMembers(record), name);
  return flag != nullptr && flag->is_boolean() ? flag->get<bool>() : fallback;
}

// --- Generated audio ---

struct Noise {
  // Holds the generator state; the same seed always renders the same samples, so file bodies and
  // their hashes stay stable between runs.
  uint32_t state;
  double Next() {
    // Advances the state with a linear congruential step that wraps modulo 2^32.
    state = state * 1664525u + 1013904223u;
    // Keeps the top 24 bits: state>>8 divided by 2^23 spans 0..2, and subtracting 1 maps it onto
    // roughly -1..1.
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
  }
};

// Mixes one decaying voice into out from start, adding to whatever is already there. Samples that
// would fall past the end of out are dropped, so a voice near the end is cut short. For example,
// 60 ms gives 2646 samples.
void AddVoice(std::vector<float>& out, size_t start, const std::string& voice, double hz, double ms, Noise& noise) {
  const auto length = static_cast<size_t>(ms * kSampleRate / 1000.0);
  double phase = 0.0;
  double previous = 0.0;
  for (size_t i = 0; i < length && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    // Decays exponentially to e^-5 at ms, times a linear attack that reaches full level after 0.5
    // ms, where t*2000 hits 1.
    const double envelope = std::exp(-5.0 * t * 1000.0 / ms) * std::min(1.0, t * 2000.0);
    double sample = 0.0;
    if (voice == "kick") {
      // The pitch starts near three times hz and falls toward hz as exp(-40t) dies away; for
      // example, 55 Hz starts near 165 Hz.
      phase += 2.0 * kPi * hz * (1.0 + 2.0 * std::exp(-t * 40.0)) / kSampleRate;
      sample = std::sin(phase);
    } else if (voice == "snare") {
      phase += 2.0 * kPi * hz / kSampleRate;
      sample = 0.5 * std::sin(phase) + 0.5 * noise.Next();
    } else if (voice == "hat") {
      const double white = noise.Next();
      // A first difference of successive noise values removes the low frequencies, leaving the
      // highs.
      sample = 0.7 * (white - previous);  // a first difference leaves the highs
      previous = white;
    } else if (voice == "clap") {
      // The noise plays at full level in the first 6 ms of each 12 ms window and throughout after
      // 36 ms. The gaps in between play at 0.2.
      const double burst = std::fmod(t, 0.012) < 0.006 || t > 0.036 ? 1.0 : 0.2;
      sample = burst * noise.Next();
    } else {
      // Any other voice name, including tone, gives a sine plus a quieter second harmonic.
      phase += 2.0 * kPi * hz / kSampleRate;
      sample = 0.8 * std::sin(phase) + 0.2 * std::sin(2.0 * phase);
    }
    // The 0.8 factor leaves headroom, but overlapping voices can still sum past 1.0, which
    // GeneratedWav clamps.
    out[start + i] += static_cast<float>(0.8 * envelope * sample);
  }
}

// A recipe is either one voice lasting ms, or, for loop and hatloop, a one-bar pattern of sixteen
// sixteenth-note steps. Every voice shares one Noise, so each draw depends on the order of the
// draws before it.
std::vector<float> Render(const json& recipe, uint32_t seed) {
  const std::string voice = GetString(recipe, "voice", "tone");
  // hz and ms are read as integers and clamped, so out-of-range recipes still render.
  const double hz = std::clamp(static_cast<double>(GetInt64(recipe, "hz", 220)), 20.0, 8000.0);
  const double ms = std::clamp(static_cast<double>(GetInt64(recipe, "ms", 300)), 10.0, 4000.0);
  Noise noise{seed};
  if (voice != "loop" && voice != "hatloop") {
    std::vector<float> out(static_cast<size_t>(ms * kSampleRate / 1000.0), 0.0f);
    AddVoice(out, 0, voice, hz, ms, noise);
    return out;
  }
  const json* bpmMember = FindMember(recipe, "bpm");
  // bpm is read as a double, unlike hz and ms. It defaults to 120 and is clamped to 40..240.
  const double bpm = std::clamp(bpmMember != nullptr && bpmMember->is_number() ? bpmMember->get<double>() : 120.0, 40.0, 240.0);
  // At 120 bpm a sixteenth lasts 0.125 s, so the bar is 2 s long, or 88200 samples.
  const double sixteenth = 60.0 / bpm / 4.0;
  std::vector<float> out(static_cast<size_t>(16 * sixteenth * kSampleRate), 0.0f);
  for (int step = 0; step < 16; ++step) {
    const auto at = static_cast<size_t>(step * sixteenth * kSampleRate);
    if (voice == "hatloop") {
      // Every step gets a hat. Steps 2, 6, 10 and 14 ring for 160 ms instead of 60.
      AddVoice(out, at, "hat", 0, step % 4 == 2 ? 160 : 60, noise);
      continue;
    }
    // Kicks fall on steps 0 and 10, snares on 4 and 12, and hats on every even step.
    if (step == 0 || step == 10) AddVoice(out, at, "kick", 55, 400, noise);
    if (step == 4 || step == 12) AddVoice(out, at, "snare", 190, 250, noise);
    if (step % 2 == 0) AddVoice(out, at, "hat", 0, 60, noise);
  }
  return out;
}

void AppendLittleEndian(std::string& out, uint32_t value, int bytes) {
  // Writes the low byte first, as the WAV format requires.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// --- Loading ---

uint32_t SeedOf(const std::string& text) {
  // Hashes the path by XORing in each byte and then multiplying. Each file gets its own noise, and
  // the same path always yields the same audio.
  uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

std::string HexSha256(const std::string& body) {
  Sha256 hash;
  hash.Update(body.data(), body.size());
  return hash.Hex();
}

// The files a record lists, made once; the record learns its sizes, duration and media addresses.
void LoadFiles(json& record, const std::string& ownerId, bool isAsset, CatalogueData& data) {
  const json* files = FindMember(FakeMembers(record), "files");
  if (files == nullptr || !files->is_array()) return;
  int64_t totalBytes = 0;
  std::string firstAudio;
  for (const json& entry : *files) {
    ServedFile file;
    // Ids number an owner's files from zero in list order; for example, the second file of pack p1
    // is p1-1.
    file.id = ownerId + "-" + std::to_string(data.filesOf[ownerId].size());
    file.ownerId = ownerId;
    file.assetId = isAsset ? ownerId : "";
    file.path = GetString(entry, "path", "");
    file.role = GetString(entry, "role", "");
    // Attribution comes from the owning record, not from the file entry.
    file.attribution = GetString(record, "attribution", "");
    // An entry with an audio object gets a WAV seeded by its path. Any other entry serves its text
    // member, or an empty body, as plain text.
    if (const json* audio = FindMember(entry, "audio"); audio != nullptr && audio->is_object()) {
      file.body = GeneratedWav(*audio, SeedOf(file.path));
      file.contentType = "audio/wav";
      // Only the first audio file drives the asset's duration and media addresses.
      if (firstAudio.empty()) firstAudio = file.id;
    } else {
      file.body = GetString(entry, "text", "");
      file.contentType = "text/plain";
    }
    file.sha256 = HexSha256(file.body);
    totalBytes += static_cast<int64_t>(file.body.size());
    data.filesOf[ownerId].push_back(file.id);
    data.files[file.id] = std::move(file);
  }
  // Packs only register their files. The size, duration and media members are written to assets
  // alone.
  if (!isAsset) return;
  record["download_size_bytes"] = totalBytes;
  if (firstAudio.empty()) return;
  const ServedFile& audio = data.files[firstAudio];
  // Subtracts the 44-byte header that GeneratedWav writes and halves the rest for 16-bit mono. For
  // example, a 300 ms tone has 13230 frames, which gives a duration_ms of 300.
  const int64_t frames = static_cast<int64_t>(audio.body.size() - 44) / 2;
  if (record.contains("sample") && record["sample"].is_object()) record["sample"]["duration_ms"] = frames * 1000 / kSampleRate;
  // The preview address ends at ServeMedia, which answers with the same WAV bytes as the audio
  // address.
  record["previews"] = {{"mp3", std::string(kBasePlaceholder) + "/media/" + ownerId + "/preview"}};
  // web_audio is written unless the fake flag web_audio is false. Filter's web_audio=true search
  // relies on this member.
  if (FakeFlag(record, "web_audio", true)) {
    record["web_audio"] = {{"url", std::string(kBasePlaceholder) + "/media/" + ownerId + "/audio"},
                           {"format", "wav"},
                           {"size_bytes", audio.body.size()}};
  }
}

// Returns null when the file cannot be opened, is not JSON or is not an object. Missing lists
// become empty vectors, and taxonomy keeps its default when it is absent or not an array.
std::shared_ptr<const CatalogueData> ReadCatalogue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<json> document = ParseJsonQuietly(text.str());
  if (!document || !document->is_object()) return nullptr;
  auto data = std::make_shared<CatalogueData>();
  data->account = ObjectOrEmpty(*document, "account");
  data->terms = ObjectOrEmpty(*document, "terms");
  if (const json* taxonomy = FindMember(*document, "taxonomy"); taxonomy != nullptr && taxonomy->is_array()) {
    data->taxonomy = *taxonomy;
  }
  const auto list = [&document](const char* name) {
    const json* member = FindMember(*document, name);
    return member != nullptr && member->is_array() ? member->get<std::vector<json>>() : std::vector<json>();
  };
  data->packs = list("packs");
  data->assets = list("assets");
  data->acquisitions = list("acquisitions");
  // LoadFiles changes the copied records in place, adding members and generating files into the
  // same data.
  for (json& pack : data->packs) LoadFiles(pack, GetString(pack, "id", ""), false, *data);
  for (json& asset : data->assets) LoadFiles(asset, GetString(asset, "id", ""), true, *data);
  return data;
}

// --- Search ---

using Params = std::multimap<std::string, std::string>;

// Decodes the query part of the target with the httplib parser. A target without '?' yields no
// parameters, and repeated names are kept as separate entries.
Params QueryOf(const RecordedRequest& request) {
  httplib::Params params;
  const size_t question = request.target.find('?');
  if (question != std::string::npos) httplib::detail::parse_query_text(request.target.substr(question + 1), params);
  return Params(params.begin(), params.end());
}

// Returns one value for a name given more than once. An absent name reads as empty, which every
// filter treats as no constraint.
std::string Param(const Params& params, const std::string& name) {
  const auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

// A list value, decoded whole with the query: its items split at ",".
std::vector<std::string> ListParam(const Params& params, const std::string& name) {
  std::vector<std::string> items;
  const std::string value = Param(params, name);
  if (value.empty()) return items;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Empty items are skipped; for example, "a,,b," gives a and b.
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Returns 0 when the asset has no numeric sample.music.bpm. Callers treat 0 as having no tempo.
double BpmOf(const json& asset) {
  const json* bpm = FindMember(ObjectOrEmpty(ObjectOrEmpty(asset, "sample"), "music"), "bpm");
  return bpm != nullptr && bpm->is_number() ? bpm->get<double>() : 0.0;
}

// Locale-free: the tests run the fake inside a process that may use a decimal comma.
std::optional<double> ParseNumber(const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be a finite number. Trailing characters, an empty string, inf or nan all
  // give nullopt.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> NumberParam(const Params& params, const std::string& name) {
  return ParseNumber(Param(params, name));
}

// An empty wanted list matches everything. Otherwise one shared item is enough; for example,
// genre=house,techno matches an asset tagged techno.
bool AnyOf(const std::vector<std::string>& wanted, const std::vector<std::string>& has) {
  if (wanted.empty()) return true;
  return std::any_of(wanted.begin(), wanted.end(),
                     [&has](const std::string& item) { return std::find(has.begin(), has.end(), item) != has.end(); });
}

// Every condition that is set must hold. Empty strings, empty lists and unset bounds impose
// nothing.
struct Filter {
  std::string q;
  std::string kind;
  std::string pack;
  std::string sampleType;
  std::vector<std::string> instruments, genres, moods, tags;
  bool webAudio = false;
  std::optional<double> bpmMin, bpmMax;
  std::string key;

  bool Matches(const json& asset) const {
    // q matches as a case-insensitive substring of the title or of any tag. Joining them with
    // newlines keeps a match from spanning two texts.
    if (!q.empty()) {
      std::string haystack = Lowered(GetString(asset, "title", ""));
      for (const std::string& tag : ReadStringList(asset, "tags")) haystack += "\n" + Lowered(tag);
      if (haystack.find(Lowered(q)) == std::string::npos) return false;
    }
    if (!kind.empty() && GetString(asset, "kind", "") != kind) return false;
    const json& packRef = ObjectOrEmpty(asset, "pack");
    // The pack parameter may name either the pack's id or its slug.
    if (!pack.empty() && GetString(packRef, "id", "") != pack && GetString(packRef, "slug", "") != pack) return false;
    const json& sample = ObjectOrEmpty(asset, "sample");
    if (!sampleType.empty() && GetString(sample, "sample_type", "") != sampleType) return false;
    if (!AnyOf(instruments, ReadStringList(asset, "instruments")) || !AnyOf(genres, ReadStringList(asset, "genres")) ||
        !AnyOf(moods, ReadStringList(asset, "moods")) || !AnyOf(tags, ReadStringList(asset, "tags"))) {
      return false;
    }
    if (webAudio && GetString(ObjectOrEmpty(asset, "web_audio"), "url", "").empty()) return false;
    const double bpm = BpmOf(asset);
    // Any tempo bound, even bpm_max alone, excludes assets without a tempo.
    if ((bpmMin || bpmMax) && bpm <= 0.0) return false;
    if ((bpmMin && bpm < *bpmMin) || (bpmMax && bpm > *bpmMax)) return false;
    if (!key.empty() && !EqualsIgnoringAsciiCase(GetString(ObjectOrEmpty(sample, "music"), "key", ""), key)) return false;
    return true;
  }
};

// Adds one to facets[facet][value] for each value, creating both levels on first use. A value
// listed twice on one asset counts twice.
void Count(json& facets, const char* facet, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    json& count = facets[facet][value];
    count = count.is_number() ? count.get<int64_t>() + 1 : 1;
  }
}

}  // namespace

std::string DefaultCataloguePath() { return KELVARA_FAKE_CATALOGUE; }

// Caches one CatalogueData per path for the life of the process, behind a static mutex, so every
// fake built from one path shares it. A failed read leaves the entry null and is tried again on
// the next call.
std::shared_ptr<const CatalogueData> LoadCatalogue(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const CatalogueData>> loaded;
  const std::lock_guard lock(mutex);
  auto& entry = loaded[path];
  if (!entry) entry = ReadCatalogue(path);
  return entry;
}

std::string GeneratedWav(const json& recipe, uint32_t seed) {
  const std::vector<float> samples = Render(recipe, seed);
  // Each 16-bit sample takes two bytes.
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::string wav = "RIFF";
  // The RIFF size counts everything after this field: 36 bytes of WAVE id, fmt chunk and data
  // header, plus the samples.
  AppendLittleEndian(wav, 36 + dataBytes, 4);
  wav += "WAVEfmt ";
  AppendLittleEndian(wav, 16, 4);
  AppendLittleEndian(wav, 1, 2);  // PCM
  AppendLittleEndian(wav, 1, 2);  // mono
  AppendLittleEndian(wav, kSampleRate, 4);
  // The byte rate is the sample rate times two bytes, and block alignment is 2, because the audio
  // is mono 16-bit.
  AppendLittleEndian(wav, kSampleRate * 2, 4);
  AppendLittleEndian(wav, 2, 2);
  AppendLittleEndian(wav, 16, 2);
  wav += "data";
  AppendLittleEndian(wav, dataBytes, 4);
  for (const float sample : samples) {
    // Samples are clamped to -1..1 before scaling, so loud mixes saturate instead of wrapping
    // around.
    const auto value = static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
    AppendLittleEndian(wav, static_cast<uint16_t>(value), 2);
  }
  return wav;
}

// Null data becomes an empty catalogue. Assets and acquisitions are copied, so AddAsset and
// Acquire change only this fake, while packs and files are read from the shared data.
FakeCatalogue::FakeCatalogue(std::shared_ptr<const CatalogueData> data,
                             std::function<bool(const RecordedRequest&)> authorised)
    : data_(data ? std::move(data) : std::make_shared<const CatalogueData>()), authorised_(std::move(authorised)) {
  assets_ = data_->assets;
  acquisitions_ = data_->acquisitions;
}

// The added asset becomes searchable, but no files are generated for it. Media and downloads find
// only files loaded with the catalogue under the same id.
void FakeCatalogue::AddAsset(json asset) {
  const std::lock_guard lock(mutex_);
  assets_.push_back(std::move(asset));
}

// The new lifetime applies only to links signed afterwards. A negative value makes new links
// expired from the start.
void FakeCatalogue::SetLinkLifetimeSeconds(int64_t seconds) {
  const std::lock_guard lock(mutex_);
  linkLifetimeSeconds_ = seconds;
}

// Returns nullopt for methods and paths it does not handle, leaving the caller to answer them.
std::optional<Reply> FakeCatalogue::Route(const RecordedRequest& request, const std::string& base) {
  const std::string& path = request.path;
  // A prefix counts only when something follows it, so "/v1/assets/" alone is not an asset lookup.
  const auto under = [&path](std::string_view prefix) { return path.size() > prefix.size() && path.starts_with(prefix); };
  if (request.method == "GET") {
    if (path == "/v1/assets") return Search(request, base);
    // The offsets 11, 10 and 7 are the lengths of the prefixes checked, so only the id or the rest
    // of the path is passed on.
    if (under("/v1/assets/")) return GetAsset(path.substr(11), base);
    if (under("/v1/packs/")) return GetPack(path.substr(10), base);
    if (path == "/v1/taxonomy") return Reply::Json(200, {{"data", Served(data_->taxonomy, base)}});
    if (path == "/v1/me") {
      // /v1/me is the only GET route that asks for authorisation.
      if (!authorised_(request)) return Unauthorised();
      return Reply::Json(200, Served(data_->account, base));
    }
    if (under("/media/")) return ServeMedia(path.substr(7));
    if (under("/dl/")) return ServeSignedFile(request);
    if (under("/terms/")) {
      Reply page;
      page.contentType = "text/html";
      page.body = "<html><body><h1>Terms</h1><p>The terms of the Kelvara test catalogue.</p></body></html>";
      return page;
    }
  }
  if (request.method == "POST" && path == "/v1/acquisitions") return Acquire(request, base);
  if (request.method == "POST" && path == "/v1/downloads") return RequestDownload(request, base);
  return std::nullopt;
}

Reply FakeCatalogue::Search(const RecordedRequest& request, const std::string& base) {
  const Params params = QueryOf(request);
  Filter filter;
  filter.q = Param(params, "q");
  filter.kind = Param(params, "kind");
  filter.pack = Param(params, "pack");
  filter.sampleType = Param(params, "sample_type");
  filter.instruments = ListParam(params, "instrument");
  filter.genres = ListParam(params, "genre");
  filter.moods = ListParam(params, "mood");
  filter.tags = ListParam(params, "tag");
  filter.webAudio = Param(params, "web_audio") == "true";
  filter.bpmMin = NumberParam(params, "bpm_min");
  filter.bpmMax = NumberParam(params, "bpm_max");
  filter.key = Param(params, "key");
  const std::optional<double> limitParam = NumberParam(params, "limit");
  // The limit is clamped to 1..100 and truncated; for example, limit=2.7 gives 2 and limit=0 gives
  // 1. A missing or non-numeric limit falls back to 30.
  const auto limit = static_cast<size_t>(std::clamp(limitParam.value_or(kDefaultLimit), 1.0, 100.0));
  size_t offset = 0;
  if (const std::string cursor = Param(params, "cursor"); !cursor.empty()) {
    // A cursor is "c_" plus an offset, the form made below. Anything else, or a negative offset,
    // is refused with 400, while an offset past the end yields an empty page.
    const std::optional<double> decoded = cursor.starts_with("c_") ? ParseNumber(cursor.substr(2)) : std::nullopt;
    if (!decoded || *decoded < 0) return Refusal(400, "invalid_cursor", "the cursor is not one this service made");
    offset = static_cast<size_t>(*decoded);
  }

  std::vector<json> matches;
  {
    // Matches are copied under the lock, so sorting and paging run without holding it.
    const std::lock_guard lock(mutex_);
    for (const json& asset : assets_) {
      if (filter.Matches(asset)) matches.push_back(asset);
    }
  }
  const std::string sort = Param(params, "sort");
  const auto byTitle = [](const json& a, const json& b) { return GetString(a, "title", "") < GetString(b, "title", ""); };
  // All sorts are stable, and an unknown sort keeps catalogue order. newest compares published_at
  // as text in descending order.
  if (sort == "title") std::stable_sort(matches.begin(), matches.end(), byTitle);
  if (sort == "bpm") std::stable_sort(matches.begin(), matches.end(), [](const json& a, const json& b) { return BpmOf(a) < BpmOf(b); });
  if (sort == "newest") {
    std::stable_sort(matches.begin(), matches.end(), [](const json& a, const json& b) {
      return GetString(a, "published_at", "") > GetString(b, "published_at", "");
    });
  }

  json page = json::array();
  // For example, 45 matches with limit 30 give a first page of items 0..29 with next_cursor c_30.
  // The second page holds 30..44 with has_more false and a null cursor.
  for (size_t i = offset; i < matches.size() && i < offset + limit; ++i) page.push_back(Served(matches[i], base));
  const bool hasMore = offset + limit < matches.size();
  json answer = {{"data", std::move(page)},
                 {"has_more", hasMore},
                 {"next_cursor", hasMore ? json("c_" + std::to_string(offset + limit)) : json(nullptr)},
                 {"total", matches.size()}};
  // Facets count all matches, not only the returned page.
  if (Param(params, "include") == "facets") {
    json facets = json::object();
    for (const json& asset : matches) {
      Count(facets, "instrument", ReadStringList(asset, "instruments"));
      Count(facets, "genre", ReadStringList(asset, "genres"));
      Count(facets, "mood", ReadStringList(asset, "moods"));
      const std::string type = GetString(ObjectOrEmpty(asset, "sample"), "sample_type", "");
      if (!type.empty()) Count(facets, "sample_type", {type});
    }
    answer["facets"] = std::move(facets);
  }
  return Reply::Json(200, answer);
}

// Callers must hold mutex_. The first asset with the id wins.
const json* FakeCatalogue::FindAssetLocked(const std::string& id) const {
  for (const json& asset : assets_) {
    if (GetString(asset, "id", "") == id) return &asset;
  }
  return nullptr;
}

// Searches the shared packs, which never change. The first pack whose id or slug matches wins.
const json* FakeCatalogue::FindPackLocked(const std::string& slugOrId) const {
  for (const json& pack : data_->packs) {
    if (GetString(pack, "id", "") == slugOrId || GetString(pack, "slug", "") == slugOrId) return &pack;
  }
  return nullptr;
}

// Flattens an asset into a summary whose addresses are already served. The bpm member appears only
// when the tempo is numeric.
std::optional<json> FakeCatalogue::KitSoundRecord(const std::string& id, const std::string& base) const {
  const std::lock_guard lock(mutex_);
  const json* found = FindAssetLocked(id);
  if (found == nullptr) return std::nullopt;
  const json asset = Served(*found, base);
  const json& sample = ObjectOrEmpty(asset, "sample");
  json record = {{"id", id},
                 {"title", GetString(asset, "title", "")},
                 {"status", "ready"},
                 {"pack", {{"title", GetString(ObjectOrEmpty(asset, "pack"), "title", "")}}},
                 {"publisher", GetString(ObjectOrEmpty(asset, "publisher"), "name", "")},
                 {"instruments", asset.value("instruments", json::array())},
                 {"sample_type", GetString(sample, "sample_type", "")},
                 {"duration_ms", GetInt64(sample, "duration_ms", 0)},
                 {"key", GetString(ObjectOrEmpty(sample, "music"), "key", "")},
                 {"audio", GetString(ObjectOrEmpty(asset, "web_audio"), "url", "")},
                 {"preview", GetString(ObjectOrEmpty(asset, "previews"), "mp3", "")},
                 {"size_bytes", GetInt64(asset, "download_size_bytes", 0)}};
  if (const json* bpm = FindMember(ObjectOrEmpty(sample, "music"), "bpm"); bpm != nullptr && bpm->is_number()) {
    record["bpm"] = *bpm;
  }
  return record;
}

Reply FakeCatalogue::GetAsset(const std::string& id, const std::string& base) {
  const std::lock_guard lock(mutex_);
  const json* asset = FindAssetLocked(id);
  return asset != nullptr ? Reply::Json(200, Served(*asset, base)) : Refusal(404, "not_found", "no such sound");
}

Reply FakeCatalogue::GetPack(const std::string& slugOrId, const std::string& base) {
  const std::lock_guard lock(mutex_);
  const json* pack = FindPackLocked(slugOrId);
  return pack != nullptr ? Reply::Json(200, Served(*pack, base)) : Refusal(404, "not_found", "no such pack");
}

// An acquisition of the item itself counts, or, for an asset, an acquisition of its pack. An
// unknown asset can be entitled only through its own id.
bool FakeCatalogue::EntitledLocked(const std::string& type, const std::string& id) const {
  std::string packId;
  if (type == "asset") {
    if (const json* asset = FindAssetLocked(id)) packId = GetString(ObjectOrEmpty(*asset, "pack"), "id", "");
  }
  return std::any_of(acquisitions_.begin(), acquisitions_.end(), [&](const json& acquisition) {
    const json& target = ObjectOrEmpty(acquisition, "target");
    const std::string targetType = GetString(target, "type", "");
    const std::string targetId = GetString(target, "id", "");
    return (targetType == type && targetId == id) || (!packId.empty() && targetType == "pack" && targetId == packId);
  });
}

// Terms are required only when the pack's fake terms flag is set. Accepting the catalogue's terms
// slug once, which defaults to terms, clears every pack, and an asset whose pack is unknown needs
// no terms.
bool FakeCatalogue::NeedsTermsLocked(const std::string& type, const std::string& id) const {
  const json* pack = nullptr;
  if (type == "asset") {
    const json* asset = FindAssetLocked(id);
    if (asset == nullptr) return false;
    pack = FindPackLocked(GetString(ObjectOrEmpty(*asset, "pack"), "id", ""));
  } else {
    pack = FindPackLocked(id);
  }
  return pack != nullptr && FakeFlag(*pack, "terms", false) &&
         acceptedTerms_.count(GetString(data_->terms, "slug", "terms")) == 0;
}

FakeCatalogue::BodyTarget FakeCatalogue::BodyTargetLocked(const std::optional<json>& body) const {
  BodyTarget named;
  // asset_id wins when present, and pack_id is read otherwise. A body that is not JSON names
  // neither and gets 400.
  const bool isAsset = body && FindMember(*body, "asset_id") != nullptr;
  named.type = isAsset ? "asset" : "pack";
  named.id = body ? GetString(*body, isAsset ? "asset_id" : "pack_id", "") : "";
  if (named.id.empty()) {
    named.refusal = Refusal(400, "invalid_body", "the body names no asset_id or pack_id");
    return named;
  }
  named.record = isAsset ? FindAssetLocked(named.id) : FindPackLocked(named.id);
  if (named.record == nullptr) {
    named.refusal = Refusal(404, "not_found", "no such " + named.type);
  } else if (!FakeFlag(*named.record, "available", true)) {
    named.refusal = Refusal(403, "not_available", "this sound is not available");
  }
  return named;
}

Reply FakeCatalogue::Acquire(const RecordedRequest& request, const std::string& base) {
  if (!authorised_(request)) return Unauthorised();
  const std::string key = request.Header("Idempotency-Key");
  const std::optional<json> body = ParseJsonQuietly(request.body);
  const std::lock_guard lock(mutex_);
  // A repeated Idempotency-Key returns the stored status and body before the body is examined,
  // even if the new body names a different target.
  if (!key.empty()) {
    const auto known = idempotent_.find(key);
    if (known != idempotent_.end()) return Reply::Json(known->second.first, known->second.second);
  }
  const BodyTarget named = BodyTargetLocked(body);
  if (named.refusal) return *named.refusal;
  const std::string& type = named.type;
  const std::string& id = named.id;
  const json* record = named.record;
  const json* accept = FindMember(*body, "accept_terms");
  // Accepting terms is recorded before the terms check, so one request can both accept and
  // acquire. The acceptance stays even if this request is refused afterwards.
  if (accept != nullptr && accept->is_boolean() && accept->get<bool>()) {
    acceptedTerms_.insert(GetString(data_->terms, "slug", "terms"));
  }
  if (NeedsTermsLocked(type, id)) {
    json problem = ProblemBody(403, "terms_not_accepted", "the terms of this pack must be accepted first");
    problem["terms_url"] = Served(GetString(data_->terms, "url", ""), base);
    return Reply::Json(403, problem);
  }

  int status = 200;
  json acquisition;
  // An existing acquisition of the same target is returned with status 200. Only a new one gets
  // 201.
  for (const json& existing : acquisitions_) {
    const json& target = ObjectOrEmpty(existing, "target");
    if (GetString(target, "type", "") == type && GetString(target, "id", "") == GetString(*record, "id", "")) {
      acquisition = existing;
    }
  }
  if (acquisition.is_null()) {
    status = 201;
    const json& license = ObjectOrEmpty(*record, "license");
    // The id follows the count; for example, two loaded acquisitions make the next one acq_3.
    acquisition = {{"id", "acq_" + std::to_string(acquisitions_.size() + 1)},
                   {"target", {{"type", type}, {"id", GetString(*record, "id", "")}}},
                   {"scope", "personal"},
                   {"status", "active"},
                   {"license", {{"slug", GetString(license, "slug", "")},
                                {"title", GetString(license, "title", "")},
                                {"url", "/licenses/" + GetString(license, "slug", "")}}},
                   {"granted_at", FormatIsoTime(NowSeconds() * 1000)}};
    acquisitions_.push_back(acquisition);
  }
  // Both 200 and 201 answers are stored. Refusals are not, so a retry after a refusal is judged
  // afresh.
  if (!key.empty()) idempotent_[key] = {status, acquisition};
  return Reply::Json(status, acquisition);
}

Reply FakeCatalogue::RequestDownload(const RecordedRequest& request, const std::string& base) {
  if (!authorised_(request)) return Unauthorised();
  const std::optional<json> body = ParseJsonQuietly(request.body);
  const std::lock_guard lock(mutex_);
  const BodyTarget named = BodyTargetLocked(body);
  if (named.refusal) return *named.refusal;
  const std::string& type = named.type;
  const json* record = named.record;
  const std::string recordId = GetString(*record, "id", "");
  if (!EntitledLocked(type, recordId)) return Refusal(403, "not_acquired", "acquire this " + type + " first");

  // For a pack, the files of each of its assets come first, then the pack's own files.
  std::vector<std::string> owners;
  if (type == "asset") {
    owners.push_back(recordId);
  } else {
    for (const json& asset : assets_) {
      if (GetString(ObjectOrEmpty(asset, "pack"), "id", "") == recordId) owners.push_back(GetString(asset, "id", ""));
    }
    owners.push_back(recordId);
  }
  const int64_t expires = NowSeconds() + linkLifetimeSeconds_;
  json files = json::array();
  for (const std::string& owner : owners) {
    const auto listed = data_->filesOf.find(owner);
    if (listed == data_->filesOf.end()) continue;
    for (const std::string& fileId : listed->second) {
      const ServedFile& file = data_->files.at(fileId);
      // The signature is the SHA-256 hex of the key, file id and expiry joined by newlines.
      // ServeSignedFile recomputes it from the exp text in the address.
      const std::string signature = HexSha256(std::string(kSigningKey) + "\n" + fileId + "\n" + std::to_string(expires));
      files.push_back({{"path", file.path},
                       {"url", base + "/dl/" + fileId + "?exp=" + std::to_string(expires) + "&sig=" + signature},
                       {"size_bytes", file.body.size()},
                       {"sha256", file.sha256},
                       {"asset_id", file.assetId},
                       {"attribution", file.attribution},
                       {"role", file.role}});
    }
  }
  return Reply::Json(200, {{"target", {{"type", type}, {"id", recordId}}},
                           {"entitlement_id", "ent_" + type + "_" + recordId},
                           {"expires_at", FormatIsoTime(expires * 1000)},
                           {"files", std::move(files)}});
}

// rest is "<owner>/<what>". Both preview and audio answer with the owner's first WAV file. No lock
// is taken because only the shared data is read.
Reply FakeCatalogue::ServeMedia(const std::string& rest) {
  const size_t slash = rest.find('/');
  const std::string owner = rest.substr(0, slash);
  const std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const auto listed = data_->filesOf.find(owner);
  if ((what == "preview" || what == "audio") && listed != data_->filesOf.end()) {
    for (const std::string& fileId : listed->second) {
      const ServedFile& file = data_->files.at(fileId);
      if (file.contentType != "audio/wav") continue;
      Reply reply;
      reply.body = file.body;
      reply.contentType = file.contentType;
      return reply;
    }
  }
  return Refusal(404, "not_found", "no such media");
}

// Signed file addresses: "/dl/<file id>?exp=<unix seconds>&sig=<hex>".
Reply FakeCatalogue::ServeSignedFile(const RecordedRequest& request) {
  const std::string fileId = request.path.substr(4);
  const Params params = QueryOf(request);
  const std::string expires = Param(params, "exp");
  const std::string expected = HexSha256(std::string(kSigningKey) + "\n" + fileId + "\n" + expires);
  const auto file = data_->files.find(fileId);
  // The signature is checked before the expiry, so a changed exp reports invalid_signature rather
  // than link_expired.
  if (file == data_->files.end() || Param(params, "sig") != expected) {
    return Refusal(403, "invalid_signature", "the address is not signed");
  }
  const std::optional<double> until = NumberParam(params, "exp");
  // exp must parse fully as a number. A link stays valid through its expiry second, because only a
  // strictly earlier time is refused.
  if (!until || *until < static_cast<double>(NowSeconds())) return Refusal(403, "link_expired", "the address has expired");
  Reply reply;
  reply.body = file->second.body;
  reply.contentType = file->second.contentType;
  return reply;
}

}  // namespace kelvara::fake
