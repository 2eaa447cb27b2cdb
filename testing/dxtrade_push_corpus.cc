/*
 * Generates a stream of push frames from a seed: one handshake, then eight frames of an opening
 * picture, then random messages. Each message is JSON behind its length and a bar. Impl holds a
 * simulated universe of instruments, three accounts with portfolios, a clock and id counters.
 * Every frame both reads that state and changes it through the one Random, so a frame depends on
 * every frame drawn before it. JsonText writes keys and values in call order, and append_number
 * prints doubles the way JavaScript does. write_push_corpus writes the frames one per line, in
 * batches.
 */
#include "testing/dxtrade_push_corpus.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

// Every draw, every operation on doubles and every key order below follows the JavaScript
// generator of the reference corpus one for one: a changed order of two draws or of two roundings
// changes every frame after it. Where JavaScript evaluates two draws in one expression, they are
// drawn into locals first, since C++ leaves the order of operands open.

namespace tidedesk::testing {
namespace {

// mulberry32, on the 32-bit integers that JavaScript's Math.imul and >>> give.
class Random {
 public:
  // The int64 seed is cut to its low 32 bits before the mix, so seeds that differ only above bit
  // 31 give the same stream.
  explicit Random(std::int64_t seed) : state_(static_cast<std::uint32_t>(seed) ^ 0x5bd1e995u) {}

  // In [0, 1).
  double next() {
    // Unsigned 32-bit arithmetic wraps modulo 2^32, which matches the wrapped results of Math.imul
    // and >>>.
    state_ += 0x6d2b79f5u;
    std::uint32_t t = state_;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    // Dividing the 32-bit result by 2^32 keeps even 2^32−1 below 1.
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
  }

 private:
  std::uint32_t state_;
};

// JavaScript's Math.round: to the nearest integer, halves towards +infinity, -0 kept.
double js_round(double x) {
  // Traced: for 2.5 the ceiling is 3 and 3−0.5 is not above 2.5, so 3. For −2.5 the ceiling is −2,
  // so −2. For 2.4, 3−0.5 = 2.5 is above 2.4, so 2. For −0.3 the ceiling is −0 and stays.
  double r = std::ceil(x);
  if (r - 0.5 > x)
    r -= 1.0;
  return r;
}

double round2(double x) { return js_round(x * 100) / 100; }

// Writes x as JavaScript's number-to-string does: NaN, signed Infinity, a single 0 for both zeros,
// plain integers below 2^53, and otherwise the shortest round-trip digits placed by their
// exponent.
void append_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (x == 0) {  // Also -0.
    out += '0';
    return;
  }
  if (x < 0) {
    out += '-';
    x = -x;
  }
  if (std::isinf(x)) {
    out += "Infinity";
    return;
  }
  char buffer[40];
  // Whole values from 2^53 up take the digit path below, so they are padded with zeros up to 21
  // digits and written with an exponent beyond that.
  if (x < 9007199254740992.0 && x == std::trunc(x)) {
    out.append(buffer,
               std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x)).ptr);
    return;
  }
  // The shortest digits that read back, as "d.ddde±XX"; then JavaScript's choice of notation.
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
  // With no precision given, to_chars in scientific form gives the shortest digits that read back,
  // such as "1.5e-07".
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // A single digit has no point ("5e+03"); otherwise the digits after "d." run up to the 'e'.
  if (e > 1)
    digits.append(sci.substr(2, e - 2));
  int exponent = 0;
  for (std::size_t i = e + 2; i < sci.size(); ++i)
    exponent = exponent * 10 + (sci[i] - '0');
  if (sci[e + 1] == '-')
    exponent = -exponent;
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // The decimal point stands after n digits.
  // Traced: 12.34 has digits 1234 and n = 2, so the middle branch writes "12.34". For 0.000123, n
  // is −3, giving "0." and three zeros before 123. For 1.5e-7, n is −6, which falls to the last
  // branch and gives "1.5e-7".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The written exponent is n−1. Its sign is always written, as in e+21 or e-7.
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
}

// JSON text written in order, as JSON.stringify writes it. Every text written here is plain
// ASCII that needs no escapes.
class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  // A key may be followed by open(), as in key("legs").open('['). open() then sees first_ set and
  // writes no comma between the colon and the bracket.
  JsonText& key(std::string_view name) {
    separate();
    out_ += '"';
    out_ += name;
    out_ += "\":";
    first_ = true;
    return *this;
  }
  void number(double x) {
    separate();
    append_number(out_, x);
    first_ = false;
  }
  void text(std::string_view s) {
    separate();
    out_ += '"';
    out_ += s;
    out_ += '"';
    first_ = false;
  }
  void boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    first_ = false;
  }
  void null() {
    separate();
    out_ += "null";
    first_ = false;
  }
  void number_or_null(bool present, double x) { present ? number(x) : null(); }
  void open(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
  }
  // Writes no separator and marks the container as one finished value, so a following key or
  // element gets a comma.
  void close(char bracket) {
    out_ += bracket;
    first_ = false;
  }

 private:
  void separate() {
    if (!first_)
      out_ += ',';
  }

  std::string& out_;
  bool first_ = true;
};

enum class Kind { Stock, Forex, Cfd, Crypto };

const char* type_name(Kind kind) {
  switch (kind) {
    case Kind::Stock:
      return "STOCK";
    case Kind::Forex:
      return "FOREX";
    case Kind::Cfd:
      return "CFD";
    case Kind::Crypto:
      return "CRYPTO";
  }
  return "";
}

// An instrument's price is mid / pow, with pow = 10^precision, and spread counts ticks on each
// side of mid. The fields other than idx, id, symbol, kind, currency and precision change as
// frames are drawn.
struct Instrument {
  int idx = 0;
  double id = 0;
  // Also serves as the key of the instrument in an order's "instruments" object.
  std::string symbol;
  Kind kind = Kind::Stock;
  std::string currency;
  int precision = 0;
  double pow = 1;
  double mid = 0;  // In ticks of 1 / pow.
  double spread = 0;
  double volume = 0;
  std::string exchange;

  bool stock() const { return kind == Kind::Stock; }
};

struct Holding {
  // A holding without an instrument gets an id no instrument has, so its positions refer to an
  // instrument the universe never lists.
  const Instrument* ins = nullptr;  // Null for an instrument id the server does not list.
  double instrumentId = 0;
  std::string positionCode;
  double quantity = 0;
  double openPrice = 0;
  double time = 0;
};

struct Account {
  std::string id;
  std::string accountCode;
  bool paperMoney = false;
  std::string cashType;
  std::vector<std::string> tradeAssetTypes;
  double equity = 0;
  std::string login;
  std::vector<Holding> portfolio;
};

struct Leg {
  const Instrument* ins = nullptr;
  double quantity = 0;
  double price = 0;
  double filled = 0;
  bool opening = false;
};

constexpr std::array<std::string_view, 60> kStocks = {
    "AAPL", "MSFT", "NVDA", "AMZN", "GOOGL", "META", "TSLA", "BRK.B", "JPM", "V",   "MA",   "UNH",
    "XOM",  "JNJ",  "PG",   "HD",   "COST",  "ABBV", "MRK",  "AVGO",  "PEP", "KO",  "ADBE", "CRM",
    "NFLX", "AMD",  "INTC", "CSCO", "ORCL",  "QCOM", "TXN",  "IBM",   "BA",  "CAT", "GE",   "MMM",
    "DIS",  "NKE",  "MCD",  "SBUX", "WMT",   "TGT",  "LOW",  "GS",    "MS",  "BAC", "C",    "WFC",
    "AXP",  "PYPL", "UBER", "ABNB", "SHOP",  "SQ",   "PLTR", "SNOW",  "F",   "GM",  "T",    "VZ"};
constexpr std::array<std::string_view, 10> kCurrencies = {"EUR", "USD", "GBP", "JPY", "CHF",
                                                          "AUD", "CAD", "NZD", "SEK", "NOK"};
constexpr std::array<std::string_view, 16> kIndices = {
    "US500",  "US30", "NAS100", "GER40",  "UK100", "JPN225", "FRA40",  "EU50",
    "AUS200", "HK50", "XAUUSD", "XAGUSD", "USOIL", "UKOIL",  "NATGAS", "COPPER"};
constexpr std::array<std::string_view, 8> kCrypto = {"BTC/USD", "ETH/USD", "LTC/USD", "XRP/USD",
                                                     "SOL/USD", "ADA/USD", "DOT/USD", "DOGE/USD"};
// The repeated entries weight pick: WORKING comes up 3 times in 8, LIMIT and DAY 2 times in 5
// each.
constexpr std::array<std::string_view, 8> kStatuses = {"WORKING",   "WORKING",  "WORKING",
                                                       "COMPLETED", "CANCELED", "PARTIALLY_FILLED",
                                                       "REJECTED",  "EXPIRED"};
constexpr std::array<std::string_view, 5> kOrderTypes = {"LIMIT", "LIMIT", "MARKET", "STOP",
                                                         "STOP_LIMIT"};
constexpr std::array<std::string_view, 5> kTimesInForce = {"GTC", "DAY", "DAY", "IOC", "GTD"};
// The last is no known type either: types are case-sensitive.
constexpr std::array<std::string_view, 5> kUnknownTypes = {"CASH_TRANSACTIONS", "CONVERSION_RATES",
                                                           "MESSAGE", "EXPOSURES", "orders"};
// Equals the count that add_universe builds: 130 stocks, 46 currency pairs, 16 index CFDs and 8
// crypto. The ri(0, 199) picks, the used vectors and the modulo in one_order all rely on this
// count.
constexpr int kUniverse = 200;
constexpr double kDayMs = 86400000;
constexpr double kStart = 1718026200000;  // 2024-06-10 13:30:00 UTC in epoch ms.

}  // namespace

struct PushCorpus::Impl {
  // The constructor makes its draws in a fixed order: universe, accounts, clock, the two id
  // counters, then each account's portfolio in account order.
  explicit Impl(std::int64_t seed) : random(seed) {
    // A push_back past the reserved capacity would move the elements and leave those pointers
    // dangling, so the universe must never grow past kUniverse.
    instruments.reserve(kUniverse);  // Holdings and legs point into it.
    add_universe();
    add_accounts();
    t = kStart + ri(0, 999);
    next_order_id = 410000000 + ri(0, 999999);
    next_position_code = 7000000 + ri(0, 99999);
    for (Account& account : accounts)
      add_portfolio(account);
  }

  double rnd() { return random.next(); }
  // rnd() is below 1, so the floor lies in 0..hi−lo; for example, ri(1, 4) is 1 + floor(r·4).
  double ri(double lo, double hi) { return lo + std::floor(rnd() * (hi - lo + 1)); }  // Inclusive.
  template <typename List>
  const auto& pick(const List& list) {
    // Each pick consumes exactly one draw, whatever the size of the list.
    return list[static_cast<std::size_t>(std::floor(rnd() * static_cast<double>(list.size())))];
  }
  bool chance(double p) { return rnd() < p; }
  std::string hex(int digits) {
    std::string out;
    for (int i = 0; i < digits; ++i)
      out += "0123456789abcdef"[static_cast<int>(ri(0, 15))];
    return out;
  }

  void add_instrument(std::string_view symbol, Kind kind, std::string_view currency, int precision,
                      double base_price, std::string_view exchange) {
    // Records the name before the instrument exists, so the stock and pair loops can reject a
    // repeated ticker.
    symbols.emplace(symbol);
    Instrument ins;
    ins.idx = static_cast<int>(instruments.size());
    ins.id = 10001 + ins.idx * 3;
    ins.symbol = symbol;
    ins.kind = kind;
    ins.currency = currency;
    ins.precision = precision;
    for (int i = 0; i < precision; ++i)
      ins.pow *= 10;
    // For example, a base of 123.456 at precision 2 gives round(12345.6) = 12346 ticks, shown as
    // 123.46. A mid never starts below 10 ticks.
    ins.mid = std::max(10.0, js_round(base_price * ins.pow));
    // Forex spreads are 1 to 4 ticks and the others 1 to 3; either way one draw is taken.
    ins.spread = kind == Kind::Forex ? ri(1, 4) : ri(1, 3);
    ins.volume = ri(1000, 500000);
    ins.exchange = exchange;
    instruments.push_back(std::move(ins));
  }

  void add_universe() {
    for (std::string_view s : kStocks) {
      // The base is drawn before the exchange pick, because the JavaScript evaluates them in that
      // order.
      const double base = 5 + rnd() * 600;
      add_instrument(s, Kind::Stock, "USD", 2, base, pick(std::array{"XNAS", "XNYS"}));
    }
    while (instruments.size() < 130) {  // Further stock-like tickers.
      std::string s;
      const double n = ri(2, 4);
      for (int i = 0; i < n; ++i)
        s += "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[static_cast<int>(ri(0, 25))];
      // A repeated ticker still uses up its draws and the loop tries again, so the stream after it
      // depends on the collision.
      if (symbols.count(s))
        continue;
      const double base = 2 + rnd() * 300;
      add_instrument(s, Kind::Stock, "USD", 2, base,
                     pick(std::array{"XNAS", "XNYS", "ARCX", "BATS"}));
    }
    // 90 ordered pairs of distinct currencies, written as "BASE/QUOTE".
    std::vector<std::string> pairs;
    for (std::string_view a : kCurrencies) {
      for (std::string_view b : kCurrencies) {
        if (a != b)
          pairs.push_back(std::string(a) + "/" + std::string(b));
      }
    }
    while (instruments.size() < 176) {
      const std::string& p = pick(pairs);
      if (symbols.count(p))
        continue;
      const bool jpy = p.ends_with("JPY");
      const double base = jpy ? 80 + rnd() * 90 : 0.5 + rnd() * 1.5;
      // substr(4) is the quote currency after "XXX/". Pairs quoted in JPY get 3 decimals, the
      // others 5.
      add_instrument(p, Kind::Forex, std::string_view(p).substr(4), jpy ? 3 : 5, base, "OTC");
    }
    // Names beginning with 'X' get 2 decimals and the other indices 1.
    for (std::string_view s : kIndices)
      add_instrument(s, Kind::Cfd, "USD", s.starts_with('X') ? 2 : 1, 20 + rnd() * 30000, "OTC");
    for (std::string_view s : kCrypto)
      add_instrument(s, Kind::Crypto, "USD", 2, 0.1 + rnd() * 60000, "OTC");
  }

  void add_accounts() {
    for (int i = 0; i < 3; ++i) {
      Account& a = accounts[static_cast<std::size_t>(i)];
      a.id = "D" + ecmascript_number(ri(1000000, 9999999));
      a.accountCode = "DX-" + ecmascript_number(ri(10000, 99999)) + "-" + "ABC"[i];
      // The first two accounts are paper money, and the second is a cash account that trades only
      // stocks.
      a.paperMoney = i != 2;
      a.cashType = i == 1 ? "CASH" : "MARGIN";
      a.tradeAssetTypes = i == 1 ? std::vector<std::string>{"STOCK"}
                                 : std::vector<std::string>{"STOCK", "FOREX", "CFD", "CRYPTO"};
      a.equity = 25000 + rnd() * 475000;
      const std::string login = ecmascript_number(ri(1, 99));
      // Pads the number to two digits, so a draw of 7 gives "trader07".
      a.login = "trader" + std::string(login.size() < 2 ? 1 : 0, '0') + login;
    }
  }

  void add_portfolio(Account& account) {
    std::set<int> used;
    // Fills exactly 30 holdings. A rejected draw leaves the slot unfilled and the loop tries
    // again.
    while (account.portfolio.size() < 30) {
      const int slot = static_cast<int>(account.portfolio.size());
      // The 3% chance is drawn first; the instrument index is drawn only when that chance fails.
      const Instrument* ins = chance(0.03) ? nullptr : &instruments[static_cast<int>(ri(0, 199))];
      // Known instruments are keyed by idx, and unknown ones by −1−slot. Unknown ones never
      // collide with each other or with a known one, so each known instrument appears at most once
      // per account.
      if (!used.insert(ins ? ins->idx : -1 - slot).second)
        continue;
      const bool stock = ins && ins->stock();
      const double sign = chance(0.75) ? 1 : -1;
      // The sign is drawn before the size. Stocks hold 1 to 500 whole shares, and the others hold
      // 0.01 to 4.00.
      const double quantity = sign * (stock ? ri(1, 500) : ri(1, 400) / 100);
      Holding h;
      h.ins = ins;
      h.instrumentId = ins ? ins->id : 900001 + slot;
      h.positionCode = ecmascript_number(next_position_code++);
      h.quantity = stock ? js_round(quantity) : js_round(quantity * 100) / 100;
      h.openPrice = ins ? ins->mid / ins->pow : 100;
      h.time = t - ri(kDayMs, 30 * kDayMs);
      account.portfolio.push_back(std::move(h));
    }
  }

  // The index is floor(r²·200), so an index below 50 needs only r < 0.5: half of all picks land in
  // the first quarter of the universe.
  Instrument& hot_instrument() {  // Skewed: the big names at the front quote more often.
    const double r = rnd();
    return instruments[static_cast<std::size_t>(std::floor(r * r * kUniverse))];
  }

  void tick_price(Instrument& ins) {
    // The step is 0.04% of mid but at least one tick; for example, a mid of 15000 moves by a
    // rounded amount within ±6 ticks. Mid never falls below 10.
    const double step = std::max(1.0, js_round(ins.mid * 0.0004));
    ins.mid = std::max(10.0, ins.mid + js_round((rnd() - 0.5) * 2 * step));
  }

  void quote_body(JsonText& w) {
    const double a = rnd();
    const double b = rnd();
    // The product of two draws pushes the batch size toward small counts.
    const double n = 1 + std::floor(19 * a * b);  // 1..20, small batches most common.
    std::vector<bool> used(kUniverse);
    w.open('[');
    for (int count = 0; count < n;) {
      Instrument& ins = hot_instrument();
      // A repeated symbol uses up a draw without counting, so a frame quotes each instrument at
      // most once. Because n stays far below the universe, the loop ends.
      if (used[static_cast<std::size_t>(ins.idx)])
        continue;
      used[static_cast<std::size_t>(ins.idx)] = true;
      // Every quoted instrument moves its price before it is written, so bid, ask and mark come
      // from the new mid.
      tick_price(ins);
      w.open('{');
      w.key("symbol").text(ins.symbol);
      w.key("bid").number((ins.mid - ins.spread) / ins.pow);
      w.key("ask").number((ins.mid + ins.spread) / ins.pow);
      w.key("markPrice").number(ins.mid / ins.pow);
      w.key("date").number(t - ri(0, 40));
      w.close('}');
      ++count;
    }
    w.close(']');
  }

  void trade_body(JsonText& w) {
    const double n = ri(1, 10);
    w.open('[');
    for (int i = 0; i < n; ++i) {
      // Trades keep no used set, so one frame may trade an instrument more than once. Volume
      // builds up across frames.
      Instrument& ins = hot_instrument();
      tick_price(ins);
      const double q = ins.stock() ? ri(1, 2000) : ri(1, 100);
      ins.volume += q;
      w.open('{');
      w.key("symbol").text(ins.symbol);
      // The last price lies within the spread around mid.
      w.key("last").number((ins.mid + ri(-ins.spread, ins.spread)) / ins.pow);
      w.key("volume").number(ins.volume);
      w.key("quantity").number(q);
      w.key("time").number(t - ri(0, 40));
      w.key("lastDirection").number(ri(-1, 1));
      w.close('}');
    }
    w.close(']');
  }

  void metrics_body(JsonText& w, Account& acc) {
    // Equity moves by at most ±0.1% per metrics frame and never drops below 1000.
    acc.equity = std::max(1000.0, acc.equity * (1 + (rnd() - 0.5) * 0.002));
    const double eq = acc.equity;
    // Initial margin is 5% to 35% of equity, and maintenance margin is three quarters of it.
    const double im = eq * (0.05 + rnd() * 0.3);
    const double open_pl = (rnd() - 0.45) * eq * 0.02;
    const double day_closed = (rnd() - 0.5) * eq * 0.01;
    w.open('{');
    w.key("allMetrics").open('{');
    w.key("availableFunds").number(round2(eq - im));
    w.key("openPl").number(round2(open_pl));
    w.key("equity").number(round2(eq));
    w.key("initialMargin").number(round2(im));
    w.key("maintenanceMargin").number(round2(im * 0.75));
    w.key("netLiquidation").number(round2(eq + open_pl));
    w.key("cashWithoutLoan").number(round2(eq - open_pl));
    // Margin accounts get four times the available funds as stock buying power, and cash accounts
    // get one times.
    w.key("stockBuyingPower").number(round2((eq - im) * (acc.cashType == "CASH" ? 1 : 4)));
    w.key("settledFunds").number(round2(eq * 0.9));
    w.key("dayClosedPl").number(round2(day_closed));
    w.key("dayNetPl").number(round2(day_closed + open_pl * 0.3));
    w.key("dayOpenPl").number(round2(open_pl * 0.3));
    w.close('}');
    w.close('}');
  }

  void positions_body(JsonText& w, Account& acc) {
    // Sends the first n holdings of the account, n from 1 to 30, so later holdings are sent less
    // often.
    const double n = ri(1, 30);
    w.open('[');
    for (int i = 0; i < n; ++i) {
      Holding& p = acc.portfolio[static_cast<std::size_t>(i)];
      const bool stock = p.ins && p.ins->stock();
      const bool forex = p.ins && p.ins->kind == Kind::Forex;
      if (chance(0.3)) {
        const double d = stock ? ri(-20, 20) : ri(-50, 50) / 100;
        const double q = js_round((p.quantity + d) * 100) / 100;
        // A change that would leave zero (or NaN) sets the quantity to 1, so no holding ever
        // reaches zero.
        p.quantity = q == 0 || std::isnan(q) ? 1 : q;
      }
      const double mark = p.ins ? p.ins->mid / p.ins->pow : p.openPrice;
      // Forex quantities count lots of 100000, and the lot size scales cost and cost basis.
      const double lot = forex ? 100000 : 1;
      const double cost = round2(p.quantity * p.openPrice * lot);
      w.open('{');
      w.key("positionKey").open('{');
      w.key("instrumentId").number(p.instrumentId);
      w.key("positionCode").text(p.positionCode);
      w.close('}');
      w.key("quantity").number(p.quantity);
      w.key("cost").number(cost);
      w.key("costBasis").number(round2(cost + (mark - p.openPrice) * p.quantity * lot * 0.01));
      w.key("openCost").number(cost);
      w.key("marginRate").number(stock ? 0.25 : forex ? 0.0333 : 0.1);
      w.key("time").number(p.time);
      w.key("modifiedTime").number(t - ri(0, 3600000));
      w.key("userLogin").text(acc.login);
      w.close('}');
    }
    w.close(']');
  }

  Leg leg_for(const Instrument& ins, double quantity, double price, double filled) {
    // Whether a leg opens is drawn when the leg is made, so the first leg's draw comes before the
    // second leg's.
    return Leg{&ins, quantity, price, filled, chance(0.7)};
  }

  static void write_leg(JsonText& w, const Leg& leg) {
    w.open('{');
    w.key("instrument").text(leg.ins->symbol);
    w.key("positionEffect").text(leg.opening ? "OPENING" : "CLOSING");
    w.key("price").number(leg.price);
    w.key("legRatio").number(1);
    w.key("quantity").number(leg.quantity);
    w.key("filledQuantity").number(leg.filled);
    // Uses the absolute quantity, because a sell leg carries a negative quantity but a positive
    // filled amount.
    w.key("remainingQuantity").number(js_round((std::abs(leg.quantity) - leg.filled) * 100) / 100);
    w.key("averagePrice").number_or_null(leg.filled > 0, leg.price);
    w.close('}');
  }

  static void write_order_instrument(JsonText& w, const Instrument& ins) {
    // Each instrument is an object keyed by its own symbol.
    w.key(ins.symbol).open('{');
    w.key("id").number(ins.id);
    w.key("symbol").text(ins.symbol);
    w.key("type").text(type_name(ins.kind));
    w.key("currency").text(ins.currency);
    w.key("precision").number(ins.precision);
    w.close('}');
  }

  void one_order(JsonText& w) {
    const bool two_legs = chance(0.15);
    const Instrument& ins1 = hot_instrument();
    const Instrument* ins2 = two_legs ? &hot_instrument() : nullptr;
    // A second leg on the same instrument moves to the next index, wrapping 199 to 0.
    if (ins2 == &ins1)
      ins2 = &instruments[static_cast<std::size_t>((ins1.idx + 1) % kUniverse)];
    const double qty_abs = ins1.stock() ? ri(1, 1000) : ri(1, 500) / 100;
    const double qty = chance(0.55) ? qty_abs : -qty_abs;
    const std::string_view type = pick(kOrderTypes);
    const std::string_view status = pick(kStatuses);
    // The order price is mid plus −50 to 50 spreads, at least one tick, then turned into a price.
    const double px = std::max(1.0, ins1.mid + ri(-50, 50) * ins1.spread) / ins1.pow;
    // Filled is the whole size for COMPLETED, 40% rounded to hundredths for PARTIALLY_FILLED, and
    // zero otherwise.
    const double filled = status == "COMPLETED"          ? qty_abs
                          : status == "PARTIALLY_FILLED" ? js_round(qty_abs * 0.4 * 100) / 100
                                                         : 0;
    const double created = t - ri(1000, 5 * kDayMs);
    // The modified time falls between the created time and the clock.
    const double modified = created + ri(0, t - created);
    const double id = next_order_id++;
    std::vector<Leg> legs{leg_for(ins1, qty, px, filled)};
    bool second_written_first = false;
    if (ins2) {
      // The second leg carries the opposite quantity at its own mid and the first leg's filled
      // amount.
      legs.push_back(leg_for(*ins2, -qty, ins2->mid / ins2->pow, filled));
      // The keys' byte order is not always the order written.
      second_written_first = chance(0.5);
    }
    w.open('{');
    w.key("orderId").number(id);
    w.key("orderCode").text("O" + ecmascript_number(id));
    w.key("version").number(ri(1, 6));
    w.key("legCount").number(static_cast<double>(legs.size()));
    w.key("type").text(type);
    w.key("status").text(status);
    // An order is final for every status except WORKING and PARTIALLY_FILLED.
    w.key("finalStatus").boolean(status != "WORKING" && status != "PARTIALLY_FILLED");
    if (chance(0.1))
      w.key("side").text(qty < 0 ? "SELL" : "BUY");
    w.key("legs").open('[');
    for (const Leg& leg : legs)
      write_leg(w, leg);
    w.close(']');
    // In 80% of orders the chain id is the order's own id; otherwise it points 1 to 50 ids back.
    if (chance(0.8))
      w.key("orderChainId").number(id);
    else
      w.key("orderChainId").number(id - ri(1, 50));
    w.key("quantity").number(qty);
    // MARKET and STOP orders carry a null limit price.
    w.key("limitPrice").number_or_null(type != "MARKET" && type != "STOP", px);
    w.key("averagePrice").number_or_null(filled > 0, px);
    w.key("filledQuantity").number(filled);
    w.key("remainingQuantity").number(js_round((qty_abs - filled) * 100) / 100);
    w.key("timeInForce").text(pick(kTimesInForce));
    w.key("instruments").open('{');
    if (second_written_first)
      write_order_instrument(w, *ins2);
    write_order_instrument(w, ins1);
    if (ins2 && !second_written_first)
      write_order_instrument(w, *ins2);
    w.close('}');
    w.key("createdTime").number(created);
    w.key("modifiedTime").number(modified);
    if (filled > 0)
      w.key("lastFillTime").number(modified - ri(0, 1000));
    w.close('}');
  }

  void orders_body(JsonText& w) {
    const double n = ri(1, 10);
    w.open('[');
    for (int i = 0; i < n; ++i)
      one_order(w);
    w.close(']');
  }

  // A full instrument record, drawn with one draw for "open" and, for stocks, one more for the
  // last ISIN digit.
  void instrument_record(JsonText& w, const Instrument& ins) {
    const bool stock = ins.stock();
    const char* kind_words = ins.kind == Kind::Forex    ? "Spot FX"
                             : ins.kind == Kind::Crypto ? "Crypto CFD"
                                                        : "Cash CFD";
    w.open('{');
    w.key("id").number(ins.id);
    w.key("symbol").text(ins.symbol);
    w.key("description").text(ins.symbol + " " + (stock ? "Common Stock" : kind_words));
    w.key("type").text(type_name(ins.kind));
    w.key("subtype").text(stock ? "COMMON" : "CFD");
    w.key("currency").text(ins.currency);
    w.key("currencyPrecision").number(2);
    w.key("precision").number(ins.precision);
    w.key("pipsSize")
        .number(ins.kind == Kind::Forex ? (ins.precision == 3 ? 0.01 : 0.0001) : 1 / ins.pow);
    w.key("quantityIncrement").number(stock ? 1 : 0.01);
    w.key("quantityPrecision").number(stock ? 0 : 2);
    w.key("priceIncrement").number(1 / ins.pow);
    w.key("lotSize").number(ins.kind == Kind::Forex ? 100000 : 1);
    w.key("multiplier").number(1);
    w.key("open").boolean(chance(0.9));
    w.key("tradingHours").text(stock ? "09:30-16:00 America/New_York" : "00:00-24:00 UTC");
    w.key("additionalFields").open('{');
    w.key("exchange").text(ins.exchange);
    if (stock) {
      // For example, id 10004 is padded to "000010004", then one drawn digit is added after it.
      const std::string id = ecmascript_number(ins.id);
      w.key("isin").text("US" + std::string(id.size() < 9 ? 9 - id.size() : 0, '0') + id +
                         ecmascript_number(ri(0, 9)));
    } else {
      w.key("isin").text("");
    }
    // The update time is written as a string, not a number.
    w.key("updated").text(ecmascript_number(t));
    w.close('}');
    w.close('}');
  }

  void instruments_body(JsonText& w, bool all) {
    w.open('[');
    // The full form lists the universe in index order. The partial form sends 1 to 40 random
    // records, and repeats are allowed.
    if (all) {
      for (const Instrument& ins : instruments)
        instrument_record(w, ins);
    } else {
      const double n = ri(1, 40);
      for (int i = 0; i < n; ++i)
        instrument_record(w, instruments[static_cast<std::size_t>(ri(0, 199))]);
    }
    w.close(']');
  }

  static void dx_account(JsonText& w, const Account& a) {
    w.open('{');
    w.key("id").text(a.id);
    w.key("accountCode").text(a.accountCode);
    w.key("paperMoney").boolean(a.paperMoney);
    w.key("cashType").text(a.cashType);
    w.key("tradeAssetTypes").open('[');
    for (const std::string& type : a.tradeAssetTypes)
      w.text(type);
    w.close(']');
    w.key("currency").text("USD");
    w.close('}');
  }

  void accounts_body(JsonText& w, int current_index) {
    w.open('{');
    // The key is followed by an object, so dx_account's open() writes no comma.
    w.key("currentAccount");
    dx_account(w, accounts[static_cast<std::size_t>(current_index)]);
    w.key("availableAccounts").open('[');
    for (const Account& a : accounts)
      dx_account(w, a);
    w.close(']');
    w.close('}');
  }

  void unknown_body(JsonText& w, std::string_view type) {
    if (type == "CASH_TRANSACTIONS") {
      w.open('[');
      w.open('{');
      w.key("id").number(ri(1, 1e6));
      w.key("amount").number(round2((rnd() - 0.5) * 1000));
      w.key("currency").text("USD");
      w.key("time").number(t);
      w.key("comment").text("Commission");
      w.close('}');
      w.close(']');
    } else if (type == "CONVERSION_RATES") {
      w.open('{');
      w.key("rates").open('[');
      for (std::string_view c : kCurrencies) {
        w.open('{');
        w.key("from").text(c);
        w.key("to").text("USD");
        w.key("rate").number(js_round((0.5 + rnd()) * 1e5) / 1e5);
        w.close('}');
      }
      w.close(']');
      w.close('}');
    } else if (type == "MESSAGE") {
      w.open('{');
      w.key("id").number(ri(1, 1e6));
      w.key("text").text("Market opens in 5 minutes");
      w.key("severity").text("INFO");
      w.key("time").number(t);
      w.close('}');
    } else if (type == "EXPOSURES") {
      w.open('[');
      for (const char* currency : {"USD", "EUR"}) {
        w.open('{');
        w.key("currency").text(currency);
        w.key("exposure").number(round2(rnd() * 1e5));
        w.close('}');
      }
      w.close(']');
    } else {
      w.open('[');
      w.close(']');
    }
  }

  // "<length>|{"accountId":..,"body":..,"type":..}", the body written by `body`.
  template <typename Body>
  std::string envelope(std::string_view type, const std::string* account_id, Body body) {
    // The buffer is reused. Cleared here, it holds only this message, and its byte count is the
    // length prefix.
    json.clear();
    JsonText w(json);
    w.open('{');
    // Messages that concern no account carry a null accountId rather than leaving the key out.
    if (account_id)
      w.key("accountId").text(*account_id);
    else
      w.key("accountId").null();
    w.key("body");
    body(w);
    w.key("type").text(type);
    w.close('}');
    // Every text is ASCII, so this byte count also equals the length in UTF-16 code units.
    std::string frame = std::to_string(json.size());
    frame += '|';
    frame += json;
    return frame;
  }

  // In 70% of cases it returns the current account; otherwise any of the three, which may again be
  // the current one.
  int account_at() { return chance(0.7) ? current : static_cast<int>(ri(0, 2)); }

  std::string account_frame(std::string_view type, int index,
                            void (Impl::*body)(JsonText&, Account&)) {
    Account& a = accounts[static_cast<std::size_t>(index)];
    return envelope(type, &a.id, [&](JsonText& w) { (this->*body)(w, a); });
  }

  // Writes a random id in the 8-4-4-4-12 hex layout of a random UUID (third group starting with 4,
  // fourth with one of 8, 9, a or b). Then the clock and "X" follow between bars, all behind the
  // text's length.
  std::string handshake() {
    // One draw after the other: the operands of + are not sequenced.
    std::string id = hex(8);
    id += "-";
    id += hex(4);
    id += "-4";
    id += hex(3);
    id += "-";
    id += "89ab"[static_cast<int>(ri(0, 3))];
    id += hex(3);
    id += "-";
    id += hex(12);
    const std::string text = id + "|" + ecmascript_number(t) + "|X|";
    return std::to_string(text.size()) + "|" + text;
  }

  // The opening picture of a connect: instruments, positions and orders before the accounts (so
  // the state buffers them), then the accounts, then the metrics of every account.
  std::string initial_frame(int index) {
    // Indices 0 to 7 come from next(). 5 to 7 give the metrics of accounts 0 to 2.
    switch (index) {
      case 0:
        return envelope("INSTRUMENTS", nullptr, [&](JsonText& w) { instruments_body(w, true); });
      case 1:
        return account_frame("POSITIONS", 0, &Impl::positions_body);
      case 2:
      case 3:
        return envelope("ORDERS", &accounts[static_cast<std::size_t>(index - 2)].id,
                        [&](JsonText& w) { orders_body(w); });
      case 4:
        return envelope("ACCOUNTS", nullptr, [&](JsonText& w) { accounts_body(w, 0); });
      default:
        return account_frame("ACCOUNT_METRICS", index - 5, &Impl::metrics_body);
    }
  }

  std::string random_frame() {
    // Shares of frame types: quotes 60%, trades 10%, metrics 10%, positions 8%, orders 8%, partial
    // instruments 2%, accounts 1%, unknown types 1%.
    const double r = rnd();
    if (r < 0.60)
      return envelope("QUOTE", nullptr, [&](JsonText& w) { quote_body(w); });
    if (r < 0.70)
      return envelope("TRADE", nullptr, [&](JsonText& w) { trade_body(w); });
    if (r < 0.80)
      return account_frame("ACCOUNT_METRICS", account_at(), &Impl::metrics_body);
    if (r < 0.88)
      return account_frame("POSITIONS", account_at(), &Impl::positions_body);
    if (r < 0.96) {
      const int a = account_at();
      return envelope("ORDERS", &accounts[static_cast<std::size_t>(a)].id,
                      [&](JsonText& w) { orders_body(w); });
    }
    if (r < 0.98)
      return envelope("INSTRUMENTS", nullptr, [&](JsonText& w) { instruments_body(w, false); });
    if (r < 0.99) {
      if (chance(0.5))  // Half of the accounts pushes change the current account.
        current = static_cast<int>(ri(0, 2));
      return envelope("ACCOUNTS", nullptr, [&](JsonText& w) { accounts_body(w, current); });
    }
    const std::string_view type = pick(kUnknownTypes);
    // Half of the unknown messages carry the current account's id and half carry null.
    const std::string* account_id =
        chance(0.5) ? &accounts[static_cast<std::size_t>(current)].id : nullptr;
    return envelope(type, account_id, [&](JsonText& w) { unknown_body(w, type); });
  }

  // The clock moves 1 to 5 ms before each opening frame and 1 to 9 ms before each later one. It
  // moves before the body is drawn, so the body's times use the new value; the handshake does not
  // move it.
  std::string next() {
    const std::int64_t index = emitted++;
    if (index == 0)
      return handshake();
    if (index <= 8) {
      t += ri(1, 5);
      return initial_frame(static_cast<int>(index - 1));
    }
    t += ri(1, 9);
    return random_frame();
  }

  Random random;
  std::vector<Instrument> instruments;
  std::set<std::string, std::less<>> symbols;
  std::array<Account, 3> accounts;
  int current = 0;  // The account that most account messages are about.
  double t = 0;     // The stream's clock, epoch ms.
  // Kept as a double so ecmascript_number can format it; each use takes the value and then counts
  // up.
  double next_order_id = 0;
  double next_position_code = 0;
  // Frames handed out so far. It picks the handshake at 0, the opening picture at 1 to 8, and
  // random frames after that.
  std::int64_t emitted = 0;
  std::string json;  // Kept from frame to frame for its memory.
};

PushCorpus::PushCorpus(std::int64_t seed) : impl_(std::make_unique<Impl>(seed)) {}
PushCorpus::~PushCorpus() = default;

std::string PushCorpus::next() { return impl_->next(); }

// Collects frames into batches and writes each batch once it reaches 1 MiB or the last frame is
// made. The loop stops as soon as the stream fails. Both counts cover every frame made, including
// ones still in an unwritten batch, and bytes leaves out the newlines.
PushCorpusSize write_push_corpus(std::ostream& out, std::int64_t frames, std::int64_t seed) {
  PushCorpus corpus(seed);
  PushCorpusSize size;
  std::string batch;
  while (size.frames < frames && out) {
    const std::string frame = corpus.next();
    ++size.frames;
    size.bytes += static_cast<std::int64_t>(frame.size());
    batch += frame;
    batch += '\n';
    if (batch.size() >= (std::size_t{1} << 20) || size.frames == frames) {
      out.write(batch.data(), static_cast<std::streamsize>(batch.size()));
      batch.clear();
    }
  }
  return size;
}

// Formats a double as JavaScript would, through append_number. The generator uses it for every id
// and count that appears as text.
std::string ecmascript_number(double x) {
  std::string out;
  append_number(out, x);
  return out;
}

}  // namespace tidedesk::testing
