#include "config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/publication.h"
#include "core/quote.h"
#include "socialconnect/connector.h"
#include "store/session_cleanup.h"
#include "web/server.h"
#include "web/transport.h"

namespace postwach::cmd {
namespace {

using namespace std::chrono_literals;

// The most any count setting may be: far beyond any real use, and small
// enough that the budgets' arithmetic stays exact.
constexpr int kMaxCount = 1'000'000;

// A duration such as "30s", "1500ms", "2m", "1h" or "45" (seconds);
// nullopt when the text is none of these or not positive. At most nine
// digits, so no unit can overflow.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text.substr(0, digits)) value = value * 10 + (c - '0');
  std::string_view unit = text.substr(digits);
  std::chrono::milliseconds duration;
  if (unit.empty() || unit == "s") {
    duration = std::chrono::seconds(value);
  } else if (unit == "ms") {
    duration = std::chrono::milliseconds(value);
  } else if (unit == "m") {
    duration = std::chrono::minutes(value);
  } else if (unit == "h") {
    duration = std::chrono::hours(value);
  } else {
    return std::nullopt;
  }
  if (duration.count() <= 0) return std::nullopt;
  return duration;
}

// "http(s)://host[:port]", optionally with a closing slash: the address
// browsers use, without a path (the service answers at the root), user
// information, query or fragment.
bool plainOrigin(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view host = url.substr(sep + 3);
  if (host.ends_with('/')) host.remove_suffix(1);
  return !host.empty() && host.find_first_of("/?#@\\ ") == std::string_view::npos &&
         std::ranges::none_of(host, [](char c) { return c < 0x21 || c == 0x7f; });
}

// Whether two base URLs name the same place: scheme and host in any case,
// the scheme's own port written or not, a closing slash or not.
bool sameSite(std::string_view a, std::string_view b) {
  auto canonical = [](std::string_view url) {
    std::string out(url);
    std::size_t sep = out.find("://");
    std::size_t hostEnd = sep == std::string::npos ? out.size() : out.find('/', sep + 3);
    if (hostEnd == std::string::npos) hostEnd = out.size();
    std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(hostEnd), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view origin(out.data(), hostEnd);
    std::string rest = out.substr(hostEnd);
    std::string base(origin);
    if (origin.starts_with("https://") && origin.ends_with(":443")) base.resize(base.size() - 4);
    if (origin.starts_with("http://") && origin.ends_with(":80")) base.resize(base.size() - 3);
    while (rest.ends_with('/')) rest.pop_back();
    return base + rest;
  };
  return canonical(a) == canonical(b);
}

// More digits than a duration may have, followed by a unit or nothing: a
// duration far too long rather than no duration.
bool longNumber(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string_view unit = text.substr(digits);
  return digits > 9 && (unit.empty() || unit == "ms" || unit == "s" || unit == "m" || unit == "h");
}

class Reader {
 public:
  explicit Reader(const EnvironmentLookup& lookup) : lookup_(lookup) {}

  // A variable that is set but empty counts as unset.
  std::string text(std::string_view name, std::string_view fallback = "") const {
    std::optional<std::string> value = lookup_(name);
    return value && !value->empty() ? std::move(*value) : std::string(fallback);
  }

  // A duration up to limit (given in the message as limitText): anything
  // longer is refused here rather than overflowing a deadline later.
  core::Result<std::chrono::milliseconds> duration(std::string_view name,
                                                   std::chrono::milliseconds fallback,
                                                   std::chrono::milliseconds limit,
                                                   std::string_view limitText) const {
    std::string value = text(name);
    if (value.empty()) return fallback;
    auto parsed = parseDuration(value);
    if (!parsed && longNumber(value)) {
      return core::fail(std::string(name) + ": höchstens " + std::string(limitText) +
                        " erlaubt: " + core::quote(value));
    }
    if (!parsed) {
      return core::fail(std::string(name) + ": keine gültige Dauer: " + core::quote(value));
    }
    if (*parsed > limit) {
      return core::fail(std::string(name) + ": höchstens " + std::string(limitText) +
                        " erlaubt: " + core::quote(value));
    }
    return *parsed;
  }

  // A whole number from 1 to most (kMaxCount unless given), digits only.
  core::Result<int> count(std::string_view name, int fallback, int most = kMaxCount) const {
    std::string value = text(name);
    if (value.empty()) return fallback;
    int parsed = 0;
    const char* end = value.data() + value.size();
    auto [stop, error] = std::from_chars(value.data(), end, parsed);
    if (error != std::errc() || stop != end || parsed < 1 || parsed > most) {
      return core::fail(std::string(name) + ": keine ganze Zahl von 1 bis " +
                        std::to_string(most) + ": " + core::quote(value));
    }
    return parsed;
  }

 private:
  const EnvironmentLookup& lookup_;
};

// The settings whose value can be malformed, in a fixed order: the first
// malformed one ends the reading and is the one the start reports.
// An IANA zone name that the system's time zone data knows.
bool knownTimeZone(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+') {
      return false;
    }
  }
  const char* dir = std::getenv("TZDIR");
  std::error_code ec;
  return std::filesystem::is_regular_file(
      std::filesystem::path(dir && *dir ? dir : "/usr/share/zoneinfo") / name, ec);
}

core::Status readChecked(const Reader& env, Config& config) {
  const std::string zone = env.text("TIME_ZONE", "Europe/Berlin");
  if (!knownTimeZone(zone)) {
    return core::fail("TIME_ZONE: unbekannte Zeitzone " + core::quote(zone) +
                      " (erwartet z. B. Europe/Berlin; Paket tzdata)");
  }
  config.timeZone = zone;

  auto tsaTimeout = env.duration("TSA_TIMEOUT", web::kDefaultTSATimeout, 24h, "24h");
  if (!tsaTimeout) return std::unexpected(std::move(tsaTimeout.error()));
  config.tsaTimeout = *tsaTimeout;

  auto imageTextTimeout =
      env.duration("IMAGE_TEXT_TIMEOUT", web::kDefaultImageTextTimeout, 10min, "10m");
  if (!imageTextTimeout) return std::unexpected(std::move(imageTextTimeout.error()));
  config.imageTextTimeout = *imageTextTimeout;

  auto minConfidence =
      env.count("IMAGE_TEXT_MIN_CONFIDENCE", extract::kDefaultMinLabelConfidence, 100);
  if (!minConfidence) return std::unexpected(std::move(minConfidence.error()));
  config.minLabelConfidence = *minConfidence;

  auto drainTimeout = env.duration("SHUTDOWN_DRAIN_TIMEOUT", 25s, 24h, "24h");
  if (!drainTimeout) return std::unexpected(std::move(drainTimeout.error()));
  config.drainTimeout = *drainTimeout;

  auto cleanupInterval =
      env.duration("SESSION_CLEANUP_INTERVAL", store::kDefaultSessionCleanupInterval,
                   720h, "720h");
  if (!cleanupInterval) return std::unexpected(std::move(cleanupInterval.error()));
  config.sessionCleanupInterval = *cleanupInterval;

  auto watchDuration = env.duration("WATCH_DURATION", app::kDefaultWatchDuration, 8784h, "8784h");
  if (!watchDuration) return std::unexpected(std::move(watchDuration.error()));
  config.watchDuration = *watchDuration;
  auto watchInterval = env.duration("WATCH_INTERVAL", app::kDefaultWatchInterval, 720h, "720h");
  if (!watchInterval) return std::unexpected(std::move(watchInterval.error()));
  config.watchInterval = *watchInterval;

  auto trustedProxies = web::TrustedProxies::parse(env.text("TRUSTED_PROXIES"));
  if (!trustedProxies) return core::wrapped("TRUSTED_PROXIES: ", std::move(trustedProxies.error()));
  config.trustedProxies = std::move(*trustedProxies);

  const web::QuotaPolicy defaults;
  struct CountSetting {
    std::string_view name;
    int fallback;
    int& value;
  };
  for (const CountSetting& setting : {
           CountSetting{"REGISTRATIONS_PER_HOUR", web::kDefaultRegistrationsPerHour,
                        config.registrationsPerHour},
           CountSetting{"QUOTA_CHECKS_PER_DAY", defaults.checksPerDay, config.quotas.checksPerDay},
           CountSetting{"QUOTA_ARCHIVES_PER_DAY", defaults.archivesPerDay,
                        config.quotas.archivesPerDay},
           CountSetting{"QUOTA_INSIGHTS_PER_DAY", defaults.insightsPerDay,
                        config.quotas.insightsPerDay},
           CountSetting{"QUOTA_PROPOSALS_PER_DAY", defaults.proposalsPerDay,
                        config.quotas.proposalsPerDay},
       }) {
    auto value = env.count(setting.name, setting.fallback);
    if (!value) return std::unexpected(std::move(value.error()));
    setting.value = *value;
  }

  if (std::string key = env.text("TOKEN_ENCRYPTION_KEY"); !key.empty()) {
    auto cipher = store::TokenCipher::fromHex(key);
    if (!cipher) return std::unexpected(std::move(cipher.error()));
    config.tokenCipher = std::move(*cipher);
  }

  // The seal's key and certificate go together; a chain needs both.
  const seal::SealFiles sealFiles{.keyFile = env.text("SEAL_KEY_FILE"),
                                  .certFile = env.text("SEAL_CERT_FILE"),
                                  .chainFile = env.text("SEAL_CHAIN_FILE")};
  if (!sealFiles.keyFile.empty() && sealFiles.certFile.empty()) {
    return core::fail("SEAL_CERT_FILE fehlt: SEAL_KEY_FILE ist gesetzt, das Siegel braucht beide");
  }
  if (sealFiles.keyFile.empty() && !sealFiles.certFile.empty()) {
    return core::fail("SEAL_KEY_FILE fehlt: SEAL_CERT_FILE ist gesetzt, das Siegel braucht beide");
  }
  if (sealFiles.keyFile.empty() && !sealFiles.chainFile.empty()) {
    return core::fail("SEAL_CHAIN_FILE ist gesetzt, aber SEAL_KEY_FILE und SEAL_CERT_FILE fehlen");
  }
  if (!sealFiles.keyFile.empty()) {
    auto sealer = seal::Sealer::load(sealFiles);
    if (!sealer) return std::unexpected(std::move(sealer.error()));
    config.sealer = std::move(*sealer);
  }

  if (!config.publicBaseURL.empty() && !plainOrigin(config.publicBaseURL)) {
    return core::fail("PUBLIC_BASE_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad "
                      "erwartet: " + core::quote(config.publicBaseURL));
  }

  for (const auto& [name, value] :
       {std::pair<std::string_view, std::string&>{"INSTAGRAM_GRAPH_URL", config.instagramGraphURL},
        {"TIKTOK_API_URL", config.tiktokAPIURL}}) {
    if (!plainOrigin(value)) {
      return core::fail(std::string(name) +
                        ": http://Host[:Port] oder https://Host[:Port] ohne "
                        "Pfad erwartet: " +
                        core::quote(value));
    }
    if (value.ends_with('/')) value.pop_back();
  }

  config.testPlatformURL = env.text("POSTWACH_TEST_PLATFORM_URL");
  if (!config.testPlatformURL.empty() && !config.testPlatformURL.starts_with("http://") &&
      !config.testPlatformURL.starts_with("https://")) {
    return core::fail("POSTWACH_TEST_PLATFORM_URL: http:// oder https:// erwartet");
  }

  // A short interval would ask the real platforms for every linked post
  // that often; it is for a platform of one's own only.
  const socialconnect::PlatformHosts real;
  const bool realPlatform = config.testPlatformURL.empty() &&
                            (sameSite(config.instagramGraphURL, real.InstagramGraph) ||
                             sameSite(config.tiktokAPIURL, real.TikTokOpenAPI));
  if (realPlatform && config.watchInterval < app::kMinWatchInterval) {
    return core::fail(
        "WATCH_INTERVAL: mindestens 15m, solange INSTAGRAM_GRAPH_URL oder "
        "TIKTOK_API_URL die Plattform selbst ist: " +
        core::quote(env.text("WATCH_INTERVAL")));
  }
  return {};
}

}  // namespace

Config readConfig(const EnvironmentLookup& lookup, unsigned cores) {
  const Reader env(lookup);
  Config config;
  config.databaseURL = env.text("DATABASE_URL");
  config.rulesDir = env.text("RULES_DIR", "rules");
  config.tsaURL = env.text("TSA_URL");
  config.tsaTrustAnchorsFile = env.text("TSA_TRUST_ANCHORS_FILE");
  config.dossierDir = env.text("DOSSIER_DIR", "dossiers");
  config.assetDir = env.text("ASSET_DIR", "assets");
  config.publicBaseURL = env.text("PUBLIC_BASE_URL");
  config.instagram = {.id = env.text("INSTAGRAM_CLIENT_ID"),
                      .secret = env.text("INSTAGRAM_CLIENT_SECRET")};
  config.tiktok = {.id = env.text("TIKTOK_CLIENT_KEY"), .secret = env.text("TIKTOK_CLIENT_SECRET")};
  const socialconnect::PlatformHosts hosts;
  config.instagramGraphURL = env.text("INSTAGRAM_GRAPH_URL", hosts.InstagramGraph);
  config.tiktokAPIURL = env.text("TIKTOK_API_URL", hosts.TikTokOpenAPI);
  config.port = env.text("PORT", "8080");
  config.metricsAddress = env.text("METRICS_ADDR");

  const int coreCount = static_cast<int>(std::max(1u, cores));
  config.workerThreads = web::defaultWorkerThreads(coreCount);
  config.outsideWorkerThreads = web::kDefaultOutsideWorkerThreads;
  // A connection is borrowed per statement, and a request spends most of
  // its time outside them (parsing, hashing, rendering); archives hold none
  // while they wait on the authority. Half the workers keeps waiting for a
  // connection rare while several instances together stay well within the
  // database's max_connections.
  config.poolSize = config.workerThreads / 2;
  // Recognition is pure CPU: one recogniser per core keeps every core busy
  // without more threads than cores competing for them.
  config.imageTextThreads = coreCount;

  if (auto checked = readChecked(env, config); !checked) {
    config.malformed = std::move(checked.error());
  }
  return config;
}

}  // namespace postwach::cmd
