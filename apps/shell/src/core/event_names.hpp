#pragma once
// The events the back end sends the page, each named once; emitters and tests use these constants.
// The page's own list (ui/src/lib/events.ts) is checked against kPageEvents by a page test, which
// reads this file: keep one `inline constexpr std::string_view` per line.
#include <array>
#include <string_view>

namespace zrv {

inline constexpr std::string_view kDownloadProgressEvent = "zarvio://download/progress";
inline constexpr std::string_view kDownloadRetryEvent = "zarvio://download/retry";
inline constexpr std::string_view kManifestUpdatedEvent = "zarvio://manifest/updated";
inline constexpr std::string_view kInstallStageEvent = "zarvio://install/stage";
inline constexpr std::string_view kInstallDoneEvent = "zarvio://install/done";
inline constexpr std::string_view kToastEvent = "zarvio://toast";

// Every event above.
inline constexpr std::array<std::string_view, 6> kEventNames = {
    kDownloadProgressEvent, kDownloadRetryEvent, kManifestUpdatedEvent,
    kInstallStageEvent,     kInstallDoneEvent,   kToastEvent,
};

// The ones the page listens to; the retry notice goes out but nothing on the page takes it.
inline constexpr std::array<std::string_view, 5> kPageEvents = {
    kDownloadProgressEvent, kManifestUpdatedEvent, kInstallStageEvent, kInstallDoneEvent, kToastEvent,
};

}  // namespace zrv
