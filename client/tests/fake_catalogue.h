#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/tests/fake_service.h"

namespace kelvara::fake {

// One file the fake serves for downloads: generated audio or a text, with its true size and SHA-256.
struct ServedFile {
  std::string id;       // its name in the signed address
  std::string ownerId;  // the sound or pack that lists it
  std::string assetId;  // empty for a pack's own files
  std::string path;
  std::string role;
  std::string attribution;
  std::string contentType;
  std::string body;
  std::string sha256;
};

// The catalogue file as loaded, shared read-only by every fake of the process. Records keep "{base}"
// for the fake's own address and their "fake" members.
struct CatalogueData {
  nlohmann::json account = nlohmann::json::object();
  nlohmann::json terms = nlohmann::json::object();
  nlohmann::json taxonomy = nlohmann::json::array();
  std::vector<nlohmann::json> assets;
  std::vector<nlohmann::json> packs;
  std::vector<nlohmann::json> acquisitions;
  std::map<std::string, ServedFile> files;                  // by id
  std::map<std::string, std::vector<std::string>> filesOf;  // owner id -> file ids in listed order
};

// The catalogue file in the source tree that tests and kelvara-fake use unless told otherwise.
std::string DefaultCataloguePath();
// Loaded once per path and process; null when the file cannot be read or is not a catalogue.
std::shared_ptr<const CatalogueData> LoadCatalogue(const std::string& path);
// A mono 16-bit 44.1 kHz WAV of a drum voice, a tone or a one-bar loop, the same for the same recipe.
std::string GeneratedWav(const nlohmann::json& recipe, uint32_t seed);

// The catalogue side of the fake service: search, sounds, packs, taxonomy, the account, acquisitions
// with terms, download manifests, the signed file addresses they list and the public media addresses.
class FakeCatalogue {
 public:
  FakeCatalogue(std::shared_ptr<const CatalogueData> data, std::function<bool(const RecordedRequest&)> authorised);

  // The answer when the request is for one of these routes; none otherwise.
  std::optional<Reply> Route(const RecordedRequest& request, const std::string& base);
  void AddAsset(nlohmann::json asset);
  // The record a kit answer gives for one of the catalogue's sounds, as the service describes a kit's
  // sounds; none for an id the catalogue does not hold.
  std::optional<nlohmann::json> KitSoundRecord(const std::string& id, const std::string& base) const;
  // How long the addresses of a new manifest stay valid.
  void SetLinkLifetimeSeconds(int64_t seconds);

 private:
  Reply Search(const RecordedRequest& request, const std::string& base);
  Reply GetAsset(const std::string& id, const std::string& base);
  Reply GetPack(const std::string& slugOrId, const std::string& base);
  Reply Acquire(const RecordedRequest& request, const std::string& base);
  Reply RequestDownload(const RecordedRequest& request, const std::string& base);
  Reply ServeMedia(const std::string& rest);
  Reply ServeSignedFile(const RecordedRequest& request);

  const nlohmann::json* FindAssetLocked(const std::string& id) const;
  const nlohmann::json* FindPackLocked(const std::string& slugOrId) const;
  bool EntitledLocked(const std::string& type, const std::string& id) const;
  bool NeedsTermsLocked(const std::string& type, const std::string& id) const;

  // The asset or pack a request body names, as named and as found, or the refusal when it names none
  // that can be had.
  struct BodyTarget {
    std::string type;
    std::string id;
    const nlohmann::json* record = nullptr;
    std::optional<Reply> refusal;
  };
  BodyTarget BodyTargetLocked(const std::optional<nlohmann::json>& body) const;

  const std::shared_ptr<const CatalogueData> data_;
  const std::function<bool(const RecordedRequest&)> authorised_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> assets_;
  std::vector<nlohmann::json> acquisitions_;
  std::set<std::string> acceptedTerms_;
  std::map<std::string, std::pair<int, nlohmann::json>> idempotent_;
  int64_t linkLifetimeSeconds_ = 900;
};

}  // namespace kelvara::fake
