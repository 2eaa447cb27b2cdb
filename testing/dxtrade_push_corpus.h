#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace tidedesk::testing {

// A seeded stream of DXtrade push frames shaped like a long live session, for the push path's
// benchmark and tests. Frame 0 is the handshake "<length>|<tracking id>|<epoch ms>|X|"; frames
// 1-8 are the opening picture of a connect (all 200 instruments, positions and orders pushed
// before the accounts, the accounts, the metrics of the three accounts); then a random mix: 60%
// quotes (1-20 items), 10% trades, 10% metrics, 8% positions (some of unknown instruments), 8%
// orders (some with two legs), 2% instruments, 1% accounts (half of them switch the current
// account), 1% unknown types (the lower-case "orders" among them). One envelope
// "<length>|{"accountId":..,"body":..,"type":..}" per frame; all text is ASCII without "|" in the
// JSON or line ends.
//
// The frames depend only on the seed (its low 32 bits), and a shorter stream is a prefix of a
// longer one. They are byte for byte those of the Node.js generator that wrote the earlier
// reference corpus (the same mulberry32 draws in the same order, numbers written as JavaScript
// writes them), so figures measured on either stay comparable.
class PushCorpus {
 public:
  explicit PushCorpus(std::int64_t seed);
  ~PushCorpus();
  PushCorpus(const PushCorpus&) = delete;
  PushCorpus& operator=(const PushCorpus&) = delete;

  // The next frame, without a line end.
  std::string next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What write_push_corpus wrote.
struct PushCorpusSize {
  std::int64_t frames = 0;
  std::int64_t bytes = 0;  // Frame text, line ends not counted.
};

// Writes the first `frames` frames of the seed's stream to `out`, each followed by "\n", in
// batches of about 1 MiB. Stops after the first failed write; the caller checks `out`.
PushCorpusSize write_push_corpus(std::ostream& out, std::int64_t frames, std::int64_t seed);

// `x` as JavaScript's Number::toString writes it (and so JSON.stringify for finite numbers):
// the shortest digits that read back as `x`, in plain notation for 1e-6 <= |x| < 1e21 and as
// "<digits>e<sign><exponent>" beyond; -0 is "0".
std::string ecmascript_number(double x);

}  // namespace tidedesk::testing
