// The trading calculators: worked examples checked against hand calculations of the usual formulas,
// the exact reply texts the page receives, and the argument errors of the dispatcher.
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/calculators.hpp"
#include "error/app_error.hpp"
#include "core/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "core/task_runtime.hpp"
#include "record/record.hpp"

using namespace zrv;
using nlohmann::json;

namespace {

struct Reply {
  bool ok = false;
  std::string json;
};

// Runs one command the way the dispatcher's task does, on this thread.
// Runs the command with its arguments as the page sends them: as text (`text`, else `args` written).
Reply call(const std::string& name, json args, std::string text = {}) {
  AppState state;
  CommandHandler handler = command_handler(command_index(name));
  EXPECT_NE(handler, nullptr) << name;
  Reply reply;
  if (text.empty()) text = args.dump();
  CommandCall c{name, std::move(args),
                [&](bool ok, std::string answer) {
                  reply.ok = ok;
                  reply.json = std::move(answer);
                },
                std::move(text)};
  Dispatcher::run_call(state, handler, c);
  return reply;
}
Reply call_text(const std::string& name, const std::string& text) { return call(name, json::parse(text), text); }

json ok_reply(const std::string& name, json args) {
  Reply r = call(name, std::move(args));
  EXPECT_TRUE(r.ok) << name << ": " << r.json;
  return r.ok ? json::parse(r.json) : json();
}

// The rejection text of an argument error, as the page receives it (a JSON string).
std::string arg_error(const std::string& command, const std::string& reason) {
  return json("invalid args `input` for command `" + command + "`: " + reason).dump();
}

std::string internal_error(const std::string& text) {
  return R"({"code":"SYSTEM.INTERNAL","details":null,"message":"SYSTEM.INTERNAL: )" + text +
         R"(","recoverable":false})";
}

constexpr double kTol = 1e-9;

// ---------------------------------------------------------------------------------------------
// Hand calculations of the standard formulas, two currency pairs each (deposit currency USD).
// lots = risk / (stop pips x pip value per lot), rounded to 0.01
// pip value per lot = contract x pip size x quote->deposit rate
// margin = contract x lots x price x rate / leverage
// P/L pips = (exit - entry) / pip size, negated for a sell; P/L = pips x lots x pip value per lot

TEST(CalculatorHandCalculations, PositionSize) {
  struct Row {
    const char* pair;
    PositionInput in;
    double lot, risk, sl_amount;
  };
  const Row rows[] = {
      // EURUSD, $10 a pip: 1 % of 10,000 = 100; 100 / (20 x 10) = 0.5 lot; 0.5 x 20 x 10 = 100.
      {"EURUSD", {10000, 1, 20, 10}, 0.50, 100.0, 100.0},
      // USDJPY at 151.37: a pip on one lot is 1000 JPY = 1000 / 151.37 = 6.60633 USD.
      // 1.5 % of 5,000 = 75; 75 x 151.37 / (25 x 1000) = 0.45411 -> 0.45 lot;
      // at the stop 0.45 x 25 x 1000 / 151.37 = 11250 / 151.37 = 74.32120 USD.
      {"USDJPY", {5000, 1.5, 25, 1000.0 / 151.37}, 0.45, 75.0, 74.32120},
  };
  for (const auto& r : rows) {
    auto out = calc_position_size(r.in);
    EXPECT_NEAR(out.lot_size, r.lot, kTol) << r.pair;
    EXPECT_NEAR(out.risk_amount, r.risk, kTol) << r.pair;
    EXPECT_NEAR(out.sl_amount, r.sl_amount, 1e-4) << r.pair;
  }
}

TEST(CalculatorHandCalculations, PipValue) {
  struct Row {
    PipValueInput in;
    double per_lot, total;
  };
  const Row rows[] = {
      // EURUSD, 5 digits: 100,000 x 0.0001 = 10 USD a lot; 0.5 lot = 5.
      {{"EURUSD", 0.5, 100000, 1, 5}, 10.0, 5.0},
      // EURUSD quoted with 4 digits: the same pip.
      {{"EURUSD", 2, 100000, 1, 4}, 10.0, 20.0},
      // USDJPY, 3 digits at 150: 100,000 x 0.01 = 1000 JPY = 6.66667 USD a lot; 2 lots = 13.33333.
      {{"USDJPY", 2, 100000, 1.0 / 150, 3}, 6.666666666667, 13.333333333333},
      // XAUUSD, 2 digits, 100 oz a lot: 100 x 0.01 = 1 USD a lot; 0.3 lot = 0.3.
      {{"XAUUSD", 0.3, 100, 1, 2}, 1.0, 0.3},
  };
  for (const auto& r : rows) {
    auto out = calc_pip_value(r.in);
    EXPECT_EQ(out.symbol, r.in.symbol);
    EXPECT_NEAR(out.pip_value_per_lot, r.per_lot, 1e-9) << r.in.symbol;
    EXPECT_NEAR(out.pip_value_total, r.total, 1e-9) << r.in.symbol;
  }
}

TEST(CalculatorHandCalculations, Margin) {
  struct Row {
    MarginInput in;
    double margin, notional;
  };
  const Row rows[] = {
      // EURUSD at 1.1, 1 lot, 1:100: 100,000 EUR = 110,000 USD; margin 1,100.
      {{"EURUSD", 1, 100000, 100, 1.1, 1}, 1100.0, 110000.0},
      // USDJPY at 150.25, 0.5 lot, 1:50: 50,000 USD x 150.25 = 7,512,500 JPY, back to USD at
      // 1/150.25 = 50,000; margin 50,000 / 50 = 1,000.
      {{"USDJPY", 0.5, 100000, 50, 150.25, 1.0 / 150.25}, 1000.0, 50000.0},
      // GBPUSD at 1.27, 0.2 lot, 1:30, deposit in EUR at 0.92 EUR per USD:
      // 20,000 x 1.27 = 25,400 USD = 23,368 EUR; margin 23,368 / 30 = 778.9333.
      {{"GBPUSD", 0.2, 100000, 30, 1.27, 0.92}, 778.933333333, 23368.0},
  };
  for (const auto& r : rows) {
    auto out = calc_margin(r.in);
    EXPECT_EQ(out.symbol, r.in.symbol);
    EXPECT_NEAR(out.margin, r.margin, 1e-6) << r.in.symbol;
    EXPECT_NEAR(out.notional, r.notional, 1e-6) << r.in.symbol;
  }
}

TEST(CalculatorHandCalculations, ProfitLoss) {
  struct Row {
    PnlInput in;
    double pips, pnl;
  };
  const Row rows[] = {
      // EURUSD long 1 lot 1.1000 -> 1.1050, 10 USD a pip: +50 pips, +500.
      {{"EURUSD", 1, 100000, 1.1, 1.105, "buy", 10, 5}, 50.0, 500.0},
      // The same trade short: -50 pips, -500.
      {{"EURUSD", 1, 100000, 1.1, 1.105, "SELL", 10, 5}, -50.0, -500.0},
      // USDJPY short 2 lots 150.00 -> 149.25, pip value 1000 / 149.25 USD: +75 pips;
      // 75 x 2 x 1000 / 149.25 = 150000 / 149.25 = 1005.02513 USD.
      {{"USDJPY", 2, 100000, 150.00, 149.25, "sell", 1000.0 / 149.25, 3}, 75.0, 1005.0251256},
      // USDJPY long 1 lot 150.00 -> 149.25 at 6.7 USD a pip: -75 pips, -502.5.
      {{"USDJPY", 1, 100000, 150.00, 149.25, "Buy", 6.7, 3}, -75.0, -502.5},
      // XAUUSD long 0.1 lot 1900.50 -> 1910.25, 2 digits, 1 USD a pip a lot: 975 pips, 97.5.
      {{"XAUUSD", 0.1, 100, 1900.50, 1910.25, "bUY", 1, 2}, 975.0, 97.5},
  };
  for (const auto& r : rows) {
    auto out = calc_profit_loss(r.in);
    EXPECT_EQ(out.symbol, r.in.symbol);
    EXPECT_NEAR(out.pips, r.pips, 1e-6) << r.in.symbol << " " << r.in.side;
    EXPECT_NEAR(out.pnl, r.pnl, 1e-6) << r.in.symbol << " " << r.in.side;
  }
}

// ---------------------------------------------------------------------------------------------
// Rules of the calculators themselves.

TEST(CalculatorRules, PipSizeHasTwoClasses) {
  EXPECT_EQ(pip_size(0), 0.01);
  EXPECT_EQ(pip_size(2), 0.01);
  EXPECT_EQ(pip_size(3), 0.01);
  EXPECT_EQ(pip_size(4), 0.0001);
  EXPECT_EQ(pip_size(5), 0.0001);
  EXPECT_EQ(pip_size(255), 0.0001);
}

TEST(CalculatorRules, OnlyBuyInAnyCaseIsLong) {
  for (const char* s : {"buy", "BUY", "Buy", "bUy"}) EXPECT_EQ(trade_sign(s), 1.0) << s;
  for (const char* s : {"sell", "SELL", "short", "", "buy ", " buy", "b", "buyy", "long", "b\xC3\xBCy"})
    EXPECT_EQ(trade_sign(s), -1.0) << s;
}

TEST(CalculatorRules, LotSizeRoundsHalvesAwayFromZero) {
  // 1 % of 1,000 = 10; 10 / (8 x 10) x 100 = 12.5 -> 13, so 0.13 lot and 10.4 at the stop.
  auto r = calc_position_size({1000, 1, 8, 10});
  EXPECT_EQ(r.lot_size, 0.13);
  EXPECT_EQ(r.risk_amount, 10.0);
  EXPECT_NEAR(r.sl_amount, 10.4, 1e-12);
  // A negative risk is not refused and rounds to -13.
  r = calc_position_size({1000, -1, 8, 10});
  EXPECT_EQ(r.lot_size, -0.13);
  EXPECT_EQ(r.risk_amount, -10.0);
  // Neither is a negative balance.
  r = calc_position_size({-1000, 1, 8, 10});
  EXPECT_EQ(r.lot_size, -0.13);
}

TEST(CalculatorRules, Guards) {
  const PositionInput bad[] = {{10000, 1, 0, 10}, {10000, 1, -5, 10}, {10000, 1, 20, 0}, {10000, 1, 20, -10}};
  for (const auto& in : bad) {
    try {
      calc_position_size(in);
      ADD_FAILURE() << "no error for slPips " << in.sl_pips << " pipValuePerLot " << in.pip_value_per_lot;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Internal);
      EXPECT_EQ(e.text(), "sl_pips / pip_value_per_lot must be > 0");
    }
  }
  // NaN is not "<= 0": it passes the guard and comes back as a non-number.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(calc_position_size({10000, 1, nan, 10}).lot_size));

  try {
    calc_margin({"EURUSD", 1, 100000, 0, 1.1, 1});
    ADD_FAILURE() << "no error for leverage 0";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
    EXPECT_EQ(e.text(), "leverage must be > 0");
  }
}

// ---------------------------------------------------------------------------------------------
// Through the dispatcher: the exact replies.

TEST(CalculatorCommands, Replies) {
  struct Row {
    const char* command;
    const char* input;
    const char* reply;
  };
  const Row rows[] = {
      {"zrv_calc_position_size", R"({"accountBalance":10000,"riskPct":1,"slPips":20,"pipValuePerLot":10})",
       R"({"lotSize":0.5,"riskAmount":100.0,"slAmount":100.0})"},
      {"zrv_calc_position_size", R"({"accountBalance":1000,"riskPct":1,"slPips":8,"pipValuePerLot":10})",
       R"({"lotSize":0.13,"riskAmount":10.0,"slAmount":10.4})"},
      {"zrv_calc_position_size", R"({"accountBalance":1000,"riskPct":-1,"slPips":8,"pipValuePerLot":10})",
       R"({"lotSize":-0.13,"riskAmount":-10.0,"slAmount":-10.4})"},
      // Array form gives the same reply as the object.
      {"zrv_calc_position_size", R"([10000, 1, 20, 10])", R"({"lotSize":0.5,"riskAmount":100.0,"slAmount":100.0})"},
      // Extra keys are skipped.
      {"zrv_calc_position_size", R"({"note":"x","accountBalance":10000,"riskPct":1,"slPips":20,"pipValuePerLot":10.0})",
       R"({"lotSize":0.5,"riskAmount":100.0,"slAmount":100.0})"},
      // slPips x pipValuePerLot underflows to 0: infinite lot size, written as null.
      {"zrv_calc_position_size", R"({"accountBalance":10000,"riskPct":1,"slPips":1e-200,"pipValuePerLot":1e-200})",
       R"({"lotSize":null,"riskAmount":100.0,"slAmount":null})"},
      // ... and with no risk 0 / 0 is not a number: also null.
      {"zrv_calc_position_size", R"({"accountBalance":10000,"riskPct":0,"slPips":1e-200,"pipValuePerLot":1e-200})",
       R"({"lotSize":null,"riskAmount":0.0,"slAmount":null})"},
      {"zrv_calc_pip_value",
       R"({"symbol":"EURUSD","lotSize":0.5,"contractSize":100000,"quoteRateToDeposit":1,"digits":5})",
       R"({"symbol":"EURUSD","pipValuePerLot":10.0,"pipValueTotal":5.0})"},
      {"zrv_calc_pip_value",
       R"({"symbol":"USDJPY","lotSize":0.5,"contractSize":100000,"quoteRateToDeposit":1,"digits":3})",
       R"({"symbol":"USDJPY","pipValuePerLot":1000.0,"pipValueTotal":500.0})"},
      // The symbol is echoed untouched (blanks, escapes, non-ASCII).
      {"zrv_calc_pip_value",
       R"({"symbol":" x\"\\\t/\u0001黄金 ","lotSize":0,"contractSize":100,"quoteRateToDeposit":1,"digits":0})",
       R"({"symbol":" x\"\\\t/\u0001黄金 ","pipValuePerLot":1.0,"pipValueTotal":0.0})"},
      {"zrv_calc_pip_value", R"(["GBPUSD", 1, 100000, 1, 4])",
       R"({"symbol":"GBPUSD","pipValuePerLot":10.0,"pipValueTotal":10.0})"},
      // No rounding: the last bits of the products show.
      {"zrv_calc_margin",
       R"({"symbol":"EURUSD","lotSize":1,"contractSize":100000,"leverage":100,"price":1.1,"rateToDeposit":1})",
       R"({"symbol":"EURUSD","margin":1100.0000000000002,"notional":110000.00000000001})"},
      {"zrv_calc_margin", R"(["USDJPY", 0.5, 100000, 50, 150.25, 1])",
       R"({"symbol":"USDJPY","margin":150250.0,"notional":7512500.0})"},
      // Large and small results in exponent form.
      {"zrv_calc_margin", R"(["X", 1e20, 1, 1, 0.5, 1e-10])",
       R"({"symbol":"X","margin":5000000000.0,"notional":5000000000.0})"},
      {"zrv_calc_margin", R"(["X", 1e20, 1, 1, 0.5, 1])", R"({"symbol":"X","margin":5e+19,"notional":5e+19})"},
      {"zrv_calc_pip_value", R"(["X", 1, 1, 1e-3, 2])",
       R"({"symbol":"X","pipValuePerLot":0.00001,"pipValueTotal":0.00001})"},
      {"zrv_calc_pip_value", R"(["X", 1, 1, 1e-4, 2])",
       R"({"symbol":"X","pipValuePerLot":1.0000000000000002e-6,"pipValueTotal":1.0000000000000002e-6})"},
      // Overflow: infinite notional and margin, both null.
      {"zrv_calc_margin",
       R"({"symbol":"X","lotSize":1e300,"contractSize":1e300,"leverage":4294967295,"price":1,"rateToDeposit":1})",
       R"({"symbol":"X","margin":null,"notional":null})"},
      {"zrv_calc_profit_loss",
       R"({"symbol":"EURUSD","lotSize":1,"contractSize":100000,"entry":1.1,"exit":1.105,"side":"buy","pipValuePerLot":10,"digits":5})",
       R"({"symbol":"EURUSD","pips":49.999999999998934,"pnl":499.9999999999893})"},
      {"zrv_calc_profit_loss",
       R"({"symbol":"EURUSD","lotSize":1,"contractSize":100000,"entry":1.1,"exit":1.105,"side":"SELL","pipValuePerLot":10,"digits":5})",
       R"({"symbol":"EURUSD","pips":-49.999999999998934,"pnl":-499.9999999999893})"},
      {"zrv_calc_profit_loss",
       R"({"symbol":"EURUSD","lotSize":1,"contractSize":100000,"entry":1.1,"exit":1.105,"side":"Buy ","pipValuePerLot":10,"digits":5})",
       R"({"symbol":"EURUSD","pips":-49.999999999998934,"pnl":-499.9999999999893})"},
      {"zrv_calc_profit_loss", R"(["USDJPY", 2, 100000, 150.0, 149.25, "sell", 6.7, 3])",
       R"({"symbol":"USDJPY","pips":75.0,"pnl":1005.0})"},
      // contractSize takes no part.
      {"zrv_calc_profit_loss", R"(["USDJPY", 2, -1, 150.0, 149.25, "sell", 6.7, 3])",
       R"({"symbol":"USDJPY","pips":75.0,"pnl":1005.0})"},
  };
  for (const auto& r : rows) {
    Reply reply = call(r.command, json{{"input", json::parse(r.input)}});
    EXPECT_TRUE(reply.ok) << r.command << " " << r.input;
    EXPECT_EQ(reply.json, r.reply) << r.command << " " << r.input;
  }
}

TEST(CalculatorCommands, GuardsReachThePageAsAppErrors) {
  struct Row {
    const char* command;
    const char* input;
    std::string reply;
  };
  const Row rows[] = {
      {"zrv_calc_position_size", R"([10000, 1, 0, 10])", internal_error("sl_pips / pip_value_per_lot must be > 0")},
      {"zrv_calc_position_size", R"([10000, 1, -20, 10])", internal_error("sl_pips / pip_value_per_lot must be > 0")},
      {"zrv_calc_position_size", R"([10000, 1, 20, 0])", internal_error("sl_pips / pip_value_per_lot must be > 0")},
      {"zrv_calc_margin", R"(["EURUSD", 1, 100000, 0, 1.1, 1])", internal_error("leverage must be > 0")},
  };
  for (const auto& r : rows) {
    Reply reply = call(r.command, json{{"input", json::parse(r.input)}});
    EXPECT_FALSE(reply.ok) << r.command << " " << r.input;
    EXPECT_EQ(reply.json, r.reply) << r.command << " " << r.input;
  }
}

TEST(CalculatorCommands, BadInputIsTheDispatchersArgumentError) {
  struct Row {
    const char* command;
    const char* args;  // the whole argument object
    const char* reason;
  };
  const Row rows[] = {
      {"zrv_calc_position_size", R"({})", "command zrv_calc_position_size missing required key input"},
      {"zrv_calc_margin", R"({"Input":{}})", "command zrv_calc_margin missing required key input"},
      {"zrv_calc_position_size", R"({"input":[10000, 1, 20]})",
       "invalid length 3, expected struct PositionInput with 4 elements"},
      {"zrv_calc_position_size", R"({"input":[10000, 1, 20, 10, 0]})",
       "invalid length 5, expected fewer elements in array"},
      {"zrv_calc_position_size", R"({"input":[]})", "invalid length 0, expected struct PositionInput with 4 elements"},
      {"zrv_calc_pip_value", R"({"input":["EURUSD", 1, 100000, 1]})",
       "invalid length 4, expected struct PipValueInput with 5 elements"},
      {"zrv_calc_margin", R"({"input":["EURUSD"]})", "invalid length 1, expected struct MarginInput with 6 elements"},
      {"zrv_calc_profit_loss", R"({"input":["EURUSD", 1, 100000, 1.1, 1.105, "buy", 10]})",
       "invalid length 7, expected struct PnlInput with 8 elements"},
      {"zrv_calc_profit_loss", R"({"input":["EURUSD", 1, 100000, 1.1, 1.105, "buy", 10, 5, null]})",
       "invalid length 9, expected fewer elements in array"},
      {"zrv_calc_position_size", R"({"input":null})", "invalid type: null, expected struct PositionInput"},
      {"zrv_calc_pip_value", R"({"input":5})", "invalid type: integer `5`, expected struct PipValueInput"},
      {"zrv_calc_margin", R"({"input":"x"})", "invalid type: string \"x\", expected struct MarginInput"},
      {"zrv_calc_profit_loss", R"({"input":true})", "invalid type: boolean `true`, expected struct PnlInput"},
      // Keys are case-sensitive; the first missing key in field order is named.
      {"zrv_calc_position_size", R"({"input":{"accountbalance":1,"riskPct":1,"slPips":20,"pipValuePerLot":10}})",
       "missing field `accountBalance`"},
      {"zrv_calc_position_size", R"({"input":{"accountBalance":1}})", "missing field `riskPct`"},
      {"zrv_calc_profit_loss",
       R"({"input":{"symbol":"EURUSD","lotSize":1,"contractSize":1,"entry":1,"exit":1,"pipValuePerLot":10,"digits":5}})",
       "missing field `side`"},
      {"zrv_calc_position_size", R"({"input":{"accountBalance":"1","riskPct":1,"slPips":20,"pipValuePerLot":10}})",
       "invalid type: string \"1\", expected f64"},
      {"zrv_calc_position_size", R"({"input":[10000, null, 20, 10]})", "invalid type: null, expected f64"},
      {"zrv_calc_pip_value", R"({"input":[1, 1, 100000, 1, 5]})", "invalid type: integer `1`, expected a string"},
      {"zrv_calc_pip_value", R"({"input":["EURUSD", 1, 100000, 1, 5.5]})",
       "invalid type: floating point `5.5`, expected u8"},
      {"zrv_calc_pip_value", R"({"input":["EURUSD", 1, 100000, 1, 256]})", "invalid value: integer `256`, expected u8"},
      {"zrv_calc_profit_loss", R"({"input":["EURUSD", 1, 100000, 1.1, 1.105, "buy", 10, -1]})",
       "invalid value: integer `-1`, expected u8"},
      {"zrv_calc_profit_loss", R"({"input":["EURUSD", 1, 100000, 1.1, 1.105, null, 10, 5]})",
       "invalid type: null, expected a string"},
      {"zrv_calc_margin", R"({"input":["EURUSD", 1, 100000, 100.5, 1.1, 1]})",
       "invalid type: floating point `100.5`, expected u32"},
      {"zrv_calc_margin", R"({"input":["EURUSD", 1, 100000, -1, 1.1, 1]})",
       "invalid value: integer `-1`, expected u32"},
      {"zrv_calc_margin", R"({"input":["EURUSD", 1, 100000, 4294967296, 1.1, 1]})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& r : rows) {
    Reply reply = call(r.command, json::parse(r.args));
    EXPECT_FALSE(reply.ok) << r.command << " " << r.args;
    EXPECT_EQ(reply.json, arg_error(r.command, r.reason)) << r.command << " " << r.args;
  }
}

// A key given twice inside an input record is refused by the record's reader, naming it; so is the
// argument itself given twice. The record reads the same from the text as from the parsed value.
TEST(CalculatorCommands, ARepeatedKeyIsRefusedNamingIt) {
  Reply r = call_text("zrv_calc_position_size",
                      R"({"input":{"accountBalance":1,"riskPct":1,"riskPct":1,"slPips":2,"pipValuePerLot":3}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, arg_error("zrv_calc_position_size", "duplicate field `riskPct`"));
  r = call_text("zrv_calc_margin", R"({"input":["EURUSD", 1, 100000, 100, 1.1, 1],"input":["X", 1, 1, 1, 1, 1]})");
  EXPECT_EQ(r.json, arg_error("zrv_calc_margin", "duplicate field `input`"));

  const std::string pnl = R"({"input":["EURUSD", 1, 100000, 1.1, 1.105, "buy", 10, 5]})";
  EXPECT_EQ(call_text("zrv_calc_profit_loss", pnl).json, call("zrv_calc_profit_loss", json::parse(pnl), "{}").json);
}

TEST(CalculatorCommands, WidestIntegersAreRead) {
  auto m = ok_reply("zrv_calc_margin", {{"input", json::parse(R"(["X", 1, 4294967295, 4294967295, 1, 1])")}});
  EXPECT_EQ(m.dump(), R"({"margin":1.0,"notional":4294967295.0,"symbol":"X"})");
  auto p = ok_reply("zrv_calc_pip_value", {{"input", json::parse(R"(["X", 1, 10000, 1, 255])")}});
  EXPECT_EQ(p["pipValuePerLot"], 1.0);
}

TEST(CalculatorCommands, RunAsTasksOnTheRuntime) {
  auto state = std::make_shared<AppState>();
  state->runtime = std::make_shared<TaskRuntime>(4);
  Dispatcher dispatcher(state);
  std::promise<Reply> done;
  dispatcher.dispatch_or_reject({"zrv_calc_margin",
                                 json{{"input", json::parse(R"(["EURUSD", 1, 100000, 100, 1.1, 1])")}},
                                 [&](bool ok, std::string text) {
                                   done.set_value({ok, std::move(text)});
                                 }});
  Reply r = done.get_future().get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"symbol":"EURUSD","margin":1100.0000000000002,"notional":110000.00000000001})");
}

}  // namespace
