#pragma once
// Reading the calculators' input records from the page's `input` argument and writing their results.
//
// Stop-gap: this reads the already parsed argument value with nlohmann::json and follows the record
// reading rules by hand (object or positional form, exact keys, unknown keys skipped, the reader's
// messages). It is kept apart so that it can give way to the shared record layer.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/tools/calculators.hpp"

namespace zrv {

// A record that could not be read; what() is the reader's message ("missing field `slPips`", ...).
class CalcInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

PositionInput read_position_input(const nlohmann::json& v);
PipValueInput read_pip_value_input(const nlohmann::json& v);
MarginInput read_margin_input(const nlohmann::json& v);
PnlInput read_pnl_input(const nlohmann::json& v);

// Compact JSON, keys in record order; a double that is not finite is written as null.
std::string write_position_result(const PositionResult& r);
std::string write_pip_value_result(const PipValueResult& r);
std::string write_margin_result(const MarginResult& r);
std::string write_pnl_result(const PnlResult& r);

// The shortest text that reads back as the same double: plain notation for decimal exponents from
// -5 to 15 (a whole number keeps ".0"), else d.ddde+N / d.ddde-N; null when not finite.
std::string format_f64(double v);

}  // namespace zrv
