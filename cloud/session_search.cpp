// Catalogue search with the taxonomy's facets, page after page.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_session.h"
#include "cloud/error_text.h"

namespace padloom {
namespace {

constexpr int32_t kSearchPageSize = 50;
// The most results one list holds: a service that always has more ends there.
constexpr size_t kMaxResults = 2000;
// The taxonomy's labels are shown in the editor's language, which is English.
constexpr char kTaxonomyLanguage[] = "en";

std::vector<std::string> SingleOrNone(const std::string& value) {
  if (value.empty()) return {};
  return {value};
}

kelvara::AssetQuery BuildAssetQuery(const CloudSession::SearchFilters& filters, const std::string& cursor) {
  kelvara::AssetQuery query;
  query.q = filters.query;
  query.kind = "sample";
  query.sampleType = filters.sample_type;
  query.instruments = SingleOrNone(filters.instrument);
  query.attributes = SingleOrNone(filters.character);
  query.genres = SingleOrNone(filters.genre);
  query.includeFacets = false;
  query.webAudio = true;
  // A text query comes back in the service's order of relevance.
  query.sort = filters.query.empty() ? "newest" : "";
  query.limit = kSearchPageSize;
  query.cursor = cursor;
  query.extra = {{"components", "representatives"}, {"variants", "one"}};
  return query;
}

}  // namespace

std::vector<CloudSession::FacetValue> FacetValues(const std::vector<kelvara::TaxonomyFacet>& taxonomy,
                                                  std::string_view name) {
  std::vector<CloudSession::FacetValue> values;
  for (const kelvara::TaxonomyFacet& facet : taxonomy) {
    if (facet.slug != name) continue;
    for (const kelvara::TaxonomyTerm& term : facet.terms) values.push_back({term.value, term.label, term.depth});
  }
  return values;
}

void CloudSession::Search(const SearchFilters& filters, bool more) {
  std::string cursor;
  bool needs_taxonomy = false;
  {
    std::lock_guard lock(mutex);
    if (more) cursor = view.next_cursor;
    view.filters = filters;
    view.searching = true;
    view.search_error.clear();
    needs_taxonomy = view.instruments.empty();
    // This search takes the place of one waiting for the service.
    service_waits_locked_.search = false;
  }
  PostSearch(filters, more, std::move(cursor), needs_taxonomy, nullptr);
}

void CloudSession::PostSearch(const SearchFilters& filters, bool more, std::string cursor, bool needs_taxonomy,
                              std::shared_ptr<kelvara::ServiceBackoff::Probe> probe) {
  PostTask(
      search_worker_,
      [this, filters, more, cursor = std::move(cursor), needs_taxonomy, probe] {
        RunSearch(filters, more, cursor, needs_taxonomy, probe.get());
      },
      [this](const std::string& reason) {
        UpdateView([&](View& v) {
          v.searching = false;
          v.search_error = "Could not search: " + reason;
        });
      });
}

void CloudSession::AskAgain(const ServiceWaits& waits, std::shared_ptr<kelvara::ServiceBackoff::Probe> probe) {
  if (waits.search) {
    bool needs_taxonomy = false;
    bool current = false;
    {
      std::lock_guard lock(mutex);
      // A newer search owns the view.
      current = view.filters == waits.filters;
      needs_taxonomy = view.instruments.empty();
      if (current) view.searching = true;
    }
    if (current) PostSearch(waits.filters, waits.more, waits.cursor, needs_taxonomy, std::move(probe));
  }
  if (waits.account) {
    PostTask(account_worker_, [this, probe] {
      if (probe != nullptr) probe->Contacted();
      CheckAccount();
    }, [this](const std::string& reason) { AccountFailed(reason); });
  }
}

void CloudSession::RunSearch(const SearchFilters& filters, bool more, const std::string& cursor, bool needs_taxonomy,
                             kelvara::ServiceBackoff::Probe* probe) {
  if (probe != nullptr) probe->Contacted();
  std::optional<kelvara::Error> unreached;
  if (needs_taxonomy) {
    // Without the menus the browser still searches; the next search asks again.
    kelvara::Result<std::vector<kelvara::TaxonomyFacet>> taxonomy = client_->GetTaxonomy(kTaxonomyLanguage);
    if (!taxonomy.ok() && kelvara::NoAnswer(taxonomy.error())) unreached = taxonomy.error();
    if (taxonomy.ok()) {
      std::vector<FacetValue> instruments = FacetValues(taxonomy.value(), "instrument");
      std::vector<FacetValue> characters = FacetValues(taxonomy.value(), "character");
      std::vector<FacetValue> genres = FacetValues(taxonomy.value(), "genre");
      UpdateView([&](View& v) {
        v.instruments = std::move(instruments);
        v.characters = std::move(characters);
        v.genres = std::move(genres);
      });
    }
  }

  // A service that did not answer for the menus is not asked for the list too.
  kelvara::Result<kelvara::Page<kelvara::Asset>> page =
      unreached && client_->Backoff().Down() ? kelvara::Result<kelvara::Page<kelvara::Asset>>(*unreached)
                                             : client_->Search(BuildAssetQuery(filters, cursor));
  const bool waits = !page.ok() && kelvara::NoAnswer(page.error()) && client_->Backoff().Down();
  const std::string error = page.ok() ? std::string() : waits ? WaitingForServiceText(page.error()) : ErrorText(page.error());
  std::lock_guard lock(mutex);
  // A newer search owns the view and its `searching`.
  if (!(view.filters == filters)) return;
  view.searching = false;
  view.searched = true;
  if (!page.ok()) {
    if (waits) {
      // Still under way: it asks again, with the menus, once the service answers.
      view.searching = true;
      view.search_error = error;
      ServiceWaits& pending = service_waits_locked_;
      if (!pending.account) pending.answers = client_->AnswersSeen();
      pending.search = true;
      pending.filters = filters;
      pending.more = more;
      pending.cursor = cursor;
      NoteServiceWaitsLocked();
      return;
    }
    view.search_error = error;
    // The cursor belongs to the list shown before: "More" must not fetch its next page under new filters.
    if (!more) {
      view.next_cursor.clear();
      view.more_available = false;
    }
    return;
  }
  kelvara::Page<kelvara::Asset>& found = page.value();
  // A search asked again after the service answered replaces its own error.
  view.search_error.clear();
  if (!more) view.results.clear();
  for (kelvara::Asset& asset : found.items) {
    if (view.results.size() == kMaxResults) break;
    view.results.push_back(std::move(asset));
  }
  view.more_available = found.hasMore && !found.nextCursor.empty() && view.results.size() < kMaxResults;
  view.next_cursor = found.nextCursor;
  view.total = found.total.value_or(-1);
}

}  // namespace padloom
