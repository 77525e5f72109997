// Fuzzes the record reader: any input either reads or fails with RecordError; what reads is written in
// both forms and reads back equal; the same input parsed as a generic value reads to the same record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "manifest/enums.hpp"
#include "record/record.hpp"

namespace fz {

// The smallest nested record: Item holds it both as a plain member and inside an optional, so the
// one schema below is read and written along both paths.
struct Text2 {
  std::string zh;
  std::string en;
  bool operator==(const Text2&) const = default;
};
// The unnamed Tag argument carries no data and only selects the overload. Since Text2 is its
// template argument, argument-dependent lookup finds this function in fz, so it has to stay in the
// namespace of its type.
const zrv::record::Schema& record_schema(zrv::record::Tag<Text2>) {
  using T = Text2;
  static const zrv::record::Schema s{"Text2",
                                     {zrv::record::required<&T::zh>("zh"), zrv::record::defaulted<&T::en>("en")}};
  return s;
}

// Mixes field kinds: enums, signed and unsigned integers of two widths, both floating types,
// lists, optionals, a nested record and raw JSON. A member added here needs an entry in the schema
// too; without one it keeps its initializer on both sides and the equality checks cannot notice
// it.
struct Item {
  zrv::Platform platform = zrv::Platform::MT4;
  std::string id;
  std::uint32_t version = 0;
  std::uint64_t size = 0;
  std::int32_t order = 0;
  std::int64_t big = 0;
  float rating = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::vector<zrv::ItemTier> tiers;
  std::optional<std::uint32_t> min_build;
  std::optional<Text2> i18n;
  Text2 name;
  nlohmann::json packages;
  zrv::ToolType type = zrv::ToolType::Builtin;
  bool operator==(const Item&) const = default;
};
const zrv::record::Schema& record_schema(zrv::record::Tag<Item>) {
  using T = Item;
  namespace r = zrv::record;
  static const r::Schema s{"Item",
                           {
                               r::required<&T::platform>("platform"),
                               r::required<&T::id>("id"),
                               r::defaulted<&T::version>("version"),
                               r::defaulted<&T::size>("size"),
                               r::defaulted<&T::order>("order"),
                               r::defaulted<&T::big>("big"),
                               r::defaulted<&T::rating>("rating"),
                               r::defaulted<&T::ratio>("ratio"),
                               r::defaulted<&T::flag>("flag"),
                               r::defaulted<&T::tags>("tags"),
                               r::defaulted<&T::tiers>("tiers"),
                               r::optional<&T::min_build>("minBuild"),
                               r::optional_default<&T::i18n>("i18n"),
                               r::defaulted<&T::name>("name"),
                               r::defaulted<&T::packages>("packages"),
                               r::defaulted<&T::type>("type"),
                           }};
  return s;
}

// The root that the fuzz entry reads; grid adds a list within a list.
struct Doc {
  std::uint32_t version = 0;
  std::vector<Item> items;
  std::vector<std::vector<std::string>> grid;
  bool operator==(const Doc&) const = default;
};
const zrv::record::Schema& record_schema(zrv::record::Tag<Doc>) {
  using T = Doc;
  namespace r = zrv::record;
  static const r::Schema s{
      "Doc", {r::required<&T::version>("version"), r::defaulted<&T::items>("items"), r::defaulted<&T::grid>("grid")}};
  return s;
}

// Guards the equality checks: NaN differs even from itself, and JSON has no number for NaN or
// infinity. A document without items passes.
bool all_finite(const Doc& d) {
  for (const auto& i : d.items)
    if (!std::isfinite(i.rating) || !std::isfinite(i.ratio)) return false;
  return true;
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Stays empty when the text is refused, which later tells a refusal from a successful read.
  // Exceptions other than RecordError escape and end the run.
  std::optional<fz::Doc> doc;
  try {
    doc = zrv::record::read_bytes<fz::Doc>(text);
  } catch (const zrv::record::RecordError&) {
  }
  if (doc && fz::all_finite(*doc)) {
    std::string compact = zrv::record::write_compact(*doc);
    std::string pretty = zrv::record::write_pretty(*doc);
    // No try surrounds these reads, so a RecordError on the writer's own output also stops the
    // fuzzer.
    if (!(zrv::record::read_bytes<fz::Doc>(compact) == *doc)) std::abort();
    if (!(zrv::record::read_bytes<fz::Doc>(pretty) == *doc)) std::abort();
  }
  // With exceptions off, malformed JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    try {
      auto from_value = zrv::record::read_value<fz::Doc>(value);
      (void)zrv::record::write_compact(from_value);
      // What reads from text reads the same from the parsed value (repeated keys fail only in text).
      if (doc && fz::all_finite(*doc) && !(from_value == *doc)) std::abort();
    } catch (const zrv::record::RecordError&) {
      // Only one direction is an error: text that read must also read as a value. For
      // {"version":1,"version":2} the parser keeps 2, so the value may read where the text failed.
      if (doc) std::abort();
    }
  }
  return 0;
}
