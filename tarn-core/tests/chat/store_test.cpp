// The conversation store over a temporary folder: what a stored file gives the sidebar, which files
// the list leaves out, saves and their failures, deletes, and saves of one id racing each other.
#include "tarn_core/chat/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tarn_core::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class Store : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_ / "chats"; }
  ChatStore store() const { return ChatStore(dir()); }
  void put(const std::string& name, const std::string& content) const { tarn_test::write_file(dir() / name, content); }

  tarn_test::TempDir temp_;
};

// One stored text, read by both readers: the parsed tree (get) and the list's own pass over the
// bytes must agree on every summary.
TEST_F(Store, WhatAStoredFileGivesTheSidebar) {
  struct Case {
    const char* stored;
    std::optional<ChatSummary> expected;
  } cases[] = {
      {R"({"id":"a","title":"Trip","updatedAt":17})", ChatSummary{"a", "Trip", 17}},
      {R"({"id":"a","title":"  two  words ","updatedAt":1})", ChatSummary{"a", "  two  words ", 1}},
      {R"({"id":"a","title":" \t\n "})", ChatSummary{"a", "New chat", 0}},
      // U+3000 and U+00A0 are white space too.
      {"{\"id\":\"a\",\"title\":\"\xE3\x80\x80\xC2\xA0\"}", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a","title":5})", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a"})", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a","updatedAt":-5})", ChatSummary{"a", "New chat", -5}},
      {R"({"id":"a","updatedAt":9223372036854775807})", ChatSummary{"a", "New chat", 9223372036854775807}},
      {R"({"id":"a","updatedAt":-9223372036854775808})", ChatSummary{"a", "New chat", INT64_MIN}},
      {R"({"id":"a","updatedAt":9223372036854775808})", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a","updatedAt":1.5})", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a","updatedAt":5.0})", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a","updatedAt":1e3})", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a","updatedAt":"123"})", ChatSummary{"a", "New chat", 0}},
      {R"({"id":"a","updatedAt":null})", ChatSummary{"a", "New chat", 0}},
      // Only the top object's members count, and the file's own id, not its name.
      {R"({"messages":[{"id":"x","title":"inner","updatedAt":9}],"id":"b","title":"outer"})",
       ChatSummary{"b", "outer", 0}},
      {R"({"meta":{"id":"x"},"title":"t"})", std::nullopt},
      // A repeated member: the later value, as the parsed tree keeps it.
      {R"({"id":"a","updatedAt":3,"updatedAt":4})", ChatSummary{"a", "New chat", 4}},
      {R"({"id":"a","id":7})", std::nullopt},
      {R"({"id":7,"title":"t"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"(["id","a"])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto tree = ordered_json::parse(c.stored);
    EXPECT_EQ(ChatSummary::from_stored(tree), c.expected);
    fs::remove_all(dir());
    put("c.json", c.stored);
    const auto listed = store().list();
    if (c.expected) {
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0], *c.expected);
    } else {
      EXPECT_TRUE(listed.empty());
    }
  }
  EXPECT_EQ(to_json(ChatSummary{"a", "T", -5}).dump(), R"({"id":"a","title":"T","updatedAt":-5})");
}

TEST_F(Store, TheListLeavesOutWhatIsNoConversationFile) {
  put("kept.json", R"({"id":"kept","updatedAt":1})");
  put("kept.json.part", R"({"id":"part","updatedAt":2})");
  put("upper.JSON", R"({"id":"upper","updatedAt":3})");
  put(".json", R"({"id":"dot","updatedAt":4})");
  put("none", R"({"id":"none","updatedAt":5})");
  put("empty.json", "");
  put("broken.json", R"({"id":"broken",)");
  put("trailing.json", R"({"id":"trailing"} x)");
  put("bad-utf8.json", "{\"id\":\"bad\",\"title\":\"\xFF\"}");
  fs::create_directories(dir() / "folder.json");
  fs::create_directories(temp_ / "elsewhere");
  fs::create_symlink(temp_ / "elsewhere", dir() / "to-folder.json");
  fs::create_symlink(temp_ / "missing", dir() / "dangling.json");
  // A link to a conversation is followed.
  put("../outside.json", R"({"id":"linked","updatedAt":6})");
  fs::create_symlink(temp_ / "outside.json", dir() / "linked.json");

  std::vector<std::string> ids;
  for (const auto& s : store().list()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"linked", "kept"}));
}

TEST_F(Store, TheListIsNewestFirstAndKeepsTheFolderOrderForEqualTimes) {
  EXPECT_TRUE(store().list().empty()) << "no folder yet";
  const std::vector<std::pair<std::string, int>> stored = {{"a", 5}, {"b", -1}, {"c", 5}, {"d", 9}, {"e", 5}, {"f", 0}};
  for (const auto& [id, at] : stored) put(id + ".json", ordered_json{{"id", id}, {"updatedAt", at}}.dump());
  // Equal times keep the order the folder listing gives.
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(dir())) listing.push_back(e.path().stem().string());
  std::vector<std::string> fives;
  for (const auto& id : listing) {
    if (id == "a" || id == "c" || id == "e") fives.push_back(id);
  }
  std::vector<std::string> expected = {"d"};
  expected.insert(expected.end(), fives.begin(), fives.end());
  expected.insert(expected.end(), {"f", "b"});
  std::vector<std::string> ids;
  for (const auto& s : store().list()) ids.push_back(s.id);
  EXPECT_EQ(ids, expected);
}

TEST_F(Store, SaveGetAndDelete) {
  const ChatStore s = store();
  // Members in the page's order, not sorted, and the bytes exactly as they came.
  const std::string first = R"({"id":"c-1","title":"Zebra","updatedAt":2,"messages":[{"z":1,"a":"é\n"}],"b":null})";
  ASSERT_TRUE(s.save(ordered_json::parse(first)).ok());
  EXPECT_EQ(tarn_test::read_file(dir() / "c-1.json"), first);
  EXPECT_FALSE(fs::exists(dir() / "c-1.json.part"));
  auto got = s.get("c-1");
  ASSERT_TRUE(got.ok()) << got.error().full();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->dump(), first);

  const std::string second = R"({"updatedAt":3,"id":"c-1"})";
  ASSERT_TRUE(s.save(ordered_json::parse(second)).ok());
  EXPECT_EQ((*s.get("c-1"))->dump(), second);

  // A file named after one id that holds another is listed under its content's id.
  put("other.json", R"({"id":"c-2"})");
  ASSERT_EQ(s.list().size(), 2u);
  EXPECT_EQ(s.list()[1].id, "c-2");
  EXPECT_FALSE(s.get("c-2")->has_value());

  EXPECT_EQ(s.remove("c-1").value_or(false), true);
  EXPECT_EQ(s.remove("c-1").value_or(true), false);
  EXPECT_FALSE(s.get("c-1")->has_value());
}

TEST_F(Store, GetOfWhatIsNoConversation) {
  const ChatStore s = store();
  EXPECT_FALSE(s.get("never")->has_value());
  fs::create_directories(dir() / "folder.json");
  EXPECT_FALSE(s.get("folder")->has_value());
  EXPECT_EQ(s.remove("folder").value_or(true), false);
  EXPECT_TRUE(fs::exists(dir() / "folder.json"));

  put("broken.json", "{\"id\":");
  auto broken = s.get("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), (dir() / "broken.json").string() + " is not a conversation");
  ASSERT_EQ(broken.error().chain().size(), 2u) << "the parser's message is the cause";

  // Any JSON value is stored and read back, not only objects.
  put("number.json", " 42 ");
  EXPECT_EQ((*s.get("number"))->dump(), "42");

  put("../real.json", R"({"id":"linked"})");
  fs::create_symlink(temp_ / "real.json", dir() / "linked.json");
  EXPECT_EQ((*s.get("linked"))->dump(), R"({"id":"linked"})");
}

TEST_F(Store, SaveRefusalsAndFailures) {
  const ChatStore s = store();
  for (const char* value : {R"({"id":5})", R"({"title":"t"})", "null", R"(["id"])", R"("c-1")"}) {
    SCOPED_TRACE(value);
    auto r = s.save(ordered_json::parse(value));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "A conversation needs an id.");
  }
  EXPECT_FALSE(fs::exists(dir()));

  // Text the JSON writer cannot write is refused, the stored file left as it was.
  ASSERT_TRUE(s.save(ordered_json{{"id", "c-1"}, {"title", "kept"}}).ok());
  auto bad = s.save(ordered_json{{"id", "c-1"}, {"title", "\xFF"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Could not write " + (dir() / "c-1.json.part").string());
  EXPECT_EQ(tarn_test::read_file(dir() / "c-1.json"), R"({"id":"c-1","title":"kept"})");

  // A failed rename names the final file and leaves the temporary one for the next save.
  fs::create_directories(dir() / "c-2.json/inside");
  auto rename = s.save(ordered_json{{"id", "c-2"}});
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error().message(), "Could not write " + (dir() / "c-2.json").string());
  EXPECT_TRUE(fs::exists(dir() / "c-2.json.part"));

  // The folder cannot be made under a file.
  tarn_test::write_file(temp_ / "file", "");
  auto create = ChatStore(temp_ / "file/chats").save(ordered_json{{"id", "c-1"}});
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().message(), "Could not create " + (temp_ / "file/chats").string());
}

// Saves of one id from many threads at once: the file is always one whole conversation.
TEST_F(Store, SimultaneousSavesOfOneIdLeaveOneWholeValue) {
  constexpr int kSaves = 50;
  std::vector<std::string> values;
  for (int i = 0; i < kSaves; ++i) {
    values.push_back(ordered_json{{"id", "same"}, {"n", i}, {"body", std::string(200000 + 1000 * i, 'a' + i % 26)}}.dump());
  }
  const ChatStore s = store();
  std::vector<std::thread> threads;
  std::vector<int> failures(kSaves, 0);
  for (int i = 0; i < kSaves; ++i) {
    threads.emplace_back([&, i] { failures[i] = s.save(ordered_json::parse(values[i])).ok() ? 0 : 1; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(failures[i], 0) << i;
  const std::string stored = tarn_test::read_file(dir() / "same.json");
  EXPECT_NE(std::find(values.begin(), values.end(), stored), values.end()) << "a mixed file of " << stored.size() << " bytes";
  ASSERT_EQ(s.list().size(), 1u);
}

}  // namespace
}  // namespace tarn_core::chat
