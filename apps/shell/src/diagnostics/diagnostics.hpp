#pragma once
// Terminal diagnosis: a fixed series of file-system checks on one discovered terminal, each with a
// severity, Chinese texts, an optional suggested action and a small details object.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_patterns/log_patterns.hpp"

namespace zrv {

struct AppState;
class ArgReader;
struct TerminalInfo;

enum class CheckSeverity : std::uint8_t { Ok = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view check_severity_text(CheckSeverity s) noexcept;

struct DiagnosticCheck {
  std::string id;
  CheckSeverity severity = CheckSeverity::Ok;
  std::string title;
  std::optional<std::string> hint;
  std::optional<LogPatternAction> action;
  nlohmann::json details_json;  // an object (keys sorted) or null
};

struct DiagnosticReport {
  std::string terminal_id;
  CheckSeverity severity = CheckSeverity::Ok;
  std::vector<DiagnosticCheck> checks;
  std::string diagnosed_at;
};

// What the diagnosis needs of a terminal record.
struct DiagnosisSubject {
  std::string terminal_id;
  bool is_mt5 = false;
  std::filesystem::path install_path;
  std::optional<std::filesystem::path> data_dir;
  std::string data_dir_source;  // the DataDirSource text ("manual_override", ..., "unresolved")
  std::uint8_t data_dir_confidence = 0;
  bool portable = false;
  bool is_running = false;
};

// Runs the checks against the file system; never fails.
DiagnosticReport diagnose_subject(const DiagnosisSubject& t);
// The same for a discovered terminal.
DiagnosticReport diagnose_terminal(const TerminalInfo& t);

// The compact JSON object of one report.
std::string write_diagnostic_report(const DiagnosticReport& r);

// The I/O category name of a failure ("NotFound", "PermissionDenied", ..., "Uncategorized").
std::string_view io_error_kind_name(const std::error_code& ec) noexcept;

// Page commands.
std::string zrv_diagnose_terminal(AppState& state, const ArgReader& args);
std::string zrv_diagnose_all_terminals(AppState& state, const ArgReader& args);

}  // namespace zrv
