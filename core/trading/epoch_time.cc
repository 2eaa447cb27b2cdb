#include "core/trading/epoch_time.h"

#include <limits>

#include <fmt/format.h>

namespace tidedesk {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian civil date.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The range of years that the time text can hold.
constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

}  // namespace

std::string format_epoch_ms_utc(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  const std::int64_t remainder = ms - seconds * 1000;
  // A negative remainder wraps to a nanosecond count that no instant has.
  const auto nanos = static_cast<std::uint32_t>(remainder * 1'000'000);
  std::int64_t day = seconds / 86400;
  if (seconds % 86400 < 0)
    --day;
  const std::int64_t second_of_day = seconds - day * 86400;
  const std::int64_t day_number = day + 719163;
  if (day_number < std::numeric_limits<std::int32_t>::min() ||
      day_number > std::numeric_limits<std::int32_t>::max() || nanos >= 2'000'000'000u) {
    return "";
  }
  const CivilDate date = civil_from_days(day);
  if (date.year < kMinYear || date.year > kMaxYear)
    return "";
  if (date.year >= 0 && date.year <= 9999) {
    // Written by hand: orders of every push message carry these times.
    char text[] = "0000-00-00T00:00:00Z";
    const auto put = [&](std::size_t at, std::int64_t value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10)
        text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, date.year, 4);
    put(5, date.month, 2);
    put(8, date.day, 2);
    put(11, second_of_day / 3600, 2);
    put(14, second_of_day / 60 % 60, 2);
    put(17, second_of_day % 60, 2);
    return std::string(text, sizeof text - 1);
  }
  // Years beyond four digits, and those before year 0, carry their sign (ISO 8601 expanded).
  const std::string year =
      fmt::format("{}{:04}", date.year < 0 ? '-' : '+', date.year < 0 ? -date.year : date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace tidedesk
