// The release feed: a bad key list, manifest forms, version order, feed addresses and whole checks
// against feeds on disk and behind real and misbehaving servers.
#include "tarn_core/update/source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "feed_support.h"
#include "log_capture.h"
#include "runtime/http_servers.h"
#include "tarn_core/time_text.h"

namespace {

namespace fs = std::filesystem;
using tarn_core::update::source::CheckResult;
using tarn_core::update::source::Release;
using tarn_core::update::source::SourceOptions;
using tarn_core::update::source::UpdateSource;
using tarn_test::MemoryStore;
using tarn_test::options_with_feed;
namespace source = tarn_core::update::source;

// A key list whose only line decodes to 3 bytes leaves the source with no keys and logs an ERROR
// naming release-keys.txt and the line's error, while construction itself still succeeds.
TEST(ReleaseKeys, BadListLeavesTheSourceWithNoKeysAndSaysSo) {
  tarn_test::LogCapture log;
  SourceOptions options;
  options.keys = "AAAA\n";
  // Every environment variable reads as unset.
  options.env = [](const char*) { return std::optional<std::string>(); };
  UpdateSource s(nullptr, options);
  EXPECT_TRUE(s.keys().empty());
  EXPECT_NE(log.text().find("ERROR tarn_core::update::source: release-keys.txt is unreadable: bad release key line: "
                            "AAAA: an Ed25519 public key is 32 bytes, this one is 3"),
            std::string::npos)
      << log.text();
}

TEST(ReleaseManifest, Forms) {
  const std::string sha(64, 'b');
  // with() parses the base manifest and replaces one member by raw JSON; without() drops one. Both
  // re-dump the text, which is never signed, so only parse_release is exercised.
  auto with = [&](const std::string& member, const std::string& json_value) {
    auto j = nlohmann::ordered_json::parse(tarn_test::manifest_text({.sha256 = sha}));
    j[member] = nlohmann::ordered_json::parse(json_value);
    return j.dump();
  };
  auto without = [&](const std::string& member) {
    auto j = nlohmann::ordered_json::parse(tarn_test::manifest_text({.sha256 = sha}));
    j.erase(member);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<uint64_t> size;  // none: not a manifest
    std::string check = "";        // "member=value" also read
  };
  // Size rules: numbers, and trimmed digit texts with an optional plus, are read. Fractions are
  // cut toward zero. A number beyond int64 is clamped to its maximum, while such a text is
  // refused. Anything below 1 after the cut, a sign alone or doubled, an inner space or a
  // non-numeric value refuses the manifest.
  const std::vector<Case> cases = {
      {"size as a number", with("size", "123"), 123},
      {"size as a text", with("size", "\" 123 \""), 123},
      {"size text with a plus", with("size", "\"+7\""), 7},
      {"fractional size is cut", with("size", "1.9"), 1},
      {"size beyond the signed range", with("size", "18446744073709551615"), 9223372036854775807ull},
      {"size text beyond the signed range", with("size", "\"9223372036854775808\""), std::nullopt},
      {"size 0", with("size", "0"), std::nullopt},
      {"size below 1 after the cut", with("size", "0.9"), std::nullopt},
      {"negative size", with("size", "-5"), std::nullopt},
      {"negative size text", with("size", "\"-5\""), std::nullopt},
      {"size missing", without("size"), std::nullopt},
      {"size not a number", with("size", "\"12 kB\""), std::nullopt},
      {"size true", with("size", "true"), std::nullopt},
      {"size text between Unicode spaces", with("size", "\"\\u00A0\\t123\\u3000\""), 123},
      {"size text with leading zeros", with("size", "\"000123\""), 123},
      {"size text at the signed limit", with("size", "\"9223372036854775807\""), 9223372036854775807ull},
      {"size text with a sign alone", with("size", "\"+\""), std::nullopt},
      {"size text with two signs", with("size", "\"+-5\""), std::nullopt},
      {"size text with a fraction", with("size", "\"1.5\""), std::nullopt},
      {"size text with a space inside", with("size", "\"1 5\""), std::nullopt},
      {"sha256 of 63 characters", with("sha256", "\"" + std::string(63, 'b') + "\""), std::nullopt},
      {"sha256 of 65 characters", with("sha256", "\"" + std::string(65, 'b') + "\""), std::nullopt},
      {"sha256 lower-cased", with("sha256", "\"" + std::string(64, 'B') + "\""), 100, "sha256=" + sha},
      {"empty published", with("published", "\"\""), 100, "published=null"},
      {"missing published", without("published"), 100, "published=null"},
      {"published with an offset", with("published", "\"2026-11-02 12:30:00.5+02:00\""), 100,
       "published=2026-11-02T10:30:00.500Z"},
      {"published with t and a leap second", with("published", "\"2016-12-31t23:59:60Z\""), 100,
       "published=2017-01-01T00:00:00Z"},
      {"bad published", with("published", "\"yesterday\""), std::nullopt},
      {"published as a number", with("published", "20261102"), std::nullopt},
      {"a number for a text", with("version", "2"), 100, "version=2"},
      {"a boolean for a text", with("notes", "true"), 100, "notes=true"},
      {"null commit reads empty", with("commit", "null"), 100, "title=0.6.0"},
      {"array channel reads empty", with("channel", "[\"stable\"]"), std::nullopt},
      {"empty file", with("file", "\"\""), std::nullopt},
      {"missing url", without("url"), std::nullopt},
      {"not an object", "[1, 2]", std::nullopt},
      {"not JSON", "{\"channel\": ", std::nullopt},
  };
  // The base manifest's size is 100, which the cases checking another member expect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = source::parse_release(c.manifest);
    // A refused manifest must stay refused. An accepted one is checked for its size, and any check
    // member is compared against serialize(): strings as they are, other JSON by its dump.
    ASSERT_EQ(r.has_value(), c.size.has_value());
    if (!r) continue;
    EXPECT_EQ(r->size, *c.size);
    if (!c.check.empty()) {
      const std::string key = c.check.substr(0, c.check.find('='));
      const auto j = r->serialize();
      const auto& value = j[key];
      // An offset in published is moved to UTC with milliseconds kept. A lower-case t and a leap
      // second are accepted, with second 60 rolling into the next minute. Numbers and booleans
      // given for text members read as their JSON text.
      EXPECT_EQ(value.is_string() ? value.get<std::string>() : value.dump(), c.check.substr(key.size() + 1));
    }
  }
}

// serialize writes members in a fixed order ending with title. The title is "version (commit)"
// while a commit exists and the version alone once it is cleared, and a reset published becomes
// null.
TEST(ReleaseManifest, SerialisesInOrder) {
  Release r = *source::parse_release(tarn_test::manifest_text({}));
  EXPECT_EQ(r.serialize().dump(),
            "{\"channel\":\"stable\",\"version\":\"0.6.0\",\"file\":\"tarn-setup-0.6.0.exe\","
            "\"url\":\"https://downloads.example/tarn-setup-0.6.0.exe\",\"sha256\":\"" +
                std::string(64, 'a') +
                "\",\"size\":100,\"commit\":\"1a2b3c4\",\"notes\":\"Faster clips.\","
                "\"published\":\"2026-11-02T10:00:00Z\",\"title\":\"0.6.0 (1a2b3c4)\"}");
  r.published.reset();
  r.commit.clear();
  const auto j = r.serialize();
  EXPECT_TRUE(j["published"].is_null());
  EXPECT_EQ(j["title"], "0.6.0");
}

TEST(ReleaseVersions, Order) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const std::vector<Case> cases = {
      {"0.5.52", "0.5.52", std::strong_ordering::equal},
      {"0.5.52", "0.5.52.0", std::strong_ordering::equal},
      {"0.5.52-rc1", "0.5.52", std::strong_ordering::equal},
      {"0.5.52+build7", "0.5.52", std::strong_ordering::equal},
      {" 0.5.52 beta", "0.5.52", std::strong_ordering::equal},
      {"0.5.100", "0.5.52", std::strong_ordering::greater},
      {"0.5.51", "0.5.52", std::strong_ordering::less},
      {"1", "0.9.9", std::strong_ordering::greater},
      {"v1.2", "0.2", std::strong_ordering::equal},
      {"-1.0", "0", std::strong_ordering::equal},
      {"1. 2.3", "1.0", std::strong_ordering::equal},
      {"1 .2", "1", std::strong_ordering::equal},
      {"1.99999999999999999999", "1.0", std::strong_ordering::equal},
      {"", "0.0", std::strong_ordering::equal},
      {"0.0.1", "", std::strong_ordering::greater},
      {"1.\u00A02", "1.2", std::strong_ordering::equal},
      {"1.002", "1.2", std::strong_ordering::equal},
      {"1.18446744073709551615", "1.18446744073709551614", std::strong_ordering::greater},
      {"1.18446744073709551616", "1.0", std::strong_ordering::equal},
      {"1.x.3", "1.0.3", std::strong_ordering::equal},
      {"1..3", "1.0.3", std::strong_ordering::equal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(source::compare_versions(c.a, c.b), c.order);
  }
}

// Newer means a higher version on any channel. An equal version counts only on dev, matched in any
// letter case, and only when the release has a commit differing from the build's in any case and a
// published time later than a known build time.
TEST(ReleaseVersions, IsNewerThanThisBuild) {
  const auto build = tarn_core::build_info::BuildInfo::make("0.5.52", "8d3d99c", "1793213724");  // 2026-10-28
  // The same build with an empty time text, for the row whose build time is unknown.
  const auto no_time = tarn_core::build_info::BuildInfo::make("0.5.52", "8d3d99c", "");
  struct Row {
    const char* name;
    std::string version, commit, published, channel;
    bool with_time;
    bool newer;
  };
  const std::vector<Row> rows = {
      {"higher version on stable", "0.5.53", "", "", "stable", true, true},
      {"lower version on dev", "0.5.51", "ffff", "2027-01-01T00:00:00Z", "dev", true, false},
      {"same version on stable", "0.5.52", "ffff", "2027-01-01T00:00:00Z", "stable", true, false},
      {"same version on dev, later build", "0.5.52", "ffff", "2026-10-29T00:00:00Z", "DEV", true, true},
      {"same version on dev, same commit in capitals", "0.5.52", "8D3D99C", "2026-10-29T00:00:00Z", "dev", true, false},
      {"same version on dev, no commit", "0.5.52", "", "2026-10-29T00:00:00Z", "dev", true, false},
      {"same version on dev, no published time", "0.5.52", "ffff", "", "dev", true, false},
      {"same version on dev, earlier build", "0.5.52", "ffff", "2026-10-27T00:00:00Z", "dev", true, false},
      {"same version on dev, build time unknown", "0.5.52", "ffff", "2026-10-29T00:00:00Z", "dev", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Release rel;
    rel.version = r.version;
    rel.commit = r.commit;
    // An empty published text leaves rel.published unset.
    if (!r.published.empty()) rel.published = tarn_core::time_text::parse_rfc3339(r.published);
    EXPECT_EQ(rel.is_newer_than(r.with_time ? build : no_time, r.channel), r.newer);
  }
}

// Texts with a scheme are kept as written, in their own letter case. Anything else is a path, made
// absolute against the current folder and turned into a file URL with spaces and backslashes
// percent-encoded. A trailing slash is added exactly when the path names an existing folder.
TEST(ReleaseFeed, FeedLocation) {
  tarn_test::TempDir t;
  fs::create_directories(t / "my feeds");
  tarn_test::write_file(t / "feed.json", "{}");
  const std::string folder_url = "file://" + t.path().string() + "/my%20feeds/";
  struct Case {
    std::string text, location;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"https://feeds.example/tarn", "https://feeds.example/tarn"},
      {"HTTP://x", "HTTP://x"},
      {"file:///srv/feed/", "file:///srv/feed/"},
      {(t / "my feeds").string(), folder_url},
      {(t / "my feeds").string() + "/", folder_url},
      {(t / "feed.json").string(), "file://" + t.path().string() + "/feed.json"},
      {(t / "missing").string(), "file://" + t.path().string() + "/missing"},
      // A drive path is a path: one letter before the colon is no scheme.
      {"C:\\feeds", "file://" + fs::current_path().string() + "/C:%5Cfeeds"},
      {"relative/feed", "file://" + fs::current_path().string() + "/relative/feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(source::feed_location(c.text), c.location);
  }
}

// The feed base is the environment text, trimmed. Unset, blank or non-UTF-8 text falls back to the
// built-in address. The result loses every final slash, and the source stays enabled in each case.
TEST(ReleaseFeed, FeedBaseAndChannel) {
  tarn_test::TempDir t;
  const std::string builtin = "https://downloads.tarn.invalid/tarn";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, builtin},
      {"blank", " \t", builtin},
      {"not UTF-8", std::string("/srv/\xff"), builtin},
      {"a folder loses its final slash", "  " + t.path().string() + "  ", "file://" + t.path().string()},
      {"an address loses every final slash", "http://127.0.0.1:9/feed//", "http://127.0.0.1:9/feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSource s(nullptr, options_with_feed(c.env));
    EXPECT_EQ(s.feed_base(), c.base);
    EXPECT_TRUE(s.enabled());
  }
  struct Stored {
    std::optional<std::string> value;
    const char* channel;
  };
  // The stored channel is trimmed and lower-cased. Only dev selects dev; any other value, an empty
  // one or none gives stable.
  for (const Stored& c : std::vector<Stored>{{std::nullopt, "stable"},
                                             {"dev", "dev"},
                                             {" DEV\n", "dev"},
                                             {"beta", "stable"},
                                             {"stable", "stable"},
                                             {"", "stable"}}) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    UpdateSource s(std::make_shared<MemoryStore>(c.value), options_with_feed(std::nullopt));
    EXPECT_EQ(s.channel(), c.channel);
  }
  // With no store at all the channel is stable too.
  EXPECT_EQ(UpdateSource(nullptr, options_with_feed(std::nullopt)).channel(), "stable");
}

// One check of a feed folder whose stable and dev channels the case fills.
TEST(ReleaseFeed, ChecksOfAFeedOnDisk) {
  const std::string sha(64, 'c');
  const std::string newer = tarn_test::manifest_text({.sha256 = sha});
  std::string changed = newer;
  changed[changed.find("Faster")] = 'f';
  std::string exactly_cap = tarn_test::manifest_text({.version = "0.7.0", .sha256 = sha});
  // Inserts spaces before the last character so the manifest is exactly kManifestCap bytes. The
  // over-cap case adds one more byte, and its error text gives that cap as 65536.
  exactly_cap.insert(exactly_cap.size() - 1, UpdateSource::kManifestCap - exactly_cap.size(), ' ');
  struct Case {
    const char* name;
    std::string channel;  // the channel asked for
    std::string manifest;
    std::string signature;  // empty: signed with the test key
    std::string keys = tarn_test::test_key_list();
    bool offered = false;
    std::string error = "";  // "{}" stands for the manifest's address
  };
  // A changed byte under the original's signature, and key lists lacking the test key, both read
  // as not signed. A downgrade or the same build is neither offered nor an error.
  const std::vector<Case> cases = {
      {"a newer signed build", "stable", newer, "", tarn_test::test_key_list(), true},
      {"exactly the cap", "stable", exactly_cap, "", tarn_test::test_key_list(), true},
      {"one byte over the cap", "stable", exactly_cap + " ", "", tarn_test::test_key_list(), false,
       "could not read {}: more than 65536 bytes"},
      {"Dev fetched on dev", "dev", tarn_test::manifest_text({.channel = "Dev", .sha256 = sha}), "",
       tarn_test::test_key_list(), true},
      {"stable fetched on dev", "dev", newer, "", tarn_test::test_key_list(), false,
       "the manifest at {} is for the stable channel; ignored"},
      {"changed by a byte", "stable", changed, tarn_test::sign(newer), tarn_test::test_key_list(), false,
       "the manifest at {} is not signed by Tarn; ignored"},
      {"the shipped key list alone", "stable", newer, "", std::string(source::builtin_release_keys()), false,
       "the manifest at {} is not signed by Tarn; ignored"},
      {"an empty key list", "stable", newer, "", "", false, "the manifest at {} is not signed by Tarn; ignored"},
      {"signed but not a manifest", "stable", tarn_test::manifest_text({.sha256 = std::string(63, 'c')}), "",
       tarn_test::test_key_list(), false, "the manifest at {} is not in the expected form; ignored"},
      {"a downgrade", "stable", tarn_test::manifest_text({.version = "0.5.51", .sha256 = sha}), "",
       tarn_test::test_key_list(), false, ""},
      {"the same build", "stable", tarn_test::manifest_text({.version = "0.5.52", .sha256 = sha}), "",
       tarn_test::test_key_list(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::FeedFolder feed;
    // An empty signature in a case means the case's manifest is signed with the test key.
    feed.put(c.channel, c.manifest, c.signature.empty() ? tarn_test::sign(c.manifest) : c.signature);
    UpdateSource s(nullptr, options_with_feed(feed.root().string(), c.keys));
    const CheckResult r = s.check(c.channel);
    EXPECT_EQ(r.release.has_value(), c.offered);
    std::string error = c.error;
    // The "{}" is replaced by the feed's manifest address for the channel asked for.
    if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, feed.manifest_url(c.channel));
    EXPECT_EQ(r.error.value_or(""), error);
  }
}

// The files are served by two servers: a normal one, which also answers the /moved path of the
// redirect case, and a misbehaving one. A manifest without its .sig is reported under the
// manifest's own address with the HTTP status.
TEST(ReleaseFeed, ChecksAgainstServers) {
  tarn_test::TempDir root;
  const std::string manifest = tarn_test::manifest_text({.sha256 = std::string(64, 'd')});
  tarn_test::write_file(root / "good/stable/latest.json", manifest);
  tarn_test::write_file(root / "good/stable/latest.json.sig", tarn_test::sign(manifest));
  tarn_test::write_file(root / "nosig/stable/latest.json", manifest);
  tarn_test::Nginx nginx(root.path());
  tarn_test::MisbehavingServer odd(root.path());
  struct Case {
    const char* name;
    std::string base;
    bool offered;
    std::string error;  // "{}" stands for the manifest's address
  };
  const std::vector<Case> cases = {
      {"over HTTP", nginx.url("/good"), true, ""},
      {"after a redirect", nginx.url("/moved/good"), true, ""},
      {"a missing .sig names the manifest", nginx.url("/nosig"), false, "could not read {}: HTTP 404"},
      {"a missing feed", nginx.url("/none"), false, "could not read {}: HTTP 404"},
      {"an endless manifest stops at the cap", odd.url("/endless"), false, "could not read {}: more than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSource s(nullptr, options_with_feed(c.base));
    const CheckResult r = s.check("stable");
    EXPECT_EQ(r.release.has_value(), c.offered);
    std::string error = c.error;
    // Manifests live at base/stable/latest.json, which is what the error texts name.
    if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, c.base + "/stable/latest.json");
    EXPECT_EQ(r.error.value_or(""), error);
  }
}

// The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9, whether read from a file
// or a chunked reply. An endless reply stops at its cap. An HTTP error status, a file URL with a
// host, or text that is no URL each give their own error text.
TEST(ReleaseFeed, FetchLimitedStopsAtTheCap) {
  tarn_test::TempDir root;
  tarn_test::write_file(root / "ten", std::string(10, 'x'));
  tarn_test::MisbehavingServer odd(root.path());
  tarn_core::update::HttpClient client({std::chrono::seconds(10), std::chrono::seconds(10)});
  struct Case {
    std::string url;
    uint64_t cap;
    std::string bytes_or_error;
  };
  const std::string file = tarn_core::update::file_url(root / "ten", false);
  const std::vector<Case> cases = {
      {file, 10, std::string(10, 'x')},
      {file, 9, "more than 9 bytes"},
      {odd.url("/chunked/ten"), 10, std::string(10, 'x')},
      {odd.url("/chunked/ten"), 9, "more than 9 bytes"},
      {odd.url("/endless"), 4096, "more than 4096 bytes"},
      {odd.url("/status/500"), 10, "HTTP 500"},
      {"file://otherhost/ten", 10, "bad URL file://otherhost/ten"},
      {"not a url", 10, "bad URL not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = source::fetch_limited(client, c.url, c.cap);
    EXPECT_EQ(r.ok() ? *r : r.error().full(), c.bytes_or_error);
  }
}

// A wrong size or digest refuses the download and deletes the file. The digest is matched in any
// letter case. The message shows the first 12 characters of the actual digest and the manifest's
// digest cut to 12 bytes. Where 12 bytes would end inside é, the manifest's digest is shown whole;
// a short one such as abc is shown whole as well.
TEST(ReleaseDownload, Verification) {
  const std::string bytes(100, 'z');
  struct Case {
    const char* name;
    std::string content;
    std::string sha256;  // "*" the file's own digest, "^" the same in capitals
    uint64_t size;
    std::string error;  // empty: accepted, the file stays
  };
  const std::vector<Case> cases = {
      {"matching", bytes, "*", 100, ""},
      {"digest in capitals", bytes, "^", 100, ""},
      {"99 bytes for 100", bytes.substr(0, 99), "*", 100, "the download is 99 bytes, the manifest says 100; refused"},
      {"another digest", bytes, std::string(64, 'f'), 100,
       "the download's sha256 %s\u2026 is not the manifest's ffffffffffff\u2026; refused"},
      {"a short digest", bytes, "abc", 100, "the download's sha256 %s\u2026 is not the manifest's abc\u2026; refused"},
      {"a digest that would be cut inside a character", bytes, "01234567890\u00e9" + std::string(50, '0'), 100,
       "the download's sha256 %s\u2026 is not the manifest's 01234567890\u00e9" + std::string(50, '0') +
           "\u2026; refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir t;
    const fs::path file = t / "tarn-setup.exe";
    tarn_test::write_file(file, c.content);
    // sha256_file gives 64 hex characters, and their first 12 fill the %s in the expected
    // messages.
    const std::string actual = source::sha256_file(file).value();
    ASSERT_EQ(actual.size(), 64u);
    Release r;
    r.size = c.size;
    std::string upper = actual;
    // The unsigned char cast keeps toupper defined for every byte value.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    r.sha256 = c.sha256 == "*" ? actual : c.sha256 == "^" ? upper : c.sha256;
    auto v = source::verify_download(file, r);
    std::string error = c.error;
    if (auto at = error.find("%s"); at != std::string::npos) error.replace(at, 2, actual.substr(0, 12));
    EXPECT_EQ(v.ok() ? "" : v.error().full(), error);
    // A refused download is deleted; an accepted one stays.
    EXPECT_EQ(fs::exists(file), c.error.empty());
  }
}

}  // namespace
