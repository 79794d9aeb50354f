#include "web/insights_reminder.h"

namespace postwach::web {

insightsReminder computeInsightsReminder(std::string_view postType, core::Timestamp publishedAt,
                                         std::chrono::system_clock::time_point now,
                                         bool hasInsights) {
  using std::chrono::nanoseconds;
  if (postType != "story" || hasInsights || publishedAt == core::Timestamp{}) return {};
  constexpr nanoseconds window = std::chrono::hours(24);
  nanoseconds elapsed = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()) -
                        std::chrono::duration_cast<nanoseconds>(publishedAt.time_since_epoch());
  if (elapsed >= window) {
    return {.Show = true,
            .Urgent = false,
            .Expired = true,
            .Message =
                "Das Zeitfenster für Story-Insights ist bei Instagram nach eigener Aussage "
                "abgelaufen (24 Stunden) — die Kennzahlen sind wahrscheinlich nicht mehr "
                "abrufbar."};
  }
  double remainingHours = std::chrono::duration<double, std::ratio<3600>>(window - elapsed).count();
  auto hours = static_cast<long long>(remainingHours) + 1;
  return {.Show = true,
          .Urgent = true,
          .Expired = false,
          .Message = "Noch ca. " + std::to_string(hours) +
                     " Stunde(n), um die Story-Insights zu sichern, bevor sie bei Instagram "
                     "verschwinden."};
}

}  // namespace postwach::web
