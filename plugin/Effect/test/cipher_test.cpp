// The bundle-file cipher against OpenSSL's command-line Blowfish, and its refusals.
#include "misc/BundleCipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

fnd::Data bytes(const std::string& s) { return fnd::Data(s.begin(), s.end()); }

struct Ctx {
  explicit Ctx(const char* pass) : c(D142185IR07I4556(pass)) {}
  ~Ctx() { R0E0Z1841O52VO11(c); }
  DorvixCipherContext* c;
};

TEST(BundleCipher, RoundTripsAtEveryPaddingLength) {
  Ctx ctx(dorvix::kDefaultBundleCipherPassphrase);
  ASSERT_NE(ctx.c, nullptr);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 1000u}) {
    fnd::Data plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = std::uint8_t(i * 37 + 11);
    auto block = dorvix::encipherBundleData(ctx.c, plain);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), std::max<size_t>(8, (n + 7) / 8 * 8) + 4);
    auto back = R87I11Z3A33D2083(ctx.c, *block);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(BundleCipher, MatchesOpenSSLBlowfishECB) {
  // A 16-byte passphrase, so the command line uses the same key bytes (it pads shorter keys).
  const char* pass = "0123456789ABCDEF";
  const std::string plain = "Dorvix effects!!";  // two whole blocks, no padding needed
  FILE* p = popen(
      "printf 'Dorvix effects!!' | openssl enc -bf-ecb -provider legacy -provider default "
      "-K 30313233343536373839414243444546 -nopad 2>/dev/null | od -An -tx1 -v",
      "r");
  ASSERT_NE(p, nullptr);
  std::string hex;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) hex += buf;
  pclose(p);
  std::string expected;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) expected += c;
  if (expected.size() != 32) GTEST_SKIP() << "openssl command line without Blowfish";
  Ctx ctx(pass);
  auto block = dorvix::encipherBundleData(ctx.c, bytes(plain));
  ASSERT_TRUE(block);
  std::string ours;
  for (size_t i = 0; i < 16; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", (*block)[i]);
    ours += h;
  }
  EXPECT_EQ(ours, expected);
}

TEST(BundleCipher, RefusesShortAndLyingBlocks) {
  Ctx ctx(dorvix::kDefaultBundleCipherPassphrase);
  auto block = *dorvix::encipherBundleData(ctx.c, bytes("configuration text"));
  EXPECT_FALSE(R87I11Z3A33D2083(ctx.c, fnd::Data(7, 0)));
  EXPECT_FALSE(R87I11Z3A33D2083(ctx.c, fnd::Data{}));
  // Cut off the last cipher block: the stated length now exceeds the data.
  fnd::Data truncated(block.begin(), block.end() - 12);
  truncated.insert(truncated.end(), block.end() - 4, block.end());
  EXPECT_FALSE(R87I11Z3A33D2083(ctx.c, truncated));
  // A trailer stating 4 GB.
  fnd::Data lying = block;
  std::fill(lying.end() - 4, lying.end(), 0xff);
  EXPECT_FALSE(R87I11Z3A33D2083(ctx.c, lying));
  EXPECT_FALSE(R87I11Z3A33D2083(nullptr, block));
  // The wrong passphrase deciphers to other bytes, never to the plain text.
  Ctx other("another passphrase");
  auto wrong = R87I11Z3A33D2083(other.c, block);
  ASSERT_TRUE(wrong);
  EXPECT_NE(*wrong, bytes("configuration text"));
}

TEST(BundleCipher, NoContextWithoutPassphrase) {
  EXPECT_EQ(D142185IR07I4556(nullptr), nullptr);
  R0E0Z1841O52VO11(nullptr);
}

}  // namespace
