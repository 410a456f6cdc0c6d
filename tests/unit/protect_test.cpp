// Data protection for the current user: round trip, the refusals (changed
// blob, another user's key, missing key), the key file's permissions, and
// first use by several writers at once agreeing on one key.
//
// This file also points the key directory of the whole test binary at a
// temporary directory, so no unit test ever creates or reads the real user's
// key, whichever test file ends up saving a protected store.
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protect_key_dir.h"
#include "test_support.h"

namespace wm {
namespace {

class ProtectKeyDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    platform::setProtectKeyDirForTesting(dir_->file("key"));
  }
  void TearDown() override {
    platform::setProtectKeyDirForTesting("");
    dir_.reset();
  }

 private:
  std::unique_ptr<test::TempDir> dir_;
};
[[maybe_unused]] ::testing::Environment* const kProtectKeyDirEnv =
    ::testing::AddGlobalTestEnvironment(new ProtectKeyDirEnvironment);

using platform::protectBytes;
using platform::unprotectBytes;

class ProtectTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Not created beforehand: first use must make the whole path.
  std::string keyDir = tmp.file("home/.local/share/wickmere");
  test::ScopedProtectKeyDir scoped{keyDir};
  std::string keyFile() const { return keyDir + "/" + platform::kProtectKeyFile; }
};

TEST_F(ProtectTest, RoundTripWithFreshNonceAndPrivateKeyFile) {
  const std::string secret = "{\"app_secret\":\"0123456789abcdef\"}";
  auto a = protectBytes(secret);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = protectBytes(secret);
  ASSERT_TRUE(b.ok());

  EXPECT_EQ(a->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ(static_cast<unsigned char>((*a)[0]), 1);
  EXPECT_EQ(a->find("app_secret"), std::string::npos);
  EXPECT_NE(*a, *b);  // a repeated nonce under GCM would leak the plaintext

  for (const auto* blob : {&*a, &*b}) {
    auto plain = unprotectBytes(*blob);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(*plain, secret);
  }
  EXPECT_EQ(test::readText(keyFile()).size(), 32u);
  EXPECT_EQ(test::fileMode(keyFile()), 0600u);
  EXPECT_EQ(test::fileMode(keyDir), 0700u);
}

TEST_F(ProtectTest, EmptyMapsToEmptyWithoutTouchingTheKey) {
  auto p = protectBytes("");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "");
  auto u = unprotectBytes("");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, "");
  EXPECT_FALSE(std::filesystem::exists(keyDir));
}

TEST_F(ProtectTest, EveryChangedTruncatedOrExtendedBlobIsRefused) {
  auto blob = protectBytes("state");
  ASSERT_TRUE(blob.ok());
  // Version byte, nonce, ciphertext and tag: no byte may change unnoticed.
  for (size_t i = 0; i < blob->size(); ++i) {
    std::string bad = *blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(unprotectBytes(bad).ok()) << "byte " << i;
  }
  EXPECT_FALSE(unprotectBytes(blob->substr(0, blob->size() - 1)).ok());
  EXPECT_FALSE(unprotectBytes(*blob + "x").ok());
  EXPECT_FALSE(unprotectBytes(blob->substr(0, 5)).ok());
  EXPECT_TRUE(unprotectBytes(*blob).ok());
}

TEST_F(ProtectTest, AnotherUsersBlobIsRefused) {
  auto mine = protectBytes("mine");
  ASSERT_TRUE(mine.ok());
  test::TempDir otherHome;
  test::ScopedProtectKeyDir other(otherHome.file("wickmere"));
  ASSERT_TRUE(protectBytes("theirs").ok());  // the other user has a key of their own
  auto opened = unprotectBytes(*mine);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("failed authentication"), std::string::npos) << opened.error().message();
}

TEST_F(ProtectTest, MissingKeyFileIsRefusedAndNotRecreated) {
  auto blob = protectBytes("state");
  ASSERT_TRUE(blob.ok());
  ASSERT_TRUE(std::filesystem::remove(keyFile()));
  auto opened = unprotectBytes(*blob);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find(keyFile()), std::string::npos) << opened.error().message();
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

TEST_F(ProtectTest, DamagedKeyFileIsNeverReplaced) {
  std::filesystem::create_directories(keyDir);
  test::writeText(keyFile(), "short");
  EXPECT_FALSE(protectBytes("state").ok());
  EXPECT_EQ(test::readText(keyFile()), "short");
}

TEST_F(ProtectTest, WritersStartingTogetherAgreeOnOneKey) {
  for (int round = 0; round < 5; ++round) {
    test::TempDir home;
    test::ScopedProtectKeyDir fresh(home.file("wickmere"));
    constexpr int kWriters = 8;
    std::vector<std::string> blobs(kWriters);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        auto b = protectBytes("writer " + std::to_string(i));
        if (b.ok()) blobs[i] = *b;
      });
    }
    for (auto& t : writers) t.join();
    // Every blob must open with the key that ended up on disk.
    for (int i = 0; i < kWriters; ++i) {
      ASSERT_FALSE(blobs[i].empty()) << "round " << round << " writer " << i;
      auto plain = unprotectBytes(blobs[i]);
      ASSERT_TRUE(plain.ok()) << "round " << round << " writer " << i << ": " << plain.error().message();
      EXPECT_EQ(*plain, "writer " + std::to_string(i));
    }
    // Only the key itself remains: no temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.file("wickmere"))) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

}  // namespace
}  // namespace wm
