// The statement cache's blocks: a cache of a few statements (one per tenant
// compiler) holds little, and entries of every size, spread over blocks of
// growing sizes, load back intact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/compiler_cache.h"

namespace {

using zelk::StatementCache;

void store(StatementCache& cache, const std::string& key, const std::string& value) {
  cache.Store('p', key, StatementCache::Hash(key), value);
}

TEST(StatementCacheBlocks, AFewShortStatementsHoldLittle) {
  StatementCache cache(4096);
  EXPECT_EQ(cache.BlockBytes(), 0u);  // nothing before the first store
  store(cache, "SELECT * FROM Departments WHERE name = ?",
        "SELECT * FROM \"Departments\" WHERE \"Departments\".\"Name\" = $1");
  store(cache, "INSERT INTO Departments (Code, Name) VALUES (?, ?)",
        "INSERT INTO \"Departments\" (\"Code\", \"Name\") VALUES ($1, $2) RETURNING \"Id\"");
  EXPECT_LE(cache.BlockBytes(), 1024u);
}

TEST(StatementCacheBlocks, EntriesOfEverySizeLoadBackIntact) {
  StatementCache cache(4096);
  // Short ones filling several small blocks, ones larger than the first
  // block, and ones past a quarter of the largest block (blocks of their own).
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 300; ++i) sizes.push_back(20 + i % 50);
  for (std::size_t big : {900u, 1500u, 3000u, 9000u, 16000u, 17000u, 70000u}) {
    sizes.push_back(big);
    sizes.push_back(30);  // a short one right after, in what is left of a block
  }
  std::vector<std::pair<std::string, std::string>> stored;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string key = "key " + std::to_string(i);
    std::string value(sizes[i], static_cast<char>('a' + i % 26));
    store(cache, key, value);
    stored.emplace_back(std::move(key), std::move(value));
  }
  for (const auto& [key, value] : stored) {
    auto loaded = cache.Load('p', key);
    ASSERT_TRUE(loaded) << key;
    EXPECT_EQ(*loaded, value) << key;
  }
  EXPECT_EQ(cache.Size(), stored.size());
}

}  // namespace
