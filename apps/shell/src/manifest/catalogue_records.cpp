// Key tables of the catalogue records. The order of each table is the order of the JSON keys when
// written and of the values in the positional form.
#include <cmath>
#include <limits>

#include "manifest/catalogue.hpp"
#include "manifest/manifest_json.hpp"

namespace zrv {
namespace {

using record::defaulted;
using record::optional;
using record::optional_default;
using record::required;

// Set while manifest.json is read: a rating the writer put down as null (not finite) reads back as a
// quiet NaN instead of failing, so the program can always read the cache it wrote itself.
thread_local bool t_null_rating_reads_as_nan = false;

// Builds the table entry for the rating key of record C, whose float member is MP. The member is a
// template argument, so the lambdas need no captures and work from the untyped object pointer
// alone; that pointer must really point at a C. IndicatorPreset and IndicatorSummary both use it,
// so their ratings follow one rule for null.
template <class C, float C::*MP>
record::FieldDesc rating_field() {
  return record::FieldDesc{
      "rating",
      record::Presence::Default,
      [](record::Source& s, void* o) {
        float& v = static_cast<C*>(o)->*MP;
        // The flag is tested first, so outside a NullRatingAsNoValue scope a null goes on to the
        // ordinary float codec, as any other value does.
        if (t_null_rating_reads_as_nan && s.next_is_null()) {
          // The null has to be consumed before returning, or the source would still stand on it
          // when the next value is read.
          s.read_null();
          // Infinity does not survive the trip through the cache: it is written as null and comes
          // back as NaN, and same_rating(infinity, NaN) is false. A NaN written the same way still
          // compares equal afterwards.
          v = std::numeric_limits<float>::quiet_NaN();
          return;
        }
        record::Codec<float>::read(s, v);
      },
      [](record::JsonWriter& w, const void* o) { w.f32(static_cast<const C*>(o)->*MP); },
      [](const void*) { return true; },
  };
}

}  // namespace

// Saves the flag before setting it, so scopes can nest: the outer one saves false and sets true,
// the inner one saves true and puts true back, and the outer one finally restores false. The flag
// belongs to the thread, so the object must be destroyed on the thread that made it, and reads on
// other threads are not affected.
NullRatingAsNoValue::NullRatingAsNoValue() : previous_(t_null_rating_reads_as_nan) {
  t_null_rating_reads_as_nan = true;
}
// Runs during unwinding too, so a read that throws does not leave later reads on this thread
// accepting null ratings.
NullRatingAsNoValue::~NullRatingAsNoValue() { t_null_rating_reads_as_nan = previous_; }

// The unnamed Tag parameter carries no data; its type alone selects the overload, here and for the
// other records below.
const record::Schema& record_schema(record::Tag<I18nText>) {
  // Built on the first call, which the language makes safe when several threads arrive together,
  // and kept until the program ends, so callers may hold on to the reference. The tables below are
  // made the same way.
  static const record::Schema s{"I18nText",
                                {
                                    defaulted<&I18nText::zh>("zh"),
                                    defaulted<&I18nText::en>("en"),
                                }};
  return s;
}

// Each of the three values is itself an I18nText, so the text sits one level down, as in
// {"shortDescription":{"zh":"...","en":"..."}}.
const record::Schema& record_schema(record::Tag<IndicatorI18n>) {
  using T = IndicatorI18n;
  static const record::Schema s{"IndicatorI18n",
                                {
                                    defaulted<&T::short_description>("shortDescription"),
                                    defaulted<&T::long_description>("longDescription"),
                                    defaulted<&T::changelog_md>("changelogMd"),
                                }};
  return s;
}

// Only the version text is required. The numeric versionCode is defaulted here though
// IndicatorSummary requires it, so a 0 in a release note can mean that none was given.
const record::Schema& record_schema(record::Tag<ChangelogEntry>) {
  using T = ChangelogEntry;
  static const record::Schema s{"ChangelogEntry",
                                {
                                    required<&T::version>("version"),
                                    defaulted<&T::version_code>("versionCode"),
                                    defaulted<&T::date>("date"),
                                    defaulted<&T::body_md>("bodyMd"),
                                    defaulted<&T::breaking>("breaking"),
                                }};
  return s;
}

// The tier is defaulted here but required for an item, so a preset that names none reads as Free
// whatever the tier of the item around it. A size of 0 can likewise mean that the manifest gave no
// size. The indicatorId is read as plain text and is not compared with the id of the enclosing
// item.
const record::Schema& record_schema(record::Tag<IndicatorPreset>) {
  using T = IndicatorPreset;
  static const record::Schema s{"IndicatorPreset",
                                {
                                    required<&T::id>("id"),
                                    required<&T::indicator_id>("indicatorId"),
                                    required<&T::name_zh>("nameZh"),
                                    defaulted<&T::name_en>("nameEn"),
                                    defaulted<&T::description_md>("descriptionMd"),
                                    defaulted<&T::tags>("tags"),
                                    defaulted<&T::recommended_timeframe>("recommendedTimeframe"),
                                    required<&T::file_url>("fileUrl"),
                                    defaulted<&T::sha256>("sha256"),
                                    defaulted<&T::size_bytes>("sizeBytes"),
                                    required<&T::filename>("filename"),
                                    defaulted<&T::tier>("tier"),
                                    rating_field<T, &T::rating>(),
                                    optional_default<&T::download_count>("downloadCount"),
                                    defaulted<&T::updated_at>("updatedAt"),
                                    optional_default<&T::i18n>("i18n"),
                                }};
  return s;
}

// Inserting or moving an entry shifts the later values of the positional form, so data already
// written that way would be read into the wrong members. The packages key must be present, but its
// content is not checked against any package table at this point; an error inside it shows up only
// when it is read for installation.
const record::Schema& record_schema(record::Tag<IndicatorSummary>) {
  using T = IndicatorSummary;
  static const record::Schema s{"IndicatorSummary",
                                {
                                    required<&T::id>("id"),
                                    required<&T::slug>("slug"),
                                    required<&T::name_zh>("nameZh"),
                                    defaulted<&T::name_en>("nameEn"),
                                    required<&T::version>("version"),
                                    required<&T::version_code>("versionCode"),
                                    required<&T::platforms>("platforms"),
                                    defaulted<&T::category>("category"),
                                    required<&T::tier>("tier"),
                                    rating_field<T, &T::rating>(),
                                    optional_default<&T::download_count>("downloadCount"),
                                    defaulted<&T::publish_date>("publishDate"),
                                    defaulted<&T::author>("author"),
                                    defaulted<&T::thumbnail_url>("thumbnailUrl"),
                                    defaulted<&T::description_md>("descriptionMd"),
                                    defaulted<&T::page_url>("pageUrl"),
                                    defaulted<&T::tags>("tags"),
                                    required<&T::packages>("packages"),
                                    defaulted<&T::deploy_types>("deployTypes"),
                                    defaulted<&T::changelog>("changelog"),
                                    optional_default<&T::i18n>("i18n"),
                                    defaulted<&T::presets>("presets"),
                                }};
  return s;
}

// Nothing here ties the type to url or command: an entry of type ExternalUrl can be read with no
// url. Both members are optional, which keeps a missing value distinct from an empty text.
const record::Schema& record_schema(record::Tag<ToolEntry>) {
  using T = ToolEntry;
  static const record::Schema s{"ToolEntry",
                                {
                                    required<&T::id>("id"),
                                    required<&T::name_zh>("nameZh"),
                                    defaulted<&T::name_en>("nameEn"),
                                    required<&T::type>("type"),
                                    optional<&T::url>("url"),
                                    optional<&T::command>("command"),
                                    defaulted<&T::icon_url>("iconUrl"),
                                    defaulted<&T::auth_required>("authRequired"),
                                    defaulted<&T::inject_sso>("injectSso"),
                                    defaulted<&T::open_with>("openWith"),
                                }};
  return s;
}

// The platform is required because the struct starts at MT4 and one list carries the installers of
// both platforms; an entry without the key would otherwise pass for an MT4 one.
const record::Schema& record_schema(record::Tag<InstallerEntry>) {
  using T = InstallerEntry;
  static const record::Schema s{"InstallerEntry",
                                {
                                    required<&T::platform>("platform"),
                                    required<&T::name>("name"),
                                    required<&T::url>("url"),
                                    defaulted<&T::size_bytes>("sizeBytes"),
                                    optional<&T::sha256>("sha256"),
                                    defaulted<&T::vendor>("vendor"),
                                    defaulted<&T::language>("language"),
                                    defaulted<&T::silent_install_args>("silentInstallArgs"),
                                }};
  return s;
}

// The start and end times are kept as the text received, with no date parsing, so a malformed time
// does not fail the read. An empty text can mean that the notice names no limit.
const record::Schema& record_schema(record::Tag<Announcement>) {
  using T = Announcement;
  static const record::Schema s{"Announcement",
                                {
                                    required<&T::id>("id"),
                                    required<&T::title>("title"),
                                    defaulted<&T::body_md>("bodyMd"),
                                    defaulted<&T::level>("level"),
                                    defaulted<&T::starts_at>("startsAt"),
                                    defaulted<&T::expires_at>("expiresAt"),
                                }};
  return s;
}

// The indicatorIds are not resolved here, so a shelf can name an item the manifest does not hold;
// find_item_or_null answers that case with nullptr. An empty visibleToTier stays distinct from
// Free, and sortOrder is signed, so it can be negative.
const record::Schema& record_schema(record::Tag<IndicatorShelf>) {
  using T = IndicatorShelf;
  static const record::Schema s{"IndicatorShelf",
                                {
                                    required<&T::id>("id"),
                                    required<&T::title>("title"),
                                    defaulted<&T::description>("description"),
                                    defaulted<&T::indicator_ids>("indicatorIds"),
                                    defaulted<&T::icon_hint>("iconHint"),
                                    defaulted<&T::sort_order>("sortOrder"),
                                    optional_default<&T::visible_to_tier>("visibleToTier"),
                                }};
  return s;
}

// The root of the published document, from which reading and writing descend into the item, tool,
// installer, notice and shelf tables. The catalogue reply's digest is taken over the text written
// through these tables, so renaming or reordering a key in any of them changes the digest even
// when the data is the same, and a page holding the old digest is sent the whole catalogue again.
const record::Schema& record_schema(record::Tag<Manifest>) {
  using T = Manifest;
  static const record::Schema s{"Manifest",
                                {
                                    required<&T::manifest_version>("manifestVersion"),
                                    required<&T::generated_at>("generatedAt"),
                                    required<&T::etag>("etag"),
                                    defaulted<&T::min_client_version>("minClientVersion"),
                                    required<&T::indicators>("indicators"),
                                    defaulted<&T::tools>("tools"),
                                    defaulted<&T::mt4_installers>("mt4Installers"),
                                    defaulted<&T::announcements>("announcements"),
                                    defaulted<&T::shelves>("shelves"),
                                }};
  return s;
}

// Wraps a whole Manifest under body. The envelope and the body each have their own etag, and
// nothing here makes the two agree. A record without signatureVerified reads as false, so a
// missing key never counts as verified. Null ratings inside the body are accepted only while a
// NullRatingAsNoValue lives on the reading thread.
const record::Schema& record_schema(record::Tag<ManifestCacheEnvelope>) {
  using T = ManifestCacheEnvelope;
  static const record::Schema s{"ManifestCacheEnvelope",
                                {
                                    required<&T::fetched_at>("fetchedAt"),
                                    required<&T::etag>("etag"),
                                    defaulted<&T::signature_verified>("signatureVerified"),
                                    required<&T::body>("body"),
                                }};
  return s;
}

}  // namespace zrv
