// Key tables of PatternFile, LogPattern and LogPatternAction; their readers and writers come from the
// record layer (object and positional forms, exact keys, repeated keys fail).
#include "log_patterns/log_patterns.hpp"

namespace zrv {

// The table is built once, on the first call, and the reference stays valid until the program
// ends, so callers may keep it. The same holds for the two tables below.
const record::Schema& record_schema(record::Tag<LogPatternAction>) {
  using T = LogPatternAction;
  static const record::Schema s{"LogPatternAction",
                                {
                                    record::required<&T::kind>("kind"),
                                    record::optional_default<&T::target>("target"),
                                    record::optional_default<&T::label>("label"),
                                }};
  return s;
}

// The quoted names are the keys in the file and need not match the members: hint_zh is stored
// under hintZh, so renaming a member leaves the format alone while changing a string breaks
// existing files. Entry order matters too, because the positional form has only position to tell
// values apart.
const record::Schema& record_schema(record::Tag<LogPattern>) {
  using T = LogPattern;
  // An entry with just id and pattern is enough; the five others may be absent.
  static const record::Schema s{"LogPattern",
                                {
                                    record::required<&T::id>("id"),
                                    record::required<&T::pattern>("pattern"),
                                    record::defaulted<&T::category>("category"),
                                    record::defaulted<&T::severity>("severity"),
                                    record::defaulted<&T::hint_zh>("hintZh"),
                                    record::defaulted<&T::hint_en>("hintEn"),
                                    record::optional_default<&T::action>("action"),
                                }};
  return s;
}

const record::Schema& record_schema(record::Tag<PatternFile>) {
  using T = PatternFile;
  // No key is required at the top level.
  static const record::Schema s{"PatternFile",
                                {
                                    record::defaulted<&T::schema_version>("schemaVersion"),
                                    record::defaulted<&T::generated_at>("generatedAt"),
                                    record::defaulted<&T::patterns>("patterns"),
                                }};
  return s;
}

PatternFile read_pattern_file(std::string_view text) { return record::read_text<PatternFile>(text); }

}  // namespace zrv
